// The "CLAUDE.md & system prompt" tab: the system prompt, Codex instructions and a project's
// CLAUDE.md files, each opened in the text file editor.
import { useRef, useState } from 'react';
import { TextFileEditor } from './TextFileEditor';
import { invoke } from '../../lib/ipc';
import type { ClaudeMdFile } from '../../lib/types';
import { formatEpoch } from '../../lib/format';
import { ErrorNote, Spinner, useBusy, useConfirm } from '../../components/ui';
import { announce, ProjectPathInput } from './common';

function codexProblem(e: unknown): Error {
  const msg = e instanceof Error ? e.message : String(e);
  const m = /Codex directory not found at (.+?)\. Please ensure Codex CLI is installed/.exec(msg);
  if (m) return new Error(`Codex is not set up here: the folder ${m[1]} does not exist. Install or run the Codex CLI once, then try again.`);
  return e instanceof Error ? e : new Error(msg);
}

export function PromptFiles() {
  const [projectPath, setProjectPath] = useState('');
  const [files, setFiles] = useState<ClaudeMdFile[] | null>(null);
  const [error, setError] = useState<unknown>();
  const [open, setOpenNow] = useState<string | null>(null);
  const [busy, run] = useBusy();
  const confirm = useConfirm();
  // Another file replaces the open one only once its unsaved text may go.
  const openDirty = useRef(false);
  const setOpen = async (file: string) => {
    if (file === open) return;
    if (openDirty.current && !(await confirm({ title: 'Open another file', body: 'Drop the unsaved changes?', confirm: 'Drop changes', danger: true })))
      return;
    openDirty.current = false;
    setOpenNow(file);
  };

  const find = () =>
    run(async () => {
      setError(undefined);
      try {
        setFiles(await invoke<ClaudeMdFile[]>('find_claude_md_files', { projectPath: projectPath.trim() }));
      } catch (e) {
        setFiles(null);
        setError(e);
      }
    });

  return (
    <>
      <TextFileEditor
        title="System prompt (~/.claude/CLAUDE.md)"
        load={() => invoke<string>('get_system_prompt')}
        save={async (content) => {
          const msg = await invoke<string>('save_system_prompt', { content });
          announce('system prompt');
          return msg;
        }}
      />
      <TextFileEditor
        title="Codex instructions (~/.codex/AGENTS.md)"
        load={() => invoke<string>('get_codex_system_prompt').catch((e) => Promise.reject(codexProblem(e)))}
        save={async (content) => {
          try {
            await invoke<string>('save_codex_system_prompt', { content });
          } catch (e) {
            throw codexProblem(e);
          }
          announce('Codex instructions');
          return 'Codex instructions saved';
        }}
      />
      <section className="card">
        <h2>Project CLAUDE.md files</h2>
        <form
          className="row"
          onSubmit={(e) => {
            e.preventDefault();
            find();
          }}
        >
          <ProjectPathInput value={projectPath} onChange={setProjectPath} />
          <button type="submit" disabled={!projectPath.trim() || busy}>
            Find files
          </button>
          <button
            type="button"
            disabled={!projectPath.trim()}
            onClick={() => setOpen(`${projectPath.trim().replace(/\/+$/, '')}/CLAUDE.md`)}
            title="Open (or create) CLAUDE.md at the project root"
          >
            Open root CLAUDE.md
          </button>
          {busy && <Spinner />}
        </form>
        <ErrorNote error={error} what="Searching CLAUDE.md files" />
        {files && files.length === 0 && <div className="muted" style={{ marginTop: 8 }}>No CLAUDE.md files in this project.</div>}
        {files && files.length > 0 && (
          <table className="grid" style={{ marginTop: 8 }}>
            <thead>
              <tr>
                <th>File</th>
                <th className="num">Size</th>
                <th>Modified</th>
              </tr>
            </thead>
            <tbody>
              {files.map((f) => (
                <tr key={f.absolute_path} className={open === f.absolute_path ? 'selected' : ''}>
                  <td>
                    <button className="link mono" onClick={() => setOpen(f.absolute_path)}>
                      {f.relative_path}
                    </button>
                  </td>
                  <td className="num">{f.size} B</td>
                  <td>{formatEpoch(f.modified)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>
      {open && (
        <TextFileEditor
          key={open}
          title={open}
          load={() =>
            invoke<string>('read_claude_md_file', { filePath: open }).catch((e) => {
              if (String(e?.message ?? '').startsWith('File does not exist')) return '';
              throw e;
            })
          }
          save={async (content) => {
            const msg = await invoke<string>('save_claude_md_file', { filePath: open, content });
            // A file created here joins the list of the project's files.
            if (files !== null && !files.some((f) => f.absolute_path === open)) find();
            return msg;
          }}
          onClose={() => ((openDirty.current = false), setOpenNow(null))}
          onDirty={(d) => {
            openDirty.current = d;
          }}
        />
      )}
    </>
  );
}

// ---- Claude CLI ------------------------------------------------------------------
