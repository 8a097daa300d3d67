import { useEffect, useState } from 'react';
import { invoke, listen } from '../lib/ipc';
import type { ProcessInfo, SessionContext } from '../lib/types';
import { SESSION_RUN_FINISHED, SESSION_WINDOW_OPENED, listenRelay } from '../lib/relay';
import { basename, formatEpoch, formatIso, truncate } from '../lib/format';
import { openSessionWindow } from '../lib/windows';
import { Empty, ErrorNote, Modal, PageHeader, Spinner, useBusy, useCommand, useToast } from '../components/ui';
import { sessionHash } from './Projects';

export function RunningView() {
  const list = useCommand<ProcessInfo[]>('list_running_claude_sessions');
  const [busy, run] = useBusy();
  const [output, setOutput] = useState<{ sid: string; text: string } | null>(null);
  const toast = useToast();

  useEffect(() => {
    const u1 = listen('claude-session-state', () => list.reload());
    const u2 = listen('claude-complete', () => list.reload());
    return () => {
      u1();
      u2();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const cancel = (sid: string) =>
    run(async () => {
      await invoke('cancel_claude_execution', { sessionId: sid });
      toast.info('Cancel requested');
      list.reload();
    }, 'Cancelling');

  const showOutput = (sid: string) =>
    run(async () => setOutput({ sid, text: await invoke<string>('get_claude_session_output', { sessionId: sid }) }), 'Reading the output');

  const rows = list.data ?? [];
  return (
    <div className="page">
      <PageHeader title="Running sessions" sub="Claude Code runs in progress. The list follows start and stop events.">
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
                <th>Session</th>
                <th>Project</th>
                <th>Prompt</th>
                <th>Model</th>
                <th>Started</th>
                <th className="num">PID</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {rows.map((p) => {
                const sid = p.process_type?.ClaudeSession?.session_id ?? '';
                return (
                  <tr key={p.run_id} data-session-id={sid}>
                    <td className="mono">{sid.slice(0, 8)}</td>
                    <td title={p.project_path}>{basename(p.project_path)}</td>
                    <td title={p.task}>{truncate(p.task, 80)}</td>
                    <td className="mono">{p.model}</td>
                    <td className="nowrap">{formatIso(p.started_at)}</td>
                    <td className="num mono">{p.pid}</td>
                    <td>
                      <div className="row end">
                        <a className="small" href={sessionHash(p.project_path, sid)}>
                          Open
                        </a>
                        <button className="small" onClick={() => openSessionWindow(sid, p.project_path).catch((e) => toast.error(e, 'Opening the window'))}>
                          Window
                        </button>
                        <button className="small" onClick={() => showOutput(sid)}>
                          Output
                        </button>
                        <button className="small danger" onClick={() => cancel(sid)} disabled={busy}>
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
