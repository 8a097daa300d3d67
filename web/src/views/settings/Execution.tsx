// The "Execution & permissions" tab: output format, time and token limits, checkpoint limits,
// permission presets, modes and tool lists of the runs started from the pages.
import { useEffect, useMemo, useState } from 'react';
import { invoke } from '../../lib/ipc';
import type {
  ClaudeExecutionConfig,
  ClaudePermissionConfig,
  OutputFormat,
  PermissionMode,
  PermissionPreset,
  PermissionValidation,
} from '../../lib/types';
import { ErrorNote, Spinner, useBusy, useCommand, useConfirm, useToast } from '../../components/ui';
import { inEnglish } from '../../lib/english';
import { announce } from './common';

/** A whole number typed in a field, or null when empty. */
const wholeOrNull = (v: string): number | null => (v.trim() === '' ? null : Math.max(0, Math.floor(Number(v)) || 0));

const OUTPUT_FORMATS: [OutputFormat, string][] = [
  ['StreamJson', 'Stream JSON'],
  ['Json', 'JSON'],
  ['Text', 'Text'],
];
// Runs from these pages cannot stop to ask: a tool that would need approval is refused. The labels
// say what each mode allows in such a run.
const MODES: [PermissionMode, string, string][] = [
  ['Interactive', 'Allowed tools only', 'Tools in the allowed list run; any other tool is refused, since a run from here cannot ask.'],
  ['AcceptEdits', 'Allowed tools, edits accepted', 'File edits are accepted without asking; other tools run only when allowed below.'],
  ['ReadOnly', 'Read only (by the tool lists)', 'As “Allowed tools only”: keep only the reading tool (Read) allowed for a read-only run.'],
  ['Plan', 'Plan only', 'Claude plans and changes nothing.'],
];

// The presets' own names and descriptions come in Chinese; these say what each allows here.
const PRESET_WORDS: Record<string, [string, string]> = {
  development: ['Development', 'Bash, Read, Write and Edit run, edits accepted; other tools are refused.'],
  safe: ['Read only', 'Read runs; Bash and WebFetch are denied; other tools are refused.'],
  interactive: ['Read and edit', 'Read, Write and Edit run; other tools, Bash included, are refused (a run from here cannot ask).'],
  legacy: ['Skip all checks', 'Every tool runs without any permission check.'],
};

function optNum(s: string): number | null {
  if (s.trim() === '') return null;
  const n = Number(s);
  return Number.isInteger(n) && n >= 0 && n <= 4294967295 ? n : NaN;
}

