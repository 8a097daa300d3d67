import { useEffect, useState } from 'react';
import { invoke, listen } from '../lib/ipc';
import type { ProcessInfo } from '../lib/types';
import { basename, formatIso, truncate } from '../lib/format';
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
