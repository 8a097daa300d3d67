import { useEffect, useState } from 'react';
import { errorText, invoke } from '../../lib/ipc';
import type { CodexAvailability, CodexModeInfo } from '../../lib/codex';
import { ErrorNote, Spinner, useBusy, useCommand, useToast } from '../../components/ui';

/** The Codex CLI: which executable is used (pin, check, unpin), whether it answers, the run mode
 *  and the base URL given to runs that name no address of their own. */
export function CodexSettings() {
  const path = useCommand<string>('get_codex_path');
  const [availability, setAvailability] = useState<CodexAvailability | null>(null);
  const [checking, setChecking] = useState(false);
  const [custom, setCustom] = useState('');
  const [valid, setValid] = useState<boolean | null>(null);
  const [busy, run] = useBusy();
  const toast = useToast();

  const check = async () => {
    setChecking(true);
    try {
      setAvailability(await invoke<CodexAvailability>('check_codex_availability'));
    } catch (e) {
      setAvailability({ available: false, version: null, error: errorText(e) });
    } finally {
      setChecking(false);
    }
  };
  useEffect(() => {
    void check();
  }, []);

  const validate = () =>
    run(async () => {
      setValid(await invoke<boolean>('validate_codex_path_cmd', { path: custom }));
    }, 'Checking the path');
  const pin = () =>
    run(async () => {
      await invoke('set_custom_codex_path', { customPath: custom });
      toast.success('The Codex CLI path is set.');
      path.reload();
      void check();
    }, 'Setting the Codex CLI path');
  const unpin = () =>
    run(async () => {
      await invoke('clear_custom_codex_path');
      toast.success('Codex CLI is found automatically again.');
      path.reload();
      void check();
    }, 'Clearing the Codex CLI path');

  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 10 }} data-testid="codex-settings">
      <section className="card">
        <h2 style={{ marginTop: 0 }}>Codex CLI</h2>
        <div className="form-grid">
          <span>In use</span>
          <span className="mono small" data-testid="codex-path">
            {path.loading ? <Spinner /> : path.error ? <span className="muted">{errorText(path.error)}</span> : path.data}
          </span>
          <span>Status</span>
          <span data-testid="codex-availability">
            {checking ? (
              <Spinner label="Checking…" />
            ) : availability?.available ? (
              <span className="badge ok">available · {availability.version}</span>
            ) : (
              <span className="badge danger">{availability?.error ?? 'unknown'}</span>
            )}
          </span>
          <label htmlFor="codex-custom">Custom path</label>
          <span className="row">
            <input
              id="codex-custom"
              className="grow mono"
              placeholder="/usr/local/bin/codex or ~/..."
              value={custom}
              onChange={(e) => {
                setCustom(e.target.value);
                setValid(null);
              }}
              spellCheck={false}
            />
            {valid !== null && <span className={`badge ${valid ? 'ok' : 'danger'}`}>{valid ? 'works' : 'not a working Codex CLI'}</span>}
          </span>
        </div>
        <div className="row" style={{ marginTop: 10 }}>
          <button onClick={validate} disabled={busy || !custom.trim()}>
            Check
          </button>
          <button className="primary" onClick={pin} disabled={busy || !custom.trim()}>
            Use this path
          </button>
          <button onClick={unpin} disabled={busy}>
            Find automatically
          </button>
          <button onClick={check} disabled={checking}>
            Check availability
          </button>
        </div>
      </section>
      <CodexModeSettings />
      <RelayBaseUrl />
    </div>
  );
}

function CodexModeSettings() {
  const info = useCommand<CodexModeInfo>('get_codex_mode_config');
  const [mode, setMode] = useState('auto');
  const [busy, run] = useBusy();
  const toast = useToast();
  useEffect(() => {
    if (info.data) setMode(info.data.mode);
  }, [info.data]);
  const save = () =>
    run(async () => {
      toast.success(await invoke<string>('set_codex_mode_config', { mode, wslDistro: info.data?.wslDistro ?? null }));
    }, 'Saving the Codex mode');
  return (
    <section className="card">
      <h2 style={{ marginTop: 0 }}>Run mode</h2>
      <ErrorNote error={info.error} what="Reading the Codex mode" />
      <p className="muted small">
        The choice is stored and takes effect after a restart. On this system Codex always runs natively
        {info.data ? ` (now: ${info.data.actualMode})` : ''}; WSL is not available.
      </p>
      <div className="row">
        <select aria-label="Codex mode" value={mode} onChange={(e) => setMode(e.target.value)}>
          <option value="auto">Automatic</option>
          <option value="native">Native</option>
          <option value="wsl">WSL</option>
        </select>
        <button className="primary" onClick={save} disabled={busy}>
          Save mode
        </button>
      </div>
    </section>
  );
}

function RelayBaseUrl() {
  const stored = useCommand<string>('get_codex_relay_base_url');
  const [url, setUrl] = useState('');
  const [busy, run] = useBusy();
  const toast = useToast();
  useEffect(() => {
    if (stored.data) setUrl(stored.data);
  }, [stored.data]);
  const save = (value: string) =>
    run(async () => {
      setUrl(await invoke<string>('set_codex_relay_base_url', { url: value }));
      toast.success('The base URL is saved.');
    }, 'Saving the base URL');
  return (
    <section className="card">
      <h2 style={{ marginTop: 0 }}>Default base URL</h2>
      <ErrorNote error={stored.error} what="Reading the base URL" />
      <p className="muted small">
        Where Codex runs with its built-in OpenAI provider send their requests (passed to the CLI as openai_base_url), unless Claude's shared
        environment names an OPENAI_BASE_URL of its own. A provider that ~/.codex/config.toml selects keeps its own address. Empty restores the
        official address.
      </p>
      <div className="row">
        <input aria-label="Codex base URL" className="grow mono" value={url} onChange={(e) => setUrl(e.target.value)} spellCheck={false} />
        <button className="primary" onClick={() => save(url)} disabled={busy}>
          Save
        </button>
        <button onClick={() => save('')} disabled={busy}>
          Default
        </button>
      </div>
    </section>
  );
}