export function ExecutionSettings() {
  const loaded = useCommand<ClaudeExecutionConfig>('get_claude_execution_config');
  const presets = useCommand<Record<string, PermissionPreset>>('get_permission_presets');
  const tools = useCommand<Record<string, string[]>>('get_available_tools');
  const [cfg, setCfg] = useState<ClaudeExecutionConfig | null>(null);
  const [limits, setLimits] = useState({ timeout: '', maxTokens: '', thinking: '' });
  const [dirty, setDirty] = useState(false);
  const [permsDirty, setPermsDirty] = useState(false);
  const [validation, setValidation] = useState<PermissionValidation | null>(null);
  const [newTool, setNewTool] = useState('');
  const [busy, run] = useBusy();
  const toast = useToast();
  const confirm = useConfirm();

  useEffect(() => {
    const c = loaded.data;
    if (!c) return;
    setCfg(c);
    setLimits({
      timeout: c.timeout_seconds?.toString() ?? '',
      maxTokens: c.max_tokens?.toString() ?? '',
      thinking: c.max_thinking_tokens?.toString() ?? '',
    });
    setDirty(false);
    setPermsDirty(false);
  }, [loaded.data]);

  const perms = cfg?.permissions;
  useEffect(() => {
    if (!perms) return;
    const t = setTimeout(() => {
      invoke<PermissionValidation>('validate_permission_config', { config: perms })
        .then(setValidation)
        .catch(() => setValidation(null));
    }, 250);
    return () => clearTimeout(t);
  }, [perms]);

  const toolNames = useMemo(() => {
    const names = new Set<string>(tools.data?.all_tools ?? ['Bash', 'Read', 'Write', 'Edit', 'WebFetch', 'Task', 'TodoWrite']);
    perms?.allowed_tools.forEach((t) => names.add(t));
    perms?.disallowed_tools.forEach((t) => names.add(t));
    return [...names];
  }, [tools.data, perms]);

  if (!cfg || !perms) {
    return (
      <>
        <ErrorNote error={loaded.error} what="Reading the execution settings" />
        {!loaded.error && <Spinner label="Loading…" />}
      </>
    );
  }

  const update = (f: (c: ClaudeExecutionConfig) => ClaudeExecutionConfig) => {
    setCfg((c) => (c ? f(c) : c));
    setDirty(true);
  };
  const setPerms = (p: Partial<ClaudePermissionConfig>) => {
    setCfg((c) => (c ? { ...c, permissions: { ...c.permissions, ...p } } : c));
    setPermsDirty(true);
  };
  // The permissions alone: saved and re-read through their own commands, other edits stay as they are.
  const takePerms = (p: ClaudePermissionConfig) => {
    setCfg((c) => (c ? { ...c, permissions: p } : c));
    setPermsDirty(false);
  };
  const savePerms = () =>
    run(async () => {
      await invoke('update_claude_permission_config', { permissionConfig: perms });
      takePerms(await invoke<ClaudePermissionConfig>('get_claude_permission_config'));
      toast.success('Permissions saved');
      announce('permissions');
    }, 'Saving the permissions');
  const revertPerms = () =>
    run(async () => takePerms(await invoke<ClaudePermissionConfig>('get_claude_permission_config')), 'Reading the permissions');
  const toggleTool = (list: 'allowed_tools' | 'disallowed_tools', name: string, on: boolean) => {
    const cur = perms[list];
    setPerms({ [list]: on ? [...cur, name] : cur.filter((t) => t !== name) });
  };

  const save = () =>
    run(async () => {
      const t = optNum(limits.timeout);
      const m = optNum(limits.maxTokens);
      const th = optNum(limits.thinking);
      if ([t, m, th].some((v) => Number.isNaN(v))) throw new Error('Limits must be whole numbers (or empty for none).');
      await invoke('update_claude_execution_config', { config: { ...cfg, timeout_seconds: t, max_tokens: m, max_thinking_tokens: th } });
      toast.success('Execution settings saved');
      announce('execution');
      loaded.reload();
    }, 'Saving the execution settings');

  const reset = async () => {
    if (!(await confirm({ title: 'Reset execution settings', body: 'Replace the execution settings with the defaults?', confirm: 'Reset', danger: true }))) return;
    await run(async () => {
      await invoke('reset_claude_execution_config');
      toast.success('Execution settings reset to the defaults');
      announce('execution');
      loaded.reload();
    }, 'Resetting the execution settings');
  };

  return (
    <>
      <section className="card">
        <h2>Run options</h2>
        <div className="form-grid">
          <label htmlFor="ex-format">Output format</label>
          <select id="ex-format" value={cfg.output_format} onChange={(e) => update((c) => ({ ...c, output_format: e.target.value as OutputFormat }))}>
            {OUTPUT_FORMATS.map(([v, l]) => (
              <option key={v} value={v}>
                {l}
              </option>
            ))}
          </select>
          <label htmlFor="ex-timeout">Timeout (seconds)</label>
          <input id="ex-timeout" type="number" min={0} placeholder="none" value={limits.timeout} onChange={(e) => (setLimits((l) => ({ ...l, timeout: e.target.value })), setDirty(true))} />
          <label htmlFor="ex-max">Max tokens</label>
          <input id="ex-max" type="number" min={0} placeholder="none" value={limits.maxTokens} onChange={(e) => (setLimits((l) => ({ ...l, maxTokens: e.target.value })), setDirty(true))} />
          <label htmlFor="ex-think">Max thinking tokens</label>
          <input id="ex-think" type="number" min={0} placeholder="none" value={limits.thinking} onChange={(e) => (setLimits((l) => ({ ...l, thinking: e.target.value })), setDirty(true))} />
          <label htmlFor="ex-ck-mb">First checkpoint asks above (MB)</label>
          <input
            id="ex-ck-mb"
            type="number"
            min={0}
            placeholder="100"
            value={cfg.checkpoint_first_commit_max_mb ?? ''}
            onChange={(e) => update((c) => ({ ...c, checkpoint_first_commit_max_mb: wholeOrNull(e.target.value) }))}
          />
          <label htmlFor="ex-ck-files">First checkpoint asks above (files)</label>
          <input
            id="ex-ck-files"
            type="number"
            min={0}
            placeholder="20000"
            value={cfg.checkpoint_first_commit_max_files ?? ''}
            onChange={(e) => update((c) => ({ ...c, checkpoint_first_commit_max_files: wholeOrNull(e.target.value) }))}
          />
          <span />
          <div className="row">
            <label className="check">
              <input type="checkbox" checked={cfg.verbose} onChange={(e) => update((c) => ({ ...c, verbose: e.target.checked }))} /> Verbose output
            </label>
            <label className="check">
              <input
                type="checkbox"
                checked={!cfg.disable_rewind_git_operations}
                onChange={(e) => update((c) => ({ ...c, disable_rewind_git_operations: !e.target.checked }))}
              />
              Git checkpoints for rewind
            </label>
          </div>
        </div>
      </section>

      <section className="card">
        <div className="row">
          <h2 style={{ margin: 0 }}>Permissions</h2>
          <span className="grow" />
          <span className="muted small">Presets:</span>
          {presets.data &&
            Object.entries(presets.data).map(([id, p]) => (
              <button
                key={id}
                className="small"
                data-preset={id}
                title={`${PRESET_WORDS[id]?.[1] ?? p.description}\n(${p.name}: ${p.description})`}
                onClick={() => setPerms({ ...p.config })}
              >
                {PRESET_WORDS[id]?.[0] ?? p.name}
              </button>
            ))}
          {presets.error ? <span className="muted small">unavailable</span> : null}
        </div>
        <div className="form-grid" style={{ marginTop: 10 }}>
          <label htmlFor="ex-mode">Permission mode</label>
          <div>
            <select
              id="ex-mode"
              value={perms.permission_mode}
              disabled={perms.enable_dangerous_skip}
              onChange={(e) => setPerms({ permission_mode: e.target.value as PermissionMode })}
            >
              {MODES.map(([v, l]) => (
                <option key={v} value={v}>
                  {l}
                </option>
              ))}
            </select>
            <div className="muted small" data-testid="mode-meaning" style={{ marginTop: 2 }}>
              {perms.enable_dangerous_skip
                ? 'Not used: all permission checks are skipped, so every tool runs.'
                : MODES.find(([v]) => v === perms.permission_mode)?.[2]}
            </div>
          </div>
          <span />
          <div className="row">
            <label className="check">
              <input type="checkbox" checked={perms.auto_approve_edits} onChange={(e) => setPerms({ auto_approve_edits: e.target.checked })} /> Approve edits
              automatically
            </label>
            <label
              className="check"
              style={{ color: perms.enable_dangerous_skip ? 'var(--danger)' : undefined }}
              title="Every tool runs without asking; the mode and the tool lists are then not used"
            >
              <input type="checkbox" checked={perms.enable_dangerous_skip} onChange={(e) => setPerms({ enable_dangerous_skip: e.target.checked })} />
              Skip all permission checks (every tool runs)
            </label>
          </div>
        </div>
        <table
          className="grid"
          style={{ marginTop: 10, maxWidth: 520, opacity: perms.enable_dangerous_skip ? 0.55 : 1 }}
          data-testid="tool-table"
          title={perms.enable_dangerous_skip ? 'Not used while all permission checks are skipped' : undefined}
        >
          <thead>
            <tr>
              <th>Tool</th>
              <th>Allowed</th>
              <th>Denied</th>
            </tr>
          </thead>
          <tbody>
            {toolNames.map((t) => (
              <tr key={t}>
                <td className="mono">{t}</td>
                <td>
                  <input type="checkbox" aria-label={`Allow ${t}`} checked={perms.allowed_tools.includes(t)} onChange={(e) => toggleTool('allowed_tools', t, e.target.checked)} />
                </td>
                <td>
                  <input type="checkbox" aria-label={`Deny ${t}`} checked={perms.disallowed_tools.includes(t)} onChange={(e) => toggleTool('disallowed_tools', t, e.target.checked)} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        <form
          className="row"
          style={{ marginTop: 8 }}
          onSubmit={(e) => {
            e.preventDefault();
            const n = newTool.trim();
            if (n && !perms.allowed_tools.includes(n)) setPerms({ allowed_tools: [...perms.allowed_tools, n] });
            setNewTool('');
          }}
        >
          <input placeholder="Other tool, e.g. mcp__server__tool" value={newTool} onChange={(e) => setNewTool(e.target.value)} aria-label="Tool name" style={{ width: 280 }} />
          <button type="submit" disabled={!newTool.trim()}>
            Allow tool
          </button>
        </form>
        <div className="row end" style={{ marginTop: 8 }}>
          {permsDirty && <span className="badge warn">permissions unsaved</span>}
          <button onClick={revertPerms} disabled={busy} title="Read the stored permissions again">
            Revert permissions
          </button>
          <button onClick={savePerms} disabled={busy || !permsDirty || validation?.valid === false} title="Store only the permissions; other changes stay unsaved">
            Save permissions
          </button>
        </div>
        {validation && (validation.errors.length > 0 || validation.warnings.length > 0) && (
          <div style={{ marginTop: 8, display: 'flex', flexDirection: 'column', gap: 4 }}>
            {validation.errors.map((e) => (
              <div key={e} className="note note-error">
                {inEnglish(e)}
              </div>
            ))}
            {validation.warnings.map((w) => (
              <div key={w} className="note note-warn">
                {inEnglish(w)}
              </div>
            ))}
          </div>
        )}
      </section>
      <div className="row end">
        {(dirty || permsDirty) && <span className="badge warn">unsaved</span>}
        <button className="danger" onClick={reset} disabled={busy}>
          Reset to defaults
        </button>
        <button onClick={loaded.reload} disabled={busy}>
          Revert
        </button>
        <button className="primary" onClick={save} disabled={busy || !(dirty || permsDirty) || validation?.valid === false}>
          Save
        </button>
      </div>
    </>
  );
}

// ---- hooks -------------------------------------------------------------------
