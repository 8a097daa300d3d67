import { useEffect, useMemo, useRef, useState } from 'react';
import { CliPathCard } from './settings/CliPath';
import { TextFileEditor } from './settings/TextFileEditor';
import { invoke } from '../lib/ipc';
import type {
  ClaudeExecutionConfig,
  ClaudeMdFile,
  ClaudePermissionConfig,
  ClaudeVersionStatus,
  OutputFormat,
  PermissionMode,
  PermissionPreset,
  PermissionValidation,
  Project,
} from '../lib/types';
import { formatEpoch } from '../lib/format';
import { SETTINGS_CHANGED, tellSessionWindows } from '../lib/relay';
import { TranslationSettings } from './settings/Translation';
import { GeminiSettings } from './settings/Gemini';
import { mayLeave } from '../lib/leaveGuard';
import { CodexSettings } from './settings/Codex';
import { AutoCompactSettings, HookConditionTester } from './settings/AutoCompact';
import { CodeIndexSettings } from './settings/CodeIndex';
import { ErrorNote, PageHeader, Spinner, Tabs, useBusy, useCommand, useConfirm, useToast } from '../components/ui';
import { inEnglish } from '../lib/english';

type Tab = 'general' | 'execution' | 'hooks' | 'prompts' | 'cli' | 'codex' | 'translation' | 'gemini' | 'context' | 'codeindex';
const TABS: [Tab, string][] = [
  ['general', 'Environment & thinking'],
  ['execution', 'Execution & permissions'],
  ['hooks', 'Hooks'],
  ['prompts', 'CLAUDE.md & system prompt'],
  ['cli', 'Claude CLI'],
  ['context', 'Context & hook chains'],
  ['codex', 'Codex'],
  ['gemini', 'Gemini'],
  ['translation', 'Translation'],
  ['codeindex', 'Code index'],
];

/** A whole number typed in a field, or null when empty. */
const wholeOrNull = (v: string): number | null => (v.trim() === '' ? null : Math.max(0, Math.floor(Number(v)) || 0));

export function SettingsView({ tab }: { tab: string }) {
  const current = (TABS.find(([id]) => id === tab)?.[0] ?? 'general') as Tab;
  return (
    <div className="page">
      <PageHeader title="Settings" sub="Claude Code's own settings files, edited in place." />
      <Tabs value={current} onChange={(t) => void mayLeave().then((ok) => ok && (location.hash = `#/settings/${t}`))} items={TABS} />
      {current === 'general' && <GeneralSettings />}
      {current === 'execution' && <ExecutionSettings />}
      {current === 'hooks' && <HooksSettings />}
      {current === 'prompts' && <PromptFiles />}
      {current === 'cli' && <ClaudeCli />}
      {current === 'codex' && <CodexSettings />}
      {current === 'context' && (
        <>
          <AutoCompactSettings />
          <HookConditionTester />
        </>
      )}
      {current === 'translation' && <TranslationSettings />}
      {current === 'gemini' && <GeminiSettings />}
      {current === 'codeindex' && <CodeIndexSettings />}
    </div>
  );
}

/** Lets open session windows know that what their next run uses has changed. */
const announce = (what: string) => void tellSessionWindows(SETTINGS_CHANGED, { what });

// Names of values that look secret; counts such as MAX_THINKING_TOKENS are not.
const SECRET_NAME = /KEY|TOKEN(?!S)|SECRET|PASSWORD|AUTH|CREDENTIAL/i;

// ---- environment & thinking -------------------------------------------------

// Writing settings.json another way reads the file back into the environment table, which would
// drop the rows not saved yet.
const Unsaved = () => (
  <div className="note note-warn" style={{ marginTop: 8 }} data-testid="env-unsaved">
    Save or revert the environment variables first.
  </div>
);

