import { useEffect, useState } from 'react';
import { invoke, listen } from '../lib/ipc';
import type { ProcessInfo, RunningSession, SessionContext } from '../lib/types';
import type { CommandName } from '../lib/commands';
import { geminiSessionHash } from '../lib/gemini';
import { codexSessionHash } from './codex/CodexSession';
import { SESSION_RUN_FINISHED, SESSION_WINDOW_OPENED, listenRelay } from '../lib/relay';
import { basename, formatEpoch, formatIso, truncate } from '../lib/format';
import { openSessionWindow } from '../lib/windows';
import { Empty, ErrorNote, Modal, PageHeader, Spinner, useBusy, useCommand, useToast } from '../components/ui';
import { sessionHash } from './Projects';

const ENGINE_NAMES: Record<string, string> = { claude: 'Claude', codex: 'Codex', gemini: 'Gemini' };
const CANCEL_COMMANDS: Record<string, CommandName> = { claude: 'cancel_claude_execution', codex: 'cancel_codex', gemini: 'cancel_gemini' };

/** Where a running run's session opens: its engine's session page, by the CLI's own id once known. */
function runHash(p: ProcessInfo): string {
  const cliId = p.cli_session_id ?? undefined;
  if (p.engine === 'codex') return codexSessionHash(p.project_path, cliId);
  if (p.engine === 'gemini') return geminiSessionHash(p.project_path, cliId);
  return sessionHash(p.project_path, p.session_id);
}

