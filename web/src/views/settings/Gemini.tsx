import { useCallback, useEffect, useState } from 'react';
import { setLeaveGuard } from '../../lib/leaveGuard';
import { CliPathCard } from './CliPath';
import { ModelPicker } from '../../components/GeminiModelPicker';
import { TextFileEditor } from './TextFileEditor';
import { invoke } from '../../lib/ipc';
import { ErrorNote, Spinner, useBusy, useCommand, useConfirm, useToast } from '../../components/ui';
import {
  APPROVAL_MODES,
  type GeminiAuthMethod,
  type GeminiConfig,
  type GeminiInstallStatus,
  type GeminiModelInfo,
} from '../../lib/gemini';

const AUTH_METHODS: [GeminiAuthMethod, string][] = [
  ['google_oauth', 'Google sign-in (the CLI’s own login)'],
  ['api_key', 'Gemini API key'],
  ['vertex_ai', 'Vertex AI (key and Google Cloud project)'],
];

const BASE_URL_KEY = 'gemini_default_base_url';
const OFFICIAL_BASE_URL = 'https://generativelanguage.googleapis.com';

/** Everything the Gemini runs use: the run settings, the default API address, GEMINI.md and the CLI. */
export function GeminiSettings() {
  return (
    <div data-testid="gemini-settings">
      <GeminiRunSettings />
      <GeminiBaseUrl />
      <GeminiSystemPrompt />
      <GeminiCli />
    </div>
  );
}

function GeminiRunSettings() {
  const loaded = useCommand<GeminiConfig>('get_gemini_config');
  const models = useCommand<GeminiModelInfo[]>('get_gemini_models');
  const [cfg, setCfg] = useState<GeminiConfig | null>(null);
  const [env, setEnv] = useState<[string, string][]>([]);
  const [showKey, setShowKey] = useState(false);
  const [busy, run] = useBusy();
  const toast = useToast();

  useEffect(() => {
    if (loaded.data) {
      setCfg(loaded.data);
      setEnv(Object.entries(loaded.data.env ?? {}));
    }
  }, [loaded.data]);

  if (loaded.error) return <ErrorNote error={loaded.error} what="Reading the Gemini settings (~/.varnel/gemini.json)" />;
  if (!cfg) return <Spinner label="Loading the Gemini settings" />;
  const set = <K extends keyof GeminiConfig>(k: K, v: GeminiConfig[K]) => setCfg({ ...cfg, [k]: v });
  const optional = (v: string) => (v.trim() ? v.trim() : null);

  const save = () =>
    run(async () => {
      const names = env.map(([k]) => k.trim()).filter(Boolean);
      if (new Set(names).size !== names.length) throw new Error('Each environment variable can be set only once.');
      const config: GeminiConfig = {
        ...cfg,
        apiKey: optional(cfg.apiKey ?? ''),
        googleCloudProject: optional(cfg.googleCloudProject ?? ''),
        env: Object.fromEntries(env.filter(([k]) => k.trim()).map(([k, v]) => [k.trim(), v])),
      };
      await invoke('update_gemini_config', { config });
      toast.success('Gemini settings saved');
      loaded.reload();
    }, 'Saving the Gemini settings');

  return (
    <section className="card">
      <h2 style={{ marginTop: 0 }}>Gemini runs</h2>
      <p className="muted small">Used by every Gemini run started here; kept in ~/.varnel/gemini.json (readable by you only).</p>
      <GeminiProviderInUse />
      <div className="form-grid">
        <label htmlFor="gm-auth">Sign-in</label>
        <select id="gm-auth" value={cfg.authMethod} onChange={(e) => set('authMethod', e.target.value as GeminiAuthMethod)}>
          {AUTH_METHODS.map(([id, label]) => (
            <option key={id} value={id}>
              {label}
            </option>
          ))}
        </select>
        <label htmlFor="gm-model">Default model</label>
        <ModelPicker id="gm-model" label="Default model" models={models.data ?? []} value={cfg.defaultModel} onChange={(m) => set('defaultModel', m)} />
        <label htmlFor="gm-approval">Approval mode</label>
        <select id="gm-approval" value={cfg.approvalMode} onChange={(e) => set('approvalMode', e.target.value)}>
          {APPROVAL_MODES.map(([id, label]) => (
            <option key={id} value={id}>
              {label}
            </option>
          ))}
        </select>
        <label htmlFor="gm-key">API key</label>
        <span className="row">
          <input
            id="gm-key"
            type={showKey ? 'text' : 'password'}
            autoComplete="off"
            spellCheck={false}
            className="mono grow"
            disabled={cfg.authMethod === 'google_oauth'}
            placeholder={cfg.authMethod === 'google_oauth' ? 'not used with Google sign-in' : 'key'}
            value={cfg.apiKey ?? ''}
            onChange={(e) => set('apiKey', e.target.value)}
          />
          <button type="button" className="small" onClick={() => setShowKey((s) => !s)}>
            {showKey ? 'Hide' : 'Show'}
          </button>
        </span>
        <label htmlFor="gm-project">Google Cloud project</label>
        <input
          id="gm-project"
          disabled={cfg.authMethod !== 'vertex_ai'}
          placeholder={cfg.authMethod === 'vertex_ai' ? 'project id' : 'used with Vertex AI only'}
          value={cfg.googleCloudProject ?? ''}
          onChange={(e) => set('googleCloudProject', e.target.value)}
        />
        <label>Environment</label>
        <div>
          {env.map(([k, v], i) => (
            <div className="row" key={i} style={{ marginBottom: 4 }}>
              <input
                aria-label={`Variable ${i + 1} name`}
                className="mono"
                style={{ width: 200 }}
                value={k}
                onChange={(e) => setEnv(env.map((p, j) => (j === i ? [e.target.value, p[1]] : p)))}
              />
              <input
                aria-label={`Variable ${i + 1} value`}
                className="mono grow"
                type={/KEY|TOKEN|SECRET|PASSWORD/i.test(k) && !showKey ? 'password' : 'text'}
                value={v}
                onChange={(e) => setEnv(env.map((p, j) => (j === i ? [p[0], e.target.value] : p)))}
              />
              <button type="button" className="small" onClick={() => setEnv(env.filter((_, j) => j !== i))}>
                Remove
              </button>
            </div>
          ))}
          <button type="button" className="small" onClick={() => setEnv([...env, ['', '']])}>
            Add variable
          </button>
        </div>
      </div>
      <div className="row end" style={{ marginTop: 10 }}>
        <button onClick={loaded.reload} disabled={busy}>
          Revert
        </button>
        <button className="primary" onClick={save} disabled={busy}>
          Save Gemini settings
        </button>
      </div>
    </section>
  );
}

