import { invoke } from './ipc';
import type { WindowCreationResult } from './types';
import { projectIdOf } from './conversation';

/**
 * The tab id of a session's window. The backend puts the tab id into the window's address as it
 * is, and the page reads it back from there, so it may hold only characters an address carries
 * unchanged: other bytes (and "~") become "~" and two hex digits. Plain ids stay as they are.
 */
export function sessionTabId(sessionId: string): string {
  let out = '';
  for (const b of new TextEncoder().encode(sessionId)) {
    const c = String.fromCharCode(b);
    out += /[A-Za-z0-9._-]/.test(c) ? c : `~${b.toString(16).toUpperCase().padStart(2, '0')}`;
  }
  return out;
}

/**
 * Opens (or focuses) the session window of one session of one engine. `projectId` names the folder of the
 * session's files when it is not the one today's CLI names after the path (an older naming).
 */
export function openSessionWindow(
  sessionId: string,
  projectPath: string,
  title?: string,
  projectId?: string,
  engine: 'claude' | 'codex' | 'gemini' = 'claude',
): Promise<WindowCreationResult> {
  const params: Record<string, unknown> = {
    tab_id: sessionTabId(sessionId),
    // Inserted into the address as it is: encoded here so that "&", "#" or "+" in an id cannot
    // change which session the window shows.
    session_id: encodeURIComponent(sessionId),
    project_path: projectPath,
    title: title ?? `Session ${sessionId.slice(0, 8)}`,
    engine,
  };
  if (projectId && projectId !== projectIdOf(projectPath)) params.project_id = projectId;
  return invoke<WindowCreationResult>('create_session_window', { params });
}
