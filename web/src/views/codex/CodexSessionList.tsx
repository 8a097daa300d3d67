import { useMemo } from 'react';
import { invoke } from '../../lib/ipc';
import type { CodexSession } from '../../lib/codex';
import { formatEpoch, truncate } from '../../lib/format';
import { Empty, TableScroll, useBusy, useConfirm, useToast } from '../../components/ui';
import { EngineSessionsCard, useEngineSessions } from '../../components/EngineSessions';
import { codexSessionHash } from './CodexSession';
import { openSessionWindow } from '../../lib/windows';

/** The Codex sessions of one project folder, beside its Claude sessions. */
export function CodexSessionList({ projectPath }: { projectPath: string }) {
  const sessions = useEngineSessions<CodexSession>('codex', 'list_codex_sessions');
  const [busy, run] = useBusy();
  const toast = useToast();
  const confirm = useConfirm();
  const mine = useMemo(() => (sessions.data ?? []).filter((s) => s.projectPath === projectPath), [sessions.data, projectPath]);

  const remove = async (s: CodexSession) => {
    const ok = await confirm({ title: 'Delete Codex session', body: 'The session file is deleted. This cannot be undone.', confirm: 'Delete', danger: true });
    if (!ok) return;
    await run(async () => {
      toast.success(await invoke<string>('delete_codex_session', { sessionId: s.id }));
      sessions.reload();
    }, 'Deleting the Codex session');
  };

  return (
    <EngineSessionsCard engine="Codex" count={mine.length} busy={busy} newHash={codexSessionHash(projectPath)} onReload={sessions.reload} error={sessions.error}>
      {sessions.data && mine.length === 0 && <Empty>No Codex sessions in this folder.</Empty>}
      {mine.length > 0 && (
        <TableScroll>
          <table className="grid" data-testid="codex-session-list">
            <thead>
              <tr>
                <th>Engine</th>
                <th>First message</th>
                <th>Model</th>
                <th>Updated</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {mine.map((s) => (
                <tr key={s.id} data-session-id={s.id}>
                  <td>
                    <span className="badge">Codex</span>
                  </td>
                  <td>
                    <a href={codexSessionHash(projectPath, s.id)} className="session-link" style={{ display: 'block', minWidth: 160, overflowWrap: 'anywhere' }}>
                      {truncate(s.firstMessage ?? '(no message)', 120)}
                    </a>
                    <div className="mono muted small" style={{ overflowWrap: 'anywhere' }}>
                      {s.id}
                    </div>
                  </td>
                  <td className="mono small nowrap">{s.model ?? '—'}</td>
                  <td className="small">{formatEpoch(s.updatedAt)}</td>
                  <td>
                    <div className="row end" style={{ flexWrap: 'wrap' }}>
                      <button className="small" onClick={() => openSessionWindow(s.id, projectPath, `Codex ${s.id.slice(0, 8)}`, undefined, 'codex').catch((e) => toast.error(e, 'Opening the window'))}>
                        Window
                      </button>
                      <button className="small danger" onClick={() => remove(s)} disabled={busy}>
                        Delete
                      </button>
                    </div>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </TableScroll>
      )}
    </EngineSessionsCard>
  );
}