export function RunningView() {
  const list = useCommand<ProcessInfo[]>('list_running_sessions');
  const [busy, run] = useBusy();
  const [output, setOutput] = useState<{ sid: string; text: string } | null>(null);
  const toast = useToast();

  useEffect(() => {
    // Runs of every engine come and go: each engine's start and end events reload the list.
    const names = ['claude-session-state', 'claude-complete', 'codex-session-init', 'codex-complete', 'gemini-session-init', 'gemini-complete', 'gemini-cancelled'];
    const offs = names.map((n) => listen(n, () => list.reload()));
    return () => offs.forEach((u) => u());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const cancel = (p: ProcessInfo) =>
    run(async () => {
      await invoke(CANCEL_COMMANDS[p.engine ?? 'claude'] ?? 'cancel_claude_execution', { sessionId: p.session_id });
      toast.info('Cancel requested');
      list.reload();
    }, 'Cancelling');

  const showOutput = (p: ProcessInfo) =>
    run(async () => {
      const found = await invoke<RunningSession | null>('get_running_session', { engine: p.engine, sessionId: p.session_id });
      setOutput({ sid: p.session_id ?? '', text: found?.output ?? '' });
    }, 'Reading the output');

  const rows = list.data ?? [];
  return (
    <div className="page">
      <PageHeader title="Running sessions" sub="Runs in progress of every engine. The list follows start and stop events.">
        {busy && <Spinner />}
        <button onClick={list.reload}>Reload</button>
      </PageHeader>
      <section className="card tight">
        <ErrorNote error={list.error} what="Listing running sessions" />
        {list.data && rows.length === 0 && <Empty>Nothing is running.</Empty>}
        {rows.length > 0 && (
          <table className="grid" data-testid="running-list">
            <thead>
              <tr>
                <th>Engine</th>
                <th>Session</th>
                <th>Project</th>
                <th>Prompt</th>
                <th>Started</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {rows.map((p) => {
                const sid = p.session_id ?? p.process_type?.ClaudeSession?.session_id ?? '';
                const shown = p.cli_session_id ?? sid;
                return (
                  <tr key={p.run_id} data-session-id={sid} data-engine={p.engine}>
                    <td>
                      <span className="badge">{ENGINE_NAMES[p.engine ?? 'claude'] ?? p.engine}</span>
                    </td>
                    <td className="mono" title={`${shown} · PID ${p.pid}${p.model ? ` · ${p.model}` : ''}`}>
                      {shown.slice(0, 8)}
                    </td>
                    <td title={p.project_path}>{basename(p.project_path)}</td>
                    <td title={p.task}>{truncate(p.task, 60)}</td>
                    <td className="nowrap">{formatIso(p.started_at)}</td>
                    <td>
                      <div className="row end">
                        <a className="small" href={runHash(p)}>
                          Open
                        </a>
                        {((p.engine ?? 'claude') === 'claude' || p.cli_session_id) && (
                          <button
                            className="small"
                            onClick={() =>
                              openSessionWindow(shown, p.project_path, undefined, undefined, (p.engine ?? 'claude') as 'claude' | 'codex' | 'gemini').catch((e) =>
                                toast.error(e, 'Opening the window'),
                              )
                            }
                          >
                            Window
                          </button>
                        )}
                        <button className="small" onClick={() => showOutput(p)}>
                          Output
                        </button>
                        <button className="small danger" onClick={() => cancel(p)} disabled={busy}>
                          Cancel
                        </button>
                      </div>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </section>
      <SessionWindows />
      <MonitoredSessions />
      {output && (
        <Modal title={`Output of ${output.sid.slice(0, 8)}`} onClose={() => setOutput(null)} wide>
          <pre className="mono small" style={{ maxHeight: '60vh', overflow: 'auto', whiteSpace: 'pre-wrap' }}>
            {output.text || '(no output yet)'}
          </pre>
        </Modal>
      )}
    </div>
  );
}

const WINDOW_PREFIX = 'session-window-';

/** The open session windows, with focus and close. */
function SessionWindows() {
  const list = useCommand<string[]>('list_session_windows');
  const [busy, run] = useBusy();
  const toast = useToast();

  useEffect(() => {
    const reload = () => list.reload();
    const u1 = listenRelay(SESSION_WINDOW_OPENED, reload);
    const u2 = listenRelay(SESSION_RUN_FINISHED, reload);
    window.addEventListener('focus', reload);
    return () => {
      u1();
      u2();
      window.removeEventListener('focus', reload);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const focus = (label: string) => run(() => invoke('focus_session_window', { windowLabel: label }), 'Focusing the window');
  const close = (label: string) =>
    run(async () => {
      await invoke('close_session_window', { windowLabel: label });
      list.setData((list.data ?? []).filter((l) => l !== label));
      toast.info('Session window closed');
    }, 'Closing the window');

  const labels = [...(list.data ?? [])].sort();
  return (
    <section className="card tight" aria-label="Session windows">
      <div className="row card-head">
        <b>Session windows</b>
        <span className="muted small">{labels.length}</span>
        <span className="grow" />
        {busy && <Spinner />}
        <button className="small" onClick={list.reload}>
          Reload
        </button>
      </div>
      <ErrorNote error={list.error} what="Listing session windows" />
      {list.data && labels.length === 0 && <Empty>No session window is open. Use “Window” on a session to open one.</Empty>}
      {labels.length > 0 && (
        <table className="grid" data-testid="window-list">
          <tbody>
            {labels.map((label) => {
              const tab = label.startsWith(WINDOW_PREFIX) ? label.slice(WINDOW_PREFIX.length) : label;
              return (
                <tr key={label} data-window-label={label}>
                  <td className="mono" title={label}>
                    {tab ? `Session ${tab.slice(0, 8)}` : '(no tab id)'}
                  </td>
                  <td className="mono muted small ellipsis">{label}</td>
                  <td>
                    <div className="row end">
                      <button className="small" onClick={() => focus(label)} disabled={busy}>
                        Focus
                      </button>
                      <button className="small danger" onClick={() => close(label)} disabled={busy}>
                        Close
                      </button>
                    </div>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </section>
  );
}

export function contextStatusText(s: SessionContext['status']): string {
  return typeof s === 'string' ? s : `Compaction failed: ${s.CompactionFailed}`;
}

/** What the context monitor knows about the sessions it watches. */
function MonitoredSessions() {
  const list = useCommand<SessionContext[]>('get_all_monitored_sessions');
  useEffect(() => {
    const u = listen('claude-complete', () => list.reload());
    return u;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const rows = [...(list.data ?? [])].sort((a, b) => b.current_tokens - a.current_tokens);
  return (
    <section className="card tight" aria-label="Context monitor">
      <div className="row card-head">
        <b>Context monitor</b>
        <span className="muted small">Token counts of the sessions watched for automatic compaction</span>
        <span className="grow" />
        <button className="small" onClick={list.reload}>
          Reload
        </button>
      </div>
      <ErrorNote error={list.error} what="Reading the context monitor" />
      {list.data && rows.length === 0 && <Empty>No session is watched yet; runs started here are added.</Empty>}
      {rows.length > 0 && (
        <table className="grid" data-testid="monitored-list">
          <thead>
            <tr>
              <th>Session</th>
              <th>Project</th>
              <th>Model</th>
              <th className="num">Tokens</th>
              <th className="num">Messages</th>
              <th className="num">Compactions</th>
              <th>Last compaction</th>
              <th>Status</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((c) => (
              <tr key={c.session_id} data-session-id={c.session_id}>
                <td className="mono">
                  <a href={sessionHash(c.project_path, c.session_id)}>{c.session_id.slice(0, 8)}</a>
                </td>
                <td title={c.project_path}>{basename(c.project_path)}</td>
                <td className="mono">{c.model}</td>
                <td className="num mono">{c.current_tokens.toLocaleString()}</td>
                <td className="num mono">{c.message_count}</td>
                <td className="num mono">{c.compaction_count}</td>
                <td className="nowrap">{c.last_compaction ? formatEpoch(c.last_compaction) : '—'}</td>
                <td>
                  <span className={`badge ${typeof c.status === 'string' ? (c.status === 'Compacting' ? 'warn' : '') : 'danger'}`}>{contextStatusText(c.status)}</span>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
