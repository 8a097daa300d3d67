// The "Hooks" tab: the hooks JSON of the user, project or local settings, edited and saved.
import { useEffect, useState } from 'react';
import { invoke } from '../../lib/ipc';
import { ErrorNote, useBusy, useToast } from '../../components/ui';
import { announce, ProjectPathInput } from './common';

function jsonProblem(text: string): string | null {
  try {
    JSON.parse(text);
    return null;
  } catch (e) {
    return `Not valid JSON yet: ${(e as Error).message}`;
  }
}

export function HooksSettings() {
  const [scope, setScope] = useState<'user' | 'project' | 'local'>('user');
  const [projectPath, setProjectPath] = useState('');
  const [text, setText] = useState<string | null>(null);
  // The folder whose hooks the text holds: a save goes there, and only while the field still names it.
  const [loadedPath, setLoadedPath] = useState('');
  const [loadError, setLoadError] = useState<unknown>();
  const [dirty, setDirty] = useState(false);
  const [cmd, setCmd] = useState('');
  const [check, setCheck] = useState<{ valid: boolean; message: string } | null>(null);
  const [busy, run] = useBusy();
  const toast = useToast();
  const needsPath = scope !== 'user';

  const load = () => {
    if (needsPath && !projectPath.trim()) {
      setText(null);
      return;
    }
    const path = needsPath ? projectPath.trim() : '';
    const args: Record<string, unknown> = { scope };
    if (needsPath) args.projectPath = path;
    invoke<unknown>('get_hooks_config', args)
      .then((h) => {
        setText(JSON.stringify(h ?? {}, null, 2));
        setLoadedPath(path);
        setLoadError(undefined);
        setDirty(false);
      })
      .catch((e) => {
        // The text of another scope or folder must not stay on show as if it were this one's.
        setText(null);
        setLoadError(e);
      });
  };
  const stale = needsPath && text !== null && projectPath.trim() !== loadedPath;
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(load, [scope]);

  const save = () =>
    run(async () => {
      let hooks: unknown;
      try {
        hooks = JSON.parse(text ?? '{}');
      } catch (e) {
        throw new Error(`The hooks are not valid JSON: ${(e as Error).message}`);
      }
      const args: Record<string, unknown> = { scope, hooks };
      if (needsPath) args.projectPath = loadedPath;
      toast.success(await invoke<string>('update_hooks_config', args));
      announce('hooks');
      setDirty(false);
    }, 'Saving hooks');

  return (
    <>
      <section className="card">
        <div className="row">
          <label htmlFor="hk-scope">Scope</label>
          <select id="hk-scope" value={scope} onChange={(e) => setScope(e.target.value as typeof scope)}>
            <option value="user">User (~/.claude/settings.json)</option>
            <option value="project">Project (.claude/settings.json)</option>
            <option value="local">Local (.claude/settings.local.json)</option>
          </select>
          {needsPath && (
            <form
              className="row"
              onSubmit={(e) => {
                e.preventDefault();
                load();
              }}
            >
              <ProjectPathInput value={projectPath} onChange={setProjectPath} />
              <button type="submit" disabled={!projectPath.trim()}>
                Load
              </button>
            </form>
          )}
          <span className="grow" />
          {dirty && <span className="badge warn">unsaved</span>}
          <button className="primary" onClick={save} disabled={busy || text === null || stale || !!jsonProblem(text)}>
            Save hooks
          </button>
        </div>
        <ErrorNote error={loadError} what="Reading hooks" />
        {stale && (
          <div className="note note-warn" style={{ marginTop: 8 }} data-testid="hooks-stale">
            These are the hooks of <span className="mono">{loadedPath}</span>. Load the folder you named before saving.
          </div>
        )}
        {text !== null && jsonProblem(text) && <div className="note note-warn" style={{ marginTop: 8 }}>{jsonProblem(text)}</div>}
        {text !== null ? (
          <textarea
            aria-label="Hooks JSON"
            style={{ marginTop: 8, minHeight: 260 }}
            spellCheck={false}
            value={text}
            onChange={(e) => {
              setText(e.target.value);
              setDirty(true);
            }}
          />
        ) : (
          needsPath && <div className="muted" style={{ marginTop: 8 }}>Choose a project folder and load its hooks.</div>
        )}
        <div className="muted small" style={{ marginTop: 6 }}>
          Shape: {'{ "PreToolUse": [ { "matcher": "Bash", "hooks": [ { "type": "command", "command": "…" } ] } ] }'}
        </div>
      </section>
      <section className="card">
        <h2>Check a hook command</h2>
        <form
          className="row"
          onSubmit={(e) => {
            e.preventDefault();
            run(async () => setCheck(await invoke('validate_hook_command', { command: cmd })), 'Checking the command');
          }}
        >
          <input className="mono grow" aria-label="Hook command" placeholder="e.g. jq -r .tool_input.command" value={cmd} onChange={(e) => setCmd(e.target.value)} />
          <button type="submit" disabled={!cmd.trim() || busy}>
            Check syntax
          </button>
        </form>
        {check && <div className={`note ${check.valid ? 'note-ok' : 'note-error'}`} style={{ marginTop: 8 }}>{check.message}</div>}
      </section>
    </>
  );
}

// ---- CLAUDE.md & system prompt -------------------------------------------------
