import { useEffect, useState } from 'react';
import { invoke } from '../lib/ipc';
import { Modal, Spinner, describeError, rowAction, useToast } from './ui';

export interface FileEntry {
  name: string;
  path: string;
  is_directory: boolean;
  size: number;
  extension: string | null;
}

function parentOf(p: string): string {
  const trimmed = p.replace(/\/+$/, '');
  const i = trimmed.lastIndexOf('/');
  return i <= 0 ? '/' : trimmed.slice(0, i);
}

function relativeTo(base: string, p: string): string {
  const b = base.replace(/\/+$/, '');
  return p.startsWith(`${b}/`) ? p.slice(b.length + 1) : p;
}

function formatSize(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

function useDirectory(dir: string | null) {
  const [entries, setEntries] = useState<FileEntry[] | null>(null);
  const [error, setError] = useState<unknown>();
  const [loading, setLoading] = useState(false);
  useEffect(() => {
    if (!dir) return;
    let live = true;
    setLoading(true);
    invoke<FileEntry[]>('list_directory_contents', { directoryPath: dir })
      .then((e) => {
        if (!live) return;
        setEntries(e);
        setError(undefined);
      })
      .catch((e) => live && (setError(e), setEntries(null)))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [dir]);
  return { entries, error, loading };
}

/** Side panel of a session: browse or search the project's files and mention them in the prompt. */
export function FilesPanel({ root, onPick }: { root: string; onPick: (relativePath: string) => void }) {
  const [dir, setDir] = useState(root);
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<FileEntry[] | null>(null);
  const [searchError, setSearchError] = useState<unknown>();
  const listing = useDirectory(query.trim() ? null : dir);

  useEffect(() => {
    const q = query.trim();
    if (!q) {
      setResults(null);
      return;
    }
    const t = setTimeout(() => {
      invoke<FileEntry[]>('search_files', { basePath: root, query: q })
        .then((r) => {
          setResults(r);
          setSearchError(undefined);
        })
        .catch(setSearchError);
    }, 200);
    return () => clearTimeout(t);
  }, [query, root]);

  const toast = useToast();
  const open = (f: FileEntry) =>
    (f.is_directory
      ? invoke('open_directory_in_explorer', { directoryPath: f.path })
      : invoke('open_file_with_default_app', { filePath: f.path })
    ).catch((e) => toast.error(e, `Opening ${f.name}`));
  const shown = query.trim() ? results : listing.entries;
  const error = query.trim() ? searchError : listing.error;
  return (
    <aside className="side-panel" aria-label="Files">
      <h2>Files</h2>
      <input
        type="search"
        placeholder="Search file names"
        aria-label="Search files"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        style={{ width: '100%', marginBottom: 6 }}
      />
      {!query.trim() && (
        <div className="row small" style={{ marginBottom: 4 }}>
          <button className="small" disabled={dir === root} onClick={() => setDir(parentOf(dir))} aria-label="Up one folder">
            ↑
          </button>
          <span className="mono muted ellipsis grow" title={dir}>
            {relativeTo(root, dir) === dir ? '.' : relativeTo(root, dir)}
          </span>
          {listing.loading && <Spinner />}
          <button
            className="small"
            title="Open this folder in the file manager"
            onClick={() => invoke('open_directory_in_explorer', { directoryPath: dir }).catch((e) => toast.error(e, 'Opening the folder'))}
          >
            Open folder
          </button>
        </div>
      )}
      {error ? <div className="note note-error">{describeError(error)}</div> : null}
      {shown && shown.length === 0 && <div className="muted small">{query.trim() ? 'No file matches.' : 'Empty folder.'}</div>}
      <ul className="list" data-testid="file-list">
        {shown?.map((f) => (
          <li
            key={f.path}
            className="list-item"
            title={f.is_directory ? `Open ${f.name}` : `Mention ${relativeTo(root, f.path)} in the prompt`}
            onClick={() => (f.is_directory && !query.trim() ? setDir(f.path) : onPick(relativeTo(root, f.path)))}
          >
            <span className="mono small grow ellipsis">
              {f.is_directory ? '▸ ' : ''}
              {query.trim() ? relativeTo(root, f.path) : f.name}
            </span>
            {!f.is_directory && <span className="muted small nowrap">{formatSize(f.size)}</span>}
            <button
              type="button"
              className="small file-open"
              title={f.is_directory ? 'Open the folder in the file manager' : 'Open with the default application'}
              aria-label={`Open ${f.name}`}
              onClick={(e) => {
                e.stopPropagation();
                open(f);
              }}
            >
              Open
            </button>
          </li>
        ))}
      </ul>
      <div className="muted small" style={{ marginTop: 6 }}>
        Click a file to mention it in the prompt; “Open” hands it to its application.
      </div>
    </aside>
  );
}

/** A dialog to choose a folder by browsing the file system. */
export function FolderPicker({ initial, onPick, onClose }: { initial: string; onPick: (path: string) => void; onClose: () => void }) {
  const [dir, setDir] = useState(initial || '/');
  const [typed, setTyped] = useState(initial || '/');
  const listing = useDirectory(dir);
  useEffect(() => setTyped(dir), [dir]);
  const folders = listing.entries?.filter((e) => e.is_directory) ?? [];
  return (
    <Modal title="Choose a project folder" onClose={onClose} wide>
      <form
        className="row"
        onSubmit={(e) => {
          e.preventDefault();
          if (typed.trim()) setDir(typed.trim());
        }}
      >
        <button type="button" className="small" onClick={() => setDir(parentOf(dir))} disabled={dir === '/'} aria-label="Up one folder">
          ↑
        </button>
        <input className="mono grow" aria-label="Folder" value={typed} onChange={(e) => setTyped(e.target.value)} />
        <button type="submit">Go</button>
      </form>
      {listing.error ? <div className="note note-error">{describeError(listing.error)}</div> : null}
      <div className="card tight" style={{ maxHeight: '45vh', overflow: 'auto' }}>
        {listing.loading && !listing.entries && (
          <div style={{ padding: 10 }}>
            <Spinner label="Reading…" />
          </div>
        )}
        {listing.entries && folders.length === 0 && <div className="empty">No folders here.</div>}
        <ul className="list" aria-label="Folders">
          {folders.map((f) => (
            <li key={f.path} className="list-item" {...rowAction(() => setDir(f.path))}>
              <span className="mono">▸ {f.name}</span>
            </li>
          ))}
        </ul>
      </div>
      <div className="modal-actions">
        <button onClick={onClose}>Cancel</button>
        <button className="primary" onClick={() => onPick(dir)} disabled={!!listing.error}>
          Use this folder
        </button>
      </div>
    </Modal>
  );
}
