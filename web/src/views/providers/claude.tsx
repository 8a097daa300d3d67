import { useState } from 'react';
import { invoke, isMissingCommand } from '../../lib/ipc';
import type { CurrentProviderConfig, ProviderConfig } from '../../lib/types';
import { ProviderEditorFrame, sameBaseUrl, type EditorProps, type EngineAdapter } from './panel';

const OFFICIAL_BASE_URL = 'https://api.anthropic.com';

const blank = (): ProviderConfig => ({
  id: '',
  name: '',
  description: '',
  base_url: '',
  auth_token: null,
  api_key: null,
  api_key_helper: null,
  model: null,
  enable_auto_api_key_helper: null,
});

function orNull(v: string | null | undefined): string | null {
  return v && v.length > 0 ? v : null;
}

/**
 * The provider the settings hold: the same base address (the switch writes it without an endpoint
 * suffix, so one may extend the other), the same auth token and API key, and the same model.
 * Two providers on one address with different keys are told apart.
 */
function currentProviderId(list: ProviderConfig[], cur: CurrentProviderConfig | undefined): string | undefined {
  const url = cur?.anthropic_base_url;
  if (!cur || !url) return undefined;
  const norm = (u: string) => u.trim().replace(/\/+$/, '');
  const same = (a: string | null | undefined, b: string | null | undefined) => (orNull(a) ?? null) === (orNull(b) ?? null);
  const matches = list.filter(
    (p) =>
      norm(p.base_url) &&
      sameBaseUrl(p.base_url, url) &&
      same(p.auth_token, cur.anthropic_auth_token) &&
      same(p.api_key, cur.anthropic_api_key) &&
      same(p.model, cur.anthropic_model),
  );
  return (matches.find((p) => norm(p.base_url) === norm(url)) ?? matches[0])?.id;
}

/**
 * The address check: the backend answers with the messages address it derives from the base URL
 * and sends nothing, so the page says exactly that and never calls it a passed test.
 */
async function checkAddress(p: ProviderConfig): Promise<string> {
  const text = await invoke<string>('test_provider_connection', { baseUrl: p.base_url });
  const url = String(text).replace(/^[^：:]*[：:]\s*/, '');
  return `No request was sent. Claude Code would call ${url}`;
}

export const claudeAdapter: EngineAdapter<ProviderConfig, CurrentProviderConfig> = {
  engine: 'Claude',
  intro: "API endpoints that Claude Code runs against. Switching writes them into Claude's settings (~/.claude/settings.json).",
  clearWhat: 'Removes the API key, auth token, base URL and model entries and the key helper from ~/.claude/settings.json; Claude Code then uses its own sign-in.',
  cmd: {
    list: 'get_provider_presets',
    current: 'get_current_provider_config',
    add: 'add_provider_config',
    update: 'update_provider_config',
    remove: 'delete_provider_config',
    switch: 'switch_provider_config',
    clear: 'clear_provider_config',
  },
  summarize: (p) => ({ baseUrl: p.base_url || null, key: p.auth_token ?? p.api_key ?? null, model: p.model ?? null, description: p.description }),
  current: (c) => ({
    rows: [
      { label: 'Base URL', value: c.anthropic_base_url, empty: '— (official default)' },
      { label: 'Auth token', value: c.anthropic_auth_token, secret: true },
      { label: 'API key', value: c.anthropic_api_key, secret: true },
      { label: 'Key helper', value: c.anthropic_api_key_helper ? 'set' : null },
      { label: 'Model', value: c.anthropic_model },
    ],
    key: c.anthropic_auth_token ?? c.anthropic_api_key ?? null,
    baseUrl: c.anthropic_base_url,
  }),
  currentId: currentProviderId,
  fromCurrent: (c, id, name) => ({
    id,
    name,
    description: 'Kept from the Claude settings before a switch',
    base_url: c.anthropic_base_url ?? OFFICIAL_BASE_URL,
    auth_token: c.anthropic_auth_token,
    api_key: c.anthropic_api_key,
    api_key_helper: null,
    model: c.anthropic_model,
    enable_auto_api_key_helper: null,
  }),
  blank,
  // The form starts from the stored entry, not from a list that may be stale.
  load: async (p) => {
    try {
      return await invoke<ProviderConfig>('get_provider_config', { id: p.id });
    } catch (e) {
      if (!isMissingCommand(e)) throw e;
      return p;
    }
  },
  Editor: ClaudeProviderEditor,
  test: { kind: 'address', run: checkAddress },
};

function ClaudeProviderEditor(editor: EditorProps<ProviderConfig>) {
  const [cfg, setCfg] = useState<ProviderConfig>(editor.initial);
  const set = (k: keyof ProviderConfig, v: string | boolean | null) => setCfg((c) => ({ ...c, [k]: v }));

  const build = (c: ProviderConfig): ProviderConfig => ({
    ...c,
    base_url: c.base_url.trim(),
    auth_token: orNull(c.auth_token),
    api_key: orNull(c.api_key),
    api_key_helper: orNull(c.api_key_helper),
    model: orNull(c.model),
  });

  return (
    <ProviderEditorFrame
      editor={editor}
      cfg={cfg}
      setCfg={setCfg}
      what="provider"
      idPrefix="pv"
      ready={!!cfg.base_url.trim()}
      build={build}
      besideSecrets={
        <label className="check">
          <input type="checkbox" checked={!!cfg.enable_auto_api_key_helper} onChange={(e) => set('enable_auto_api_key_helper', e.target.checked)} />
          Use a key helper built from the auth token
        </label>
      }
    >
      {(secretType) => (
        <>
          <label htmlFor="pv-url">Base URL</label>
          <input id="pv-url" value={cfg.base_url} placeholder="https://…" onChange={(e) => set('base_url', e.target.value)} />
          <label htmlFor="pv-model">Model</label>
          <input id="pv-model" value={cfg.model ?? ''} placeholder="(provider default)" onChange={(e) => set('model', e.target.value)} />
          <label htmlFor="pv-token">Auth token</label>
          <input id="pv-token" type={secretType} autoComplete="off" value={cfg.auth_token ?? ''} onChange={(e) => set('auth_token', e.target.value)} />
          <label htmlFor="pv-key">API key</label>
          <input id="pv-key" type={secretType} autoComplete="off" value={cfg.api_key ?? ''} onChange={(e) => set('api_key', e.target.value)} />
          <label htmlFor="pv-helper">API key helper</label>
          <input id="pv-helper" value={cfg.api_key_helper ?? ''} placeholder="shell command printing the key" onChange={(e) => set('api_key_helper', e.target.value)} />
        </>
      )}
    </ProviderEditorFrame>
  );
}
