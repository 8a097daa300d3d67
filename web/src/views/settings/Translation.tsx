import { useEffect, useState } from 'react';
import { invoke } from '../../lib/ipc';
import type { TranslationConfig } from '../../components/Translate';
import { ErrorNote, Spinner, useBusy, useCommand, useToast } from '../../components/ui';

type CacheStats = { total_entries: number; expired_entries: number; active_entries: number };

/** Settings of the English ↔ Chinese translation service: off until enabled with a key. */
export function TranslationSettings() {
  const loaded = useCommand<TranslationConfig>('get_translation_config');
  const stats = useCommand<CacheStats>('get_translation_cache_stats');
  const [cfg, setCfg] = useState<TranslationConfig | null>(null);
  // The two numbers as typed: a field being edited may be empty or unfinished for a moment.
  const [timeoutText, setTimeoutText] = useState('');
  const [ttlText, setTtlText] = useState('');
  const [showKey, setShowKey] = useState(false);
  const [busy, run] = useBusy();
  const toast = useToast();

  useEffect(() => {
    if (!loaded.data) return;
    setCfg(loaded.data);
    setTimeoutText(String(loaded.data.timeout_seconds));
    setTtlText(String(loaded.data.cache_ttl_seconds));
  }, [loaded.data]);

  if (loaded.error) return <ErrorNote error={loaded.error} what="Reading the translation settings" />;
  if (!cfg) return <Spinner label="Loading the translation settings" />;

  const set = <K extends keyof TranslationConfig>(k: K, v: TranslationConfig[K]) => setCfg({ ...cfg, [k]: v });
  const whole = (s: string) => (/^\d+$/.test(s.trim()) ? Number(s.trim()) : NaN);

  const save = () =>
    run(async () => {
      const timeout_seconds = whole(timeoutText);
      const cache_ttl_seconds = whole(ttlText);
      if (!Number.isInteger(timeout_seconds) || timeout_seconds < 1) throw new Error('The time limit must be a whole number of seconds, at least 1.');
      if (!Number.isInteger(cache_ttl_seconds)) throw new Error('The cache lifetime must be a whole number of seconds.');
      if (!/^https?:\/\//.test(cfg.api_base_url.trim())) throw new Error('The base URL must start with https:// (or http:// for a local service).');
      if (cfg.enabled && !cfg.api_key.trim()) throw new Error('Translation needs an API key: enter one, or leave translation off.');
      toast.success(await invoke<string>('update_translation_config', { config: { ...cfg, api_base_url: cfg.api_base_url.trim(), timeout_seconds, cache_ttl_seconds } }));
      stats.reload();
    }, 'Saving the translation settings');

  const clear = () =>
    run(async () => {
      toast.success(await invoke<string>('clear_translation_cache'));
      stats.reload();
    }, 'Clearing the translation cache');

  return (
    <section className="card" data-testid="translation-settings">
      <h2 style={{ marginTop: 0 }}>Translation</h2>
      <p className="muted small">
        Messages and prompts can be translated between English and Chinese through a chat-completions service. Nothing is sent until
        translation is on and a key is set; texts are then sent to the address below.
      </p>
      <div className="form-grid">
        <label className="check">
          <input type="checkbox" checked={cfg.enabled} onChange={(e) => set('enabled', e.target.checked)} aria-label="Enable translation" /> Translation on
        </label>
        <span />
        <label htmlFor="tr-url">Base URL</label>
        <input id="tr-url" value={cfg.api_base_url} onChange={(e) => set('api_base_url', e.target.value)} spellCheck={false} />
        <label htmlFor="tr-key">API key</label>
        <span className="row">
          <input
            id="tr-key"
            className="grow"
            type={showKey ? 'text' : 'password'}
            autoComplete="off"
            value={cfg.api_key}
            onChange={(e) => set('api_key', e.target.value)}
            spellCheck={false}
          />
          <label className="check small">
            <input type="checkbox" checked={showKey} onChange={(e) => setShowKey(e.target.checked)} /> Show
          </label>
        </span>
        <label htmlFor="tr-model">Model</label>
        <input id="tr-model" value={cfg.model} onChange={(e) => set('model', e.target.value)} spellCheck={false} />
        <label htmlFor="tr-timeout">Time limit (s)</label>
        <input id="tr-timeout" inputMode="numeric" value={timeoutText} onChange={(e) => setTimeoutText(e.target.value)} />
        <label htmlFor="tr-ttl">Cache lifetime (s)</label>
        <input id="tr-ttl" inputMode="numeric" value={ttlText} onChange={(e) => setTtlText(e.target.value)} />
      </div>
      <div className="row" style={{ marginTop: 10 }}>
        <button className="primary" onClick={save} disabled={busy}>
          Save
        </button>
        <span className="grow" />
        <span className="muted small" data-testid="translation-cache">
          {stats.data
            ? `Cache: ${stats.data.active_entries} active, ${stats.data.expired_entries} expired`
            : 'Cache: …'}
        </span>
        <button onClick={clear} disabled={busy}>
          Clear cache
        </button>
      </div>
    </section>
  );
}
