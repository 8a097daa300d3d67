import { useEffect, useState } from 'react';
import { invoke, listen } from '../../lib/ipc';
import { ErrorNote, Spinner, useBusy, useCommand, useToast } from '../../components/ui';
import { ProjectPathInput } from './common';

type ZorvikConfig = { baseUrl: string; token: string; batchSize: number | null; maxLinesPerBlob: number | null };
type PreindexProgress = { projectPath: string; status: 'indexing' | 'completed' | 'failed'; done: number; total: number; error: string | null };

const whole = (s: string): number | null | typeof NaN => {
  const t = s.trim();
  if (!t) return null;
  return /^\d+$/.test(t) && Number(t) <= 4294967295 ? Number(t) : NaN;
};

/**
 * The code-index server behind "Add code context": its settings file (~/.zorvik/config.toml), a
 * test that it starts and answers, its program file and a copy of it, and indexing a project ahead
 * of the first search.
 */
export function CodeIndexSettings() {
  const loaded = useCommand<ZorvikConfig>('load_zorvik_config');
  const serverPath = useCommand<string | null>('get_extracted_sidecar_path');
  const [cfg, setCfg] = useState<{ baseUrl: string; token: string; batchSize: string; maxLinesPerBlob: string } | null>(null);
  const [showToken, setShowToken] = useState(false);
  const [available, setAvailable] = useState<boolean | null>(null);
  const [testing, setTesting] = useState(false);
  const [exportTarget, setExportTarget] = useState('~/zorvik');
  const [project, setProject] = useState('');
  const [progress, setProgress] = useState<PreindexProgress | null>(null);
  const [busy, run] = useBusy();
  const toast = useToast();

  useEffect(() => {
    const d = loaded.data;
    if (d) setCfg({ baseUrl: d.baseUrl, token: d.token, batchSize: d.batchSize?.toString() ?? '', maxLinesPerBlob: d.maxLinesPerBlob?.toString() ?? '' });
  }, [loaded.data]);

  // Progress of the pre-index of the chosen project (the backend reports every project's).
  useEffect(
    () =>
      listen<PreindexProgress>('zorvik-preindex-progress', (p) => {
        setProgress((cur) => (cur && cur.projectPath === p.projectPath ? p : cur));
      }),
    [],
  );

  const test = async () => {
    setTesting(true);
    setAvailable(null);
    try {
      setAvailable(await invoke<boolean>('test_zorvik_availability'));
      // The test writes the server program, not the settings: the form keeps what is being typed.
      serverPath.reload();
    } catch (e) {
      toast.error(e, 'Testing the code-index server');
    } finally {
      setTesting(false);
    }
  };

  const save = () =>
    run(async () => {
      if (!cfg) return;
      const batchSize = whole(cfg.batchSize);
      const maxLinesPerBlob = whole(cfg.maxLinesPerBlob);
      if (Number.isNaN(batchSize) || Number.isNaN(maxLinesPerBlob)) throw new Error('Snippets per search and lines per blob must be whole numbers (or empty).');
      await invoke('save_zorvik_config', { baseUrl: cfg.baseUrl.trim(), token: cfg.token, batchSize, maxLinesPerBlob });
      toast.success('Code-index settings saved');
      loaded.reload();
    }, 'Saving the code-index settings');

  const exportServer = () =>
    run(async () => {
      const path = await invoke<string>('export_zorvik_sidecar', { targetPath: exportTarget.trim() });
      toast.success(`Server program written to ${path}`);
    }, 'Exporting the server program');

  const preindex = () =>
    run(async () => {
      const path = project.trim();
      if (!path) throw new Error('Choose a project folder first.');
      setProgress({ projectPath: path, status: 'indexing', done: 0, total: 0, error: null });
      await invoke('preindex_project', { projectPath: path });
    }, 'Starting the pre-index');

  const indexing = progress?.status === 'indexing';

  return (
    <>
      <section className="card" data-testid="code-index-settings">
        <h2 style={{ marginTop: 0 }}>Code index</h2>
        <p className="muted small">
          "Add code context" in the prompt box searches the project's code with a small index server that runs on this computer with
          Node.js. Its settings live in ~/.zorvik/config.toml, created the first time the server starts.
        </p>
        <div className="row">
          <button type="button" onClick={test} disabled={testing} data-testid="zorvik-test">
            Test availability
          </button>
          {testing && <Spinner label="Starting the server…" />}
          {available === true && (
            <span className="badge ok" data-testid="zorvik-available">
              Available
            </span>
          )}
          {available === false && (
            <span className="badge danger" data-testid="zorvik-available">
              Not available: is Node.js installed? (details in the log)
            </span>
          )}
        </div>
        <ErrorNote error={loaded.error} what="Reading the code-index settings" />
        {!cfg ? (
          !loaded.error && <Spinner label="Loading" />
        ) : (
          <>
            {serverPath.data === null && (
              <div className="note note-muted small" style={{ marginTop: 10 }}>
                The settings can be saved once the server has started: run the test above first.
              </div>
            )}
            <div className="form-grid" style={{ marginTop: 10 }}>
              <label htmlFor="zv-batch">Snippets per search</label>
              <input
                id="zv-batch"
                inputMode="numeric"
                placeholder="10"
                style={{ width: 120 }}
                value={cfg.batchSize}
                onChange={(e) => setCfg({ ...cfg, batchSize: e.target.value })}
                title="BATCH_SIZE"
              />
              <label htmlFor="zv-lines">Lines per blob</label>
              <input
                id="zv-lines"
                inputMode="numeric"
                placeholder="800"
                style={{ width: 120 }}
                value={cfg.maxLinesPerBlob}
                onChange={(e) => setCfg({ ...cfg, maxLinesPerBlob: e.target.value })}
                title="MAX_LINES_PER_BLOB"
              />
              <label htmlFor="zv-url">Remote base URL</label>
              <input id="zv-url" value={cfg.baseUrl} spellCheck={false} placeholder="(none)" onChange={(e) => setCfg({ ...cfg, baseUrl: e.target.value })} />
              <label htmlFor="zv-token">Remote token</label>
              <span className="row">
                <input
                  id="zv-token"
                  className="grow"
                  type={showToken ? 'text' : 'password'}
                  autoComplete="off"
                  spellCheck={false}
                  value={cfg.token}
                  onChange={(e) => setCfg({ ...cfg, token: e.target.value })}
                />
                <label className="check small">
                  <input type="checkbox" checked={showToken} onChange={(e) => setShowToken(e.target.checked)} /> Show
                </label>
              </span>
            </div>
            <p className="muted small">
              The remote address and token are kept in the file for a remote index service; the server built in here indexes on this
              computer and sends nothing over the network. The file is readable by you only.
            </p>
            <div className="row">
              <button className="primary" onClick={save} disabled={busy} data-testid="zorvik-save">
                Save
              </button>
            </div>
          </>
        )}
      </section>

      <section className="card">
        <h2 style={{ marginTop: 0 }}>Index a project now</h2>
        <p className="muted small">The first search of a large project reads all its files; indexing it ahead makes that first search quick.</p>
        <div className="row">
          <ProjectPathInput id="zv-project" value={project} onChange={setProject} />
          <button onClick={preindex} disabled={busy || indexing || !project.trim()} data-testid="zorvik-preindex">
            Pre-index
          </button>
        </div>
        {progress && (
          <div className="row small" style={{ marginTop: 8 }} data-testid="zorvik-preindex-status">
            {progress.status === 'indexing' && (
              <>
                <Spinner />
                {progress.total > 0 ? (
                  <>
                    <progress max={progress.total} value={progress.done} style={{ width: 200 }} />
                    <span>
                      {progress.done.toLocaleString()} of {progress.total.toLocaleString()} files read
                    </span>
                  </>
                ) : (
                  <span>Indexing…</span>
                )}
              </>
            )}
            {progress.status === 'completed' && (
              <span className="badge ok">
                Indexed{progress.total > 0 ? `: ${progress.total.toLocaleString()} files read` : ': up to date'}
              </span>
            )}
            {progress.status === 'failed' && <span className="badge danger">Indexing failed: {progress.error}</span>}
          </div>
        )}
      </section>

      <section className="card">
        <h2 style={{ marginTop: 0 }}>Server program</h2>
        <div className="form-grid">
          <label>In use</label>
          <span className="mono small" data-testid="zorvik-server-path">
            {serverPath.data ?? (serverPath.loading ? '…' : 'not written yet (the test above writes it)')}
          </span>
          <label htmlFor="zv-export">Copy to</label>
          <span className="row">
            <input id="zv-export" className="mono grow" value={exportTarget} onChange={(e) => setExportTarget(e.target.value)} spellCheck={false} />
            <button onClick={exportServer} disabled={busy || !exportTarget.trim()}>
              Export
            </button>
          </span>
        </div>
        <p className="muted small">
          A copy can serve other MCP clients: run it with node. A folder (or a name without extension) gets zorvik-mcp-server.cjs inside;
          an existing file is replaced only when it is an earlier copy.
        </p>
      </section>
    </>
  );
}