function GeneralSettings() {
  const settings = useCommand<Record<string, unknown>>('get_claude_settings');
  const [env, setEnv] = useState<[string, string][]>([]);
  const [dirty, setDirty] = useState(false);
  const [reveal, setReveal] = useState(false);
  const [raw, setRaw] = useState<string | null>(null);
  const [thinkOn, setThinkOn] = useState(false);
  const [thinkTokens, setThinkTokens] = useState('31999');
  const [busy, run] = useBusy();
  const toast = useToast();
  const confirm = useConfirm();
  // A row just added gets the focus in its name field.
  const [focusRow, setFocusRow] = useState<number | null>(null);

  useEffect(() => {
    const s = settings.data;
    if (!s) return;
    const e = s.env && typeof s.env === 'object' && !Array.isArray(s.env) ? (s.env as Record<string, unknown>) : {};
    setEnv(Object.entries(e).map(([k, v]) => [k, typeof v === 'string' ? v : JSON.stringify(v)]));
    setDirty(false);
    const t = e.MAX_THINKING_TOKENS;
    setThinkOn(typeof t === 'string' && t !== '');
    if (typeof t === 'string' && t) setThinkTokens(t);
  }, [settings.data]);

  const saveEnv = () =>
    run(async () => {
      const names = env.map(([k]) => k.trim()).filter(Boolean);
      if (new Set(names).size !== names.length) throw new Error('Each variable name may appear only once.');
      const fresh = await invoke<Record<string, unknown>>('get_claude_settings');
      const base = fresh && typeof fresh === 'object' && !Array.isArray(fresh) ? fresh : {};
      const next = { ...base, env: Object.fromEntries(env.filter(([k]) => k.trim()).map(([k, v]) => [k.trim(), v])) };
      toast.success(await invoke<string>('save_claude_settings', { settings: next }));
      announce('environment');
      settings.reload();
    }, 'Saving the environment');

  const saveThinking = () =>
    run(async () => {
      const tokens = Number(thinkTokens);
      if (thinkOn && (!Number.isInteger(tokens) || tokens <= 0)) throw new Error('The token budget must be a positive whole number.');
      toast.success(await invoke<string>('update_thinking_mode', thinkOn ? { enabled: true, tokens } : { enabled: false }));
      announce('thinking');
      settings.reload();
    }, 'Updating thinking mode');

  const saveRaw = () =>
    run(async () => {
      let parsed: unknown;
      try {
        parsed = JSON.parse(raw ?? '');
      } catch (e) {
        throw new Error(`The text is not valid JSON: ${(e as Error).message}`);
      }
      toast.success(await invoke<string>('save_claude_settings', { settings: parsed }));
      announce('settings.json');
      setRaw(null);
      settings.reload();
    }, 'Saving settings.json');

  return (
    <>
      <ErrorNote error={settings.error} what="Reading Claude's settings" />
      <section className="card">
        <div className="row">
          <h2 style={{ margin: 0 }}>Environment variables</h2>
          <span className="muted small">The env of settings.json, given to every Claude run.</span>
          <span className="grow" />
          <label className="check small">
            <input type="checkbox" checked={reveal} onChange={(e) => setReveal(e.target.checked)} /> Show secret values
          </label>
        </div>
        <table className="grid" style={{ marginTop: 8 }} data-testid="env-table">
          <thead>
            <tr>
              <th style={{ width: '35%' }}>Name</th>
              <th>Value</th>
              <th style={{ width: 40 }} />
            </tr>
          </thead>
          <tbody>
            {env.map(([k, v], i) => (
              <tr key={i}>
                <td>
                  <input
                    aria-label="Variable name"
                    className="mono"
                    style={{ width: '100%' }}
                    ref={(el) => {
                      if (el && focusRow === i) {
                        el.focus();
                        setFocusRow(null);
                      }
                    }}
                    value={k}
                    onChange={(e) => {
                      setEnv((l) => l.map((r, j) => (j === i ? [e.target.value, r[1]] : r)));
                      setDirty(true);
                    }}
                  />
                </td>
                <td>
                  <input
                    aria-label={`Value of ${k}`}
                    className="mono"
                    type={SECRET_NAME.test(k) && !reveal ? 'password' : 'text'}
                    autoComplete="off"
                    style={{ width: '100%' }}
                    value={v}
                    onChange={(e) => {
                      setEnv((l) => l.map((r, j) => (j === i ? [r[0], e.target.value] : r)));
                      setDirty(true);
                    }}
                  />
                </td>
                <td>
                  <button
                    className="icon"
                    aria-label={`Remove ${k}`}
                    onClick={() => {
                      setEnv((l) => l.filter((_, j) => j !== i));
                      setDirty(true);
                    }}
                  >
                    ×
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        <div className="row" style={{ marginTop: 8 }}>
          <button
            type="button"
            onClick={() => {
              setFocusRow(env.length);
              setEnv((l) => [...l, ['', '']]);
              setDirty(true);
            }}
          >
            Add variable
          </button>
          <span className="grow" />
          {dirty && <span className="badge warn">unsaved</span>}
          <button
            type="button"
            disabled={busy}
            onClick={async () => {
              if (dirty && !(await confirm({ title: 'Revert the environment', body: 'Drop the unsaved changes and read settings.json again?', confirm: 'Revert', danger: true })))
                return;
              settings.reload();
            }}
          >
            Revert
          </button>
          <button className="primary" onClick={saveEnv} disabled={busy || !dirty}>
            Save environment
          </button>
        </div>
      </section>

      <section className="card">
        <h2>Extended thinking</h2>
        <div className="row">
          <label className="check">
            <input type="checkbox" checked={thinkOn} onChange={(e) => setThinkOn(e.target.checked)} aria-label="Thinking enabled" />
            Always think, with a budget of
          </label>
          <input
            type="number"
            min={1}
            step={1024}
            style={{ width: 110 }}
            value={thinkTokens}
            disabled={!thinkOn}
            aria-label="Thinking tokens"
            onChange={(e) => setThinkTokens(e.target.value)}
          />
          <span className="muted">tokens</span>
          <button className="primary" onClick={saveThinking} disabled={busy || dirty}>
            Apply
          </button>
        </div>
        {dirty && <Unsaved />}
      </section>

      <section className="card">
        <div className="row">
          <h2 style={{ margin: 0 }}>settings.json</h2>
          <span className="muted small">The whole file. It may hold tokens in clear.</span>
          <span className="grow" />
          {raw === null ? (
            <button onClick={() => setRaw(JSON.stringify(settings.data ?? {}, null, 2))} disabled={!settings.data}>
              Edit raw JSON
            </button>
          ) : (
            <>
              <button onClick={() => setRaw(null)}>Close</button>
              <button className="primary" onClick={saveRaw} disabled={busy || dirty}>
                Save file
              </button>
            </>
          )}
        </div>
        {raw !== null && dirty && <Unsaved />}
        {raw !== null && (
          <textarea
            aria-label="settings.json"
            style={{ marginTop: 8, minHeight: 280 }}
            spellCheck={false}
            value={raw}
            onChange={(e) => setRaw(e.target.value)}
          />
        )}
      </section>
    </>
  );
}

// ---- execution & permissions -------------------------------------------------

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

function ExecutionSettings() {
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

export function ProjectPathInput({ value, onChange, id }: { value: string; onChange: (v: string) => void; id?: string }) {
  const projects = useCommand<Project[]>('list_projects');
  return (
    <>
      <input id={id} list="varnel-project-paths" placeholder="/path/to/project" value={value} onChange={(e) => onChange(e.target.value)} style={{ width: 340 }} />
      <datalist id="varnel-project-paths">
        {projects.data?.map((p) => (
          <option key={p.id} value={p.path} />
        ))}
      </datalist>
    </>
  );
}

function jsonProblem(text: string): string | null {
  try {
    JSON.parse(text);
    return null;
  } catch (e) {
    return `Not valid JSON yet: ${(e as Error).message}`;
  }
}

function HooksSettings() {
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

/** Plain words for the Codex folder's failures; the backend's own text stays in brackets. */
function codexProblem(e: unknown): Error {
  const msg = e instanceof Error ? e.message : String(e);
  const m = /Codex directory not found at (.+?)\. Please ensure Codex CLI is installed/.exec(msg);
  if (m) return new Error(`Codex is not set up here: the folder ${m[1]} does not exist. Install or run the Codex CLI once, then try again.`);
  return e instanceof Error ? e : new Error(msg);
}

function PromptFiles() {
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

function ClaudeCli() {
  return (
    <CliPathCard
      engine="Claude"
      title="Claude Code executable"
      testId="claude-path"
      customId="cli-custom"
      placeholder="/usr/local/bin/claude"
      commands={{ path: 'get_claude_path', set: 'set_custom_claude_path', clear: 'clear_custom_claude_path' }}
      check={async () => {
        const v = await invoke<ClaudeVersionStatus>('check_claude_version');
        return { installed: v.is_installed, version: v.version ? `v${v.version}` : null, output: v.output };
      }}
      checkWhat="Checking the Claude version"
      checkLabel="Check version"
    />
  );
}