/** Where the key and the address of runs come from: the Providers page, unless set below. */
function GeminiProviderInUse() {
  const current = useCommand<{ apiKey?: string | null; baseUrl?: string | null }>('get_current_gemini_provider_config');
  const c = current.data;
  return (
    <p className="small note" data-testid="gemini-provider-in-use">
      Key and API address: the current provider of the <a href="#/providers">Providers</a> page
      {c ? ` (${c.apiKey ? 'a key' : 'no key'}, ${c.baseUrl ? c.baseUrl : 'the default address'})` : ''}. A key or address set here
      comes first.
    </p>
  );
}

/** The API address a key-based run uses when none is configured anywhere. */
function GeminiBaseUrl() {
  const [value, setValue] = useState<string | null>(null);
  const [busy, run] = useBusy();
  const toast = useToast();
  const load = () =>
    invoke<{ rows: { key: string; value: string }[] }>('storage_read_table', { tableName: 'app_settings', page: 1, pageSize: 50, searchQuery: BASE_URL_KEY })
      .then((t) => setValue(t.rows.find((r) => r.key === BASE_URL_KEY)?.value ?? OFFICIAL_BASE_URL))
      .catch(() => setValue(OFFICIAL_BASE_URL));
  useEffect(() => void load(), []);
  const save = () =>
    run(async () => {
      const url = (value ?? '').trim();
      if (!/^https?:\/\/\S+$/.test(url)) throw new Error('The address must start with https:// (or http:// for a local server).');
      await invoke('storage_execute_sql', { query: 'CREATE TABLE IF NOT EXISTS app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)' });
      try {
        await invoke('storage_update_row', { tableName: 'app_settings', primaryKeyValues: { key: BASE_URL_KEY }, updates: { value: url } });
      } catch {
        await invoke('storage_insert_row', { tableName: 'app_settings', values: { key: BASE_URL_KEY, value: url } });
      }
      toast.success('Default Gemini API address saved');
      load();
    }, 'Saving the default Gemini API address');
  return (
    <section className="card">
      <h2 style={{ marginTop: 0 }}>Default API address</h2>
      <p className="muted small">
        Used by runs with an API key or Vertex AI when no base address is set in the environment. Google sign-in runs use the CLI’s own address.
      </p>
      {value === null ? (
        <Spinner />
      ) : (
        <div className="row">
          <input aria-label="Default Gemini API address" className="mono grow" value={value} onChange={(e) => setValue(e.target.value)} spellCheck={false} />
          <button onClick={() => setValue(OFFICIAL_BASE_URL)} disabled={busy}>
            Official address
          </button>
          <button className="primary" onClick={save} disabled={busy}>
            Save
          </button>
        </div>
      )}
    </section>
  );
}

function GeminiSystemPrompt() {
  const confirm = useConfirm();
  // Leaving the tab with unsaved GEMINI.md edits asks first, as closing an edited file does.
  const onDirty = useCallback(
    (dirty: boolean) =>
      setLeaveGuard(dirty ? () => confirm({ title: 'Leave GEMINI.md', body: 'Drop the unsaved changes?', confirm: 'Drop changes', danger: true }) : null),
    [confirm],
  );
  useEffect(() => () => setLeaveGuard(null), []);
  return (
    <TextFileEditor
      onDirty={onDirty}
      title="System prompt (~/.gemini/GEMINI.md)"
      label="GEMINI.md"
      what="GEMINI.md"
      minHeight={200}
      load={() => invoke<string>('get_gemini_system_prompt')}
      save={(content) => invoke<string>('save_gemini_system_prompt', { content })}
    />
  );
}

function GeminiCli() {
  return (
    <CliPathCard
      engine="Gemini"
      title="Gemini CLI executable"
      testId="gemini-path"
      customId="gm-custom"
      placeholder="/usr/local/bin/gemini"
      commands={{ path: 'get_gemini_path', set: 'set_custom_gemini_path', clear: 'clear_custom_gemini_path', validate: 'validate_gemini_path_cmd' }}
      check={() => invoke<GeminiInstallStatus>('check_gemini_installed')}
      checkWhat="Checking the Gemini CLI"
      checkLabel="Check again"
    />
  );
}
