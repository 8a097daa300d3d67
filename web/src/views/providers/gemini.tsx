import { useState } from 'react';
import type { CurrentGeminiProviderConfig, GeminiProviderConfig } from '../../lib/types';
import { ProviderEditorFrame, sameBaseUrl, type EditorProps, type EngineAdapter } from './panel';
import { maskJson } from './secrets';

const KEY = 'GEMINI_API_KEY';
const BASE = 'GOOGLE_GEMINI_BASE_URL';
const MODEL = 'GEMINI_MODEL';
const NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;

const blank = (): GeminiProviderConfig => ({
  id: '',
  name: '',
  description: null,
  websiteUrl: null,
  category: null,
  env: {},
  isOfficial: null,
  isPartner: null,
  createdAt: null,
});

/** OAuth for official records, API key when `env` names a base URL or key (the backend decides the same way). */
const usesOAuth = (p: GeminiProviderConfig) => p.isOfficial === true || p.category === 'official' || !(p.env[BASE] || p.env[KEY]);

export const geminiAdapter: EngineAdapter<GeminiProviderConfig, CurrentGeminiProviderConfig> = {
  engine: 'Gemini',
  intro: "Sign-in and endpoints for the Gemini CLI. Switching writes ~/.gemini/.env and the sign-in type in ~/.gemini/settings.json.",
  clearWhat: "Empties ~/.gemini/.env (a file the program did not write is kept as a .bak-<time> copy) and sets the Gemini CLI's sign-in to Google OAuth.",
  cmd: {
    list: 'get_gemini_provider_presets',
    current: 'get_current_gemini_provider_config',
    add: 'add_gemini_provider_config',
    update: 'update_gemini_provider_config',
    remove: 'delete_gemini_provider_config',
    switch: 'switch_gemini_provider',
    clear: 'clear_gemini_provider_config',
  },
  summarize: (p) =>
    usesOAuth(p)
      ? { baseUrl: null, key: null, model: p.env[MODEL] ?? null, description: p.description ?? 'Google sign-in (OAuth)' }
      : { baseUrl: p.env[BASE] || null, key: p.env[KEY] || null, model: p.env[MODEL] ?? null, description: p.description },
  current: (c) => ({
    rows: [
      {
        label: 'Sign-in',
        value: c.selectedAuthType === 'gemini-api-key' ? 'API key (gemini-api-key)' : c.selectedAuthType === 'oauth-personal' ? 'Google OAuth (oauth-personal)' : c.selectedAuthType,
        empty: '— (not set)',
      },
      { label: 'Base URL', value: c.baseUrl, empty: '— (official)' },
      { label: 'Model', value: c.model },
      { label: 'API key', value: c.apiKey, secret: true },
    ],
    key: c.apiKey || null,
    baseUrl: c.baseUrl || null,
    files: [
      {
        name: '.env',
        testId: 'gemini-env',
        text: (show) =>
          Object.entries(show ? c.env : (maskJson(c.env) as Record<string, string>))
            .map(([k, v]) => `${k}=${v}`)
            .join('\n'),
      },
    ],
  }),
  currentId: (list, c) => {
    if (!c) return undefined;
    if (c.selectedAuthType === 'oauth-personal') return list.find(usesOAuth)?.id;
    if (c.selectedAuthType !== 'gemini-api-key') return undefined;
    const same = list.filter((p) => !usesOAuth(p) && sameBaseUrl(p.env[BASE] || null, c.baseUrl || null));
    return (same.find((p) => (p.env[KEY] ?? null) === (c.apiKey ?? null)) ?? same[0])?.id;
  },
  fromCurrent: (c, id, name) => ({ ...blank(), id, name, description: 'Kept from the Gemini settings before a switch', env: { ...c.env } }),
  blank,
  Editor: GeminiProviderEditor,
  test: { kind: 'http', command: 'test_gemini_provider_connection', placeholder: 'https://generativelanguage.googleapis.com' },
};

function GeminiProviderEditor(editor: EditorProps<GeminiProviderConfig>) {
  const { initial, isNew } = editor;
  const [cfg, setCfg] = useState<GeminiProviderConfig>(initial);
  const [oauth, setOauth] = useState(!isNew && usesOAuth(initial));
  const [apiKey, setApiKey] = useState(initial.env[KEY] ?? '');
  const [baseUrl, setBaseUrl] = useState(initial.env[BASE] ?? '');
  const [model, setModel] = useState(initial.env[MODEL] ?? '');
  const [others, setOthers] = useState(
    Object.entries(initial.env)
      .filter(([k]) => k !== KEY && k !== BASE && k !== MODEL)
      .map(([k, v]) => `${k}=${v}`)
      .join('\n'),
  );

  const otherLines = others.split('\n').filter((l) => l.trim());
  const badLine = otherLines.find((l) => !l.includes('=') || !NAME.test(l.slice(0, l.indexOf('=')).trim()));

  const build = (c: GeminiProviderConfig): GeminiProviderConfig => {
    const env: Record<string, string> = {};
    for (const l of otherLines) env[l.slice(0, l.indexOf('=')).trim()] = l.slice(l.indexOf('=') + 1);
    if (apiKey) env[KEY] = apiKey;
    if (baseUrl.trim()) env[BASE] = baseUrl.trim();
    if (model.trim()) env[MODEL] = model.trim();
    return {
      ...c,
      description: c.description?.trim() || null,
      websiteUrl: c.websiteUrl?.trim() || null,
      isOfficial: oauth ? true : c.isOfficial === true ? false : c.isOfficial,
      env,
    };
  };

  return (
    <ProviderEditorFrame
      editor={editor}
      cfg={cfg}
      setCfg={setCfg}
      what="Gemini provider"
      idPrefix="gm"
      website
      ready={!badLine && !!(oauth || apiKey || baseUrl.trim())}
      build={build}
    >
      {(secretType) => (
        <>
          <label htmlFor="gm-mode">Sign-in</label>
          <select id="gm-mode" value={oauth ? 'oauth' : 'key'} onChange={(e) => setOauth(e.target.value === 'oauth')}>
            <option value="key">API key (written to ~/.gemini/.env)</option>
            <option value="oauth">Google sign-in of the Gemini CLI (OAuth)</option>
          </select>
          <label htmlFor="gm-key">API key</label>
          <input id="gm-key" type={secretType} autoComplete="off" value={apiKey} disabled={oauth} onChange={(e) => setApiKey(e.target.value)} />
          <label htmlFor="gm-url">Base URL</label>
          <input id="gm-url" value={baseUrl} disabled={oauth} placeholder="(official endpoint)" onChange={(e) => setBaseUrl(e.target.value)} />
          <label htmlFor="gm-model">Model</label>
          <input id="gm-model" value={model} placeholder="(CLI default)" onChange={(e) => setModel(e.target.value)} />
          <label htmlFor="gm-other">Other variables</label>
          <textarea id="gm-other" className="mono" rows={3} spellCheck={false} value={others} placeholder="NAME=value, one per line" onChange={(e) => setOthers(e.target.value)} />
          {badLine && <div className="span note note-error">Not a NAME=value line with a variable name: {badLine}</div>}
        </>
      )}
    </ProviderEditorFrame>
  );
}
