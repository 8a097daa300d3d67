import { invoke } from './ipc';
import type { WindowCreationResult } from './types';

/** Opens (or focuses) the session window of one session. */
export function openSessionWindow(sessionId: string, projectPath: string, title?: string): Promise<WindowCreationResult> {
  return invoke<WindowCreationResult>('create_session_window', {
    params: {
      tab_id: sessionId,
      session_id: sessionId,
      project_path: projectPath,
      title: title ?? `Session ${sessionId.slice(0, 8)}`,
      engine: 'claude',
    },
  });
}
