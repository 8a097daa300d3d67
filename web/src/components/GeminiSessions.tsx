import { useState } from 'react';
import { invoke } from '../lib/ipc';
import { formatIso, truncate } from '../lib/format';
import { ErrorNote, rowAction, useBusy, useCommand, useConfirm, useToast } from './ui';
import { EngineSessionsCard, useEngineSessions } from './EngineSessions';
import { openSessionWindow } from '../lib/windows';
import { geminiSessionHash, type GeminiSessionInfo, type GeminiSessionLog } from '../lib/gemini';

/** The Gemini sessions of a project folder, beside its Claude sessions. */
export function GeminiSessions({ projectPath }: { projectPath: string }) {
  const sessions = useEngineSessions<GeminiSessionInfo>('gemini', 'list_gemini_sessions', { projectPath });
  const [showLogs, setShowLogs] = useState(false);
  const [busy, run] = useBusy();
  const toast = useToast();
  const confirm = useConfirm();

  const remove = async (s: GeminiSessionInfo) => {
    const ok = await confirm({
      title: 'Delete Gemini session',
      body: 'The Gemini chat file of this session is deleted. This cannot be undone.',
      confirm: 'Delete',
      danger: true,
    });
    if (!ok) return;
    await run(async () => {
      await invoke('delete_gemini_session', { projectPath, sessionId: s.sessionId });
      toast.success('Gemini session deleted');
      sessions.reload();
    }, 'Deleting the Gemini session');
  };

  const list = sessions.data ?? [];
  return (
    <EngineSessionsCard
      engine="Gemini"
      count={list.length}
      busy={busy}
      newHash={geminiSessionHash(projectPath)}
      actions={
        <button className={`small ${showLogs ? 'primary' : ''}`} onClick={() => setShowLogs((s) => !s)}>
          Logs
        </button>
      }
      onReload={sessions.reload}
      error={sessions.error}
    >
      {sessions.data && list.length === 0 && <div className="muted small" style={{ padding: 10 }}>No Gemini sessions in this folder.</div>}
      <ul className="list" aria-label="Gemini sessions">
        {list.map((s) => (
          <li key={`${s.fileName}-${s.sessionId}`} className="list-item" {...rowAction(() => (location.hash = geminiSessionHash(projectPath, s.sessionId)))}>
            <span className="badge accent" title="Engine">
              Gemini
            </span>
            <div className="grow" style={{ minWidth: 0 }}>
              <div className="ellipsis">{s.firstMessage ? truncate(s.firstMessage, 120) : <span className="muted">(no prompt)</span>}</div>
              <div className="meta mono small muted ellipsis">
                {s.sessionId.slice(0, 8)} · {formatIso(s.startTime)}
              </div>
            </div>
            <button
              className="small"
              onClick={(e) => {
                e.stopPropagation();
                openSessionWindow(s.sessionId, projectPath, `Gemini ${s.sessionId.slice(0, 8)}`, undefined, 'gemini').catch((err) => toast.error(err, 'Opening the window'));
              }}
            >
              Window
            </button>
            <button
              className="small danger"
              disabled={busy}
              onClick={(e) => {
                e.stopPropagation();
                remove(s);
              }}
            >
              Delete
            </button>
          </li>
        ))}
      </ul>
      {showLogs && <GeminiLogs projectPath={projectPath} />}
    </EngineSessionsCard>
  );
}

function GeminiLogs({ projectPath }: { projectPath: string }) {
  const logs = useCommand<GeminiSessionLog[]>('get_gemini_session_logs', { projectPath });
  return (
    <div style={{ padding: 10, borderTop: '1px solid var(--border)' }} data-testid="gemini-logs">
      <ErrorNote error={logs.error} what="Reading the Gemini logs" />
      {logs.data && logs.data.length === 0 && <div className="muted small">The Gemini CLI has written no log entries for this folder.</div>}
      {logs.data && logs.data.length > 0 && (
        <table className="grid">
          <thead>
            <tr>
              <th>Time</th>
              <th>Session</th>
              <th>Type</th>
              <th>Message</th>
            </tr>
          </thead>
          <tbody>
            {logs.data.map((l) => (
              <tr key={`${l.sessionId}-${l.messageId}`}>
                <td className="small">{formatIso(l.timestamp)}</td>
                <td className="mono small">{l.sessionId.slice(0, 8)}</td>
                <td>{l.type}</td>
                <td title={l.message}>{truncate(l.message, 120)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}
