import { useEffect, useState } from 'react';
import { SESSION_RUN_FINISHED, SESSION_WINDOW_OPENED, SETTINGS_CHANGED, listenRelay, tellMain } from '../lib/relay';
import { useToast } from '../components/ui';
import { invoke, setWindowTitle, type WindowParams } from '../lib/ipc';
import { basename } from '../lib/format';
import { SessionView } from './SessionView';
import { CodexSessionView } from './codex/CodexSession';
import { GeminiSessionView } from './GeminiSessionView';

/** The page of a session window: one session, full size, no navigation. */
export function SessionWindow({ params }: { params: WindowParams }) {
  // The session shown is fixed at opening; a new session's id only updates the title.
  const [sessionId, setSessionId] = useState(params.sessionId);
  const projectPath = params.projectPath ?? '';
  const toast = useToast();
  useEffect(() => tellMain(SESSION_WINDOW_OPENED, { label: params.label }), [params.label]);
  // The main page says when it changed settings that the next run here will use.
  useEffect(
    () =>
      listenRelay(SETTINGS_CHANGED, (m) =>
        toast.info(`Settings changed in the main window${typeof m.what === 'string' ? ` (${m.what})` : ''}; the next run here uses them.`),
      ),
    [toast],
  );
  useEffect(() => {
    setWindowTitle(`${sessionId ? `Session ${sessionId.slice(0, 8)}` : 'New session'} · ${basename(projectPath) || 'Varnel'} — Varnel`);
  }, [sessionId, projectPath]);
  // A session window has no title bar (nor its close button) of its own.
  const closeWindow = () => invoke('close_session_window', { windowLabel: params.label }).catch((e) => toast.error(e, 'Closing the window'));
  const closeButton = (
    <button className="small" onClick={closeWindow}>
      Close window
    </button>
  );
  if (params.engine && !['claude', 'codex', 'gemini'].includes(params.engine)) {
    return (
      <div className="page">
        <h1>Unsupported session</h1>
        <div className="note note-muted">Sessions of the engine “{params.engine}” cannot be shown in this window.</div>
        {closeButton}
      </div>
    );
  }
  if (!projectPath) {
    return (
      <div className="page">
        <h1>Session window</h1>
        <div className="note note-error">This window was opened without a project folder.</div>
        {closeButton}
      </div>
    );
  }
  if (params.engine === 'codex' || params.engine === 'gemini') {
    const View = params.engine === 'codex' ? CodexSessionView : GeminiSessionView;
    return <View projectPath={projectPath} sessionId={params.sessionId} onSession={setSessionId} onClose={closeWindow} />;
  }
  return (
    <SessionView
      projectPath={projectPath}
      sessionId={params.sessionId}
      sessionProjectId={params.projectId}
      onSession={setSessionId}
      onRunFinished={(sid, success) => tellMain(SESSION_RUN_FINISHED, { label: params.label, sessionId: sid, success })}
      onCloseWindow={closeWindow}
    />
  );
}
