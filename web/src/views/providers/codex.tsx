import { useState } from 'react';
import { invoke } from '../../lib/ipc';
import type { CodexProviderConfig, CurrentCodexConfig } from '../../lib/types';
import { useBusy, useToast } from '../../components/ui';
import { ProviderEditorFrame, sameBaseUrl, type EditorProps, type EngineAdapter } from './panel';
import { maskJson, maskToml } from './secrets';

const KEY_FIELDS = ['OPENAI_API_KEY', 'OPENAI_KEY', 'API_KEY'];

const TOML_EXAMPLE = `model_provider = "custom"
model = "gpt-5"

[model_providers.custom]
name = "My endpoint"
base_url = "https://example.com/v1"
env_key = "OPENAI_API_KEY"
wire_api = "responses"`;

const blank = (): CodexProviderConfig => ({
  id: '',
  name: '',
  description: null,
  websiteUrl: null,
  category: null,
  auth: { OPENAI_API_KEY: null },
  config: '',
  isOfficial: null,
  isPartner: null,
  createdAt: null,
});

const asObject = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

/** The key auth.json entries hold: the first key field present, when it is text. */
function keyOf(auth: unknown): string | null {
  const o = asObject(auth);
  for (const k of KEY_FIELDS) if (k in o) return typeof o[k] === 'string' && o[k] ? (o[k] as string) : null;
  return null;
}

/** `base_url = "…"` and the first `model = "…"` line, read the way the backend reads config.toml. */
export function tomlBaseUrl(text: string): string | null {
  return /base_url\s*=\s*"([^"]+)"/.exec(text)?.[1] ?? null;
}
function tomlModel(text: string): string | null {
  const line = text.split('\n').map((l) => l.trim()).find((l) => l.startsWith('model ='));
  return line ? (/model\s*=\s*"([^"]+)"/.exec(line)?.[1] ?? null) : null;
}

export const codexAdapter: EngineAdapter<CodexProviderConfig, CurrentCodexConfig> = {
  engine: 'Codex',
  intro: "Endpoints and keys for the Codex CLI. Switching merges the provider into Codex's ~/.codex/config.toml and ~/.codex/auth.json.",
  clearWhat:
    'Removes from ~/.codex/config.toml and ~/.codex/auth.json only what the last switch wrote, after keeping each file beside itself as a .bak-<time> copy; your comments and other settings stay. The provider list stays.',
  cmd: {
    list: 'get_codex_provider_presets',
    current: 'get_current_codex_config',
    add: 'add_codex_provider_config',
    update: 'update_codex_provider_config',
    remove: 'delete_codex_provider_config',
    switch: 'switch_codex_provider',
    clear: 'clear_codex_provider_config',
  },
  summarize: (p) => ({ baseUrl: tomlBaseUrl(p.config), key: keyOf(p.auth), model: tomlModel(p.config), description: p.description }),
  current: (c) => ({
    rows: [
      { label: 'Base URL', value: c.baseUrl, empty: '— (official)' },
      { label: 'Model', value: c.model },
      { label: 'API key', value: c.apiKey, secret: true },
    ],
    key: c.apiKey,
    baseUrl: c.baseUrl,
    files: [
      { name: 'config.toml', testId: 'codex-config-toml', text: (show) => (show ? c.config : maskToml(c.config)) },
      {
        name: 'auth.json',
        testId: 'codex-auth-json',
        text: (show) => (Object.keys(asObject(c.auth)).length === 0 && !Array.isArray(c.auth) ? '' : JSON.stringify(show ? c.auth : maskJson(c.auth), null, 2)),
      },
    ],
  }),
  currentId: (list, c) => {
    if (!c) return undefined;
    const same = list.filter((p) => sameBaseUrl(tomlBaseUrl(p.config), c.baseUrl));
    return (same.find((p) => keyOf(p.auth) === c.apiKey) ?? (c.baseUrl ? same[0] : undefined))?.id;
  },
  fromCurrent: (c, id, name) => ({
    ...blank(),
    id,
    name,
    description: 'Kept from the Codex settings before a switch',
    auth: Object.keys(asObject(c.auth)).length > 0 ? c.auth : { OPENAI_API_KEY: c.apiKey },
    config: c.config,
  }),
  blank,
  Editor: CodexProviderEditor,
  CurrentExtra: SyncKeyForm,
  test: { kind: 'http', command: 'test_codex_provider_connection', placeholder: 'https://api.openai.com/v1' },
};

function CodexProviderEditor(editor: EditorProps<CodexProviderConfig>) {
  const [cfg, setCfg] = useState<CodexProviderConfig>(editor.initial);
  const [apiKey, setApiKey] = useState(keyOf(editor.initial.auth) ?? '');

  // Other auth.json entries of the record stay; the key field is the one the form edits.
  const build = (c: CodexProviderConfig): CodexProviderConfig => ({
    ...c,
    description: c.description?.trim() || null,
    websiteUrl: c.websiteUrl?.trim() || null,
    auth: { ...asObject(c.auth), OPENAI_API_KEY: apiKey.length > 0 ? apiKey : null },
  });

  return (
    <ProviderEditorFrame
      editor={editor}
      cfg={cfg}
      setCfg={setCfg}
      what="Codex provider"
      idPrefix="cx"
      website
      build={build}
    >
      {(secretType) => (
        <>
          <label htmlFor="cx-key">API key</label>
          <input id="cx-key" type={secretType} autoComplete="off" value={apiKey} onChange={(e) => setApiKey(e.target.value)} />
          <span />
          <div className="muted small">
            Written to auth.json as OPENAI_API_KEY; Codex runs also get it in the variable the provider's env_key names. Leave it empty for Codex's
            own sign-in: switching then removes the key from auth.json.
          </div>
          <label htmlFor="cx-toml">config.toml</label>
          <textarea
            id="cx-toml"
            className="mono"
            rows={9}
            spellCheck={false}
            value={cfg.config}
            placeholder={TOML_EXAMPLE}
            onChange={(e) => setCfg((c) => ({ ...c, config: e.target.value }))}
          />
          <span />
          <div className="muted small">
            Its keys replace the same keys of ~/.codex/config.toml on a switch (of model_providers, only the providers it defines); comments and
            other settings there stay. Empty: model and model_provider are removed.
          </div>
        </>
      )}
    </ProviderEditorFrame>
  );
}

/** Puts one API key into auth.json as OPENAI_API_KEY; the file's other entries stay. */
function SyncKeyForm({ onChanged }: { onChanged: () => void }) {
  const [key, setKey] = useState('');
  const [busy, run] = useBusy();
  const toast = useToast();
  return (
    <form
      className="row"
      style={{ marginTop: 8 }}
      onSubmit={(e) => {
        e.preventDefault();
        if (!key) return;
        void run(async () => {
          toast.success(await invoke<string>('sync_api_key_to_codex_auth', { apiKey: key }));
          setKey('');
          onChanged();
        }, 'Setting the key in auth.json');
      }}
    >
      <label htmlFor="cx-sync-key" className="muted small">
        API key for auth.json
      </label>
      <input id="cx-sync-key" className="grow" type="password" autoComplete="off" value={key} onChange={(e) => setKey(e.target.value)} />
      <button type="submit" disabled={!key || busy}>
        Set key in auth.json
      </button>
    </form>
  );
}
