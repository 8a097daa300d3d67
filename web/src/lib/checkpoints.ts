// Prompt checkpoints of Codex and Gemini sessions, as the session views use them: a record before
// each prompt and a commit after it, and the prompt list with its rewind for the Prompts panel.
import { invoke } from './ipc';
import type { PromptRecord, RewindCapabilities, RewindMode } from './types';

export type CheckpointEngine = 'codex' | 'gemini';

/** What the Prompts panel needs of an engine. */
export interface CheckpointApi {
  list: () => Promise<PromptRecord[]>;
  capabilities: (promptIndex: number) => Promise<RewindCapabilities>;
  revert: (promptIndex: number, mode: RewindMode) => Promise<string>;
}

export function checkpointApi(engine: CheckpointEngine, sessionId: string, projectPath: string): CheckpointApi {
  // Codex finds a session by its id alone; Gemini looks in the project's chats.
  const where = engine === 'codex' ? { sessionId } : { sessionId, projectPath };
  return {
    list: () => invoke<PromptRecord[]>(`get_${engine}_prompt_list`, where),
    capabilities: (promptIndex) => invoke<RewindCapabilities>(`check_${engine}_rewind_capabilities`, { ...where, promptIndex }),
    revert: (promptIndex, mode) => invoke<string>(`revert_${engine}_to_prompt`, { sessionId, projectPath, promptIndex, mode }),
  };
}

/**
 * The checkpoint of one prompt: recorded before its run when the session is known, or as soon as
 * the run names a new session; completed (the run's changes committed) when the run has ended.
 */
export class PromptCheckpoint {
  private index: Promise<number | null> | null = null;
  constructor(
    private readonly engine: CheckpointEngine,
    private readonly projectPath: string,
    private readonly text: string,
    private readonly onError: (e: unknown) => void = () => {},
  ) {}

  sent(sessionId: string): Promise<number | null> {
    if (!this.index)
      this.index = invoke<number>(`record_${this.engine}_prompt_sent`, {
        sessionId,
        projectPath: this.projectPath,
        promptText: this.text,
      }).catch((e) => {
        this.onError(e);
        return null;
      });
    return this.index;
  }

  async completed(sessionId: string | undefined): Promise<void> {
    if (!this.index || !sessionId) return;
    const promptIndex = await this.index;
    if (promptIndex === null) return;
    await invoke(`record_${this.engine}_prompt_completed`, { sessionId, projectPath: this.projectPath, promptIndex }).catch(this.onError);
  }
}
