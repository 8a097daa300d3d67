import { invoke } from './ipc';
import type { WindowCreationResult } from './types';
import { projectIdOf } from './conversation';

/**
 * Opens (or focuses) the session window of one session. `projectId` names the folder of the
 * session's files when it is not the one today's CLI names after the path (an older naming).
 */
export function openSessionWindow(sessionId: string, projectPath: string, title?: string, projectId?: string): Promise<WindowCreationResult> {
  const params: Record<string, unknown> = {
    tab_id: sessionId,
    session_id: sessionId,
    project_path: projectPath,
    title: title ?? `Session ${sessionId.slice(0, 8)}`,
    engine: 'claude',
  };
  if (projectId && projectId !== projectIdOf(projectPath)) params.project_id = projectId;
  return invoke<WindowCreationResult>('create_session_window', { params });
}
