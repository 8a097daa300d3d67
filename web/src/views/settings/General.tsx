// The "Environment & thinking" tab: settings.json's environment variables, thinking budget and
// the raw file.
import { useEffect, useState } from 'react';
import { invoke } from '../../lib/ipc';
import { ErrorNote, useBusy, useCommand, useConfirm, useToast } from '../../components/ui';
import { announce } from './common';

// Names of values that look secret; counts such as MAX_THINKING_TOKENS are not.
const SECRET_NAME = /KEY|TOKEN(?!S)|SECRET|PASSWORD|AUTH|CREDENTIAL/i;

// Writing settings.json another way reads the file back into the environment table, which would
// drop the rows not saved yet.
const Unsaved = () => (
  <div className="note note-warn" style={{ marginTop: 8 }} data-testid="env-unsaved">
    Save or revert the environment variables first.
  </div>
);

export function GeneralSettings() {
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
