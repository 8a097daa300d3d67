// Pieces of the prompt box that show what the next run will do: whether prompts leave git checkpoint
// commits (with the switch), which model the active provider sets, and why a run cannot start.
import { useEffect, useState } from 'react';
import { errorText, invoke } from '../lib/ipc';
import type { ClaudeExecutionConfig, CurrentProviderConfig } from '../lib/types';
import { useToast } from './ui';

export const CHECKPOINT_HELP =
  'Before and after each prompt, every change in the project folder is committed to its current git branch, ' +
  'under your git name, so that code can be rewound to a prompt. Edits made meanwhile by you or other programs ' +
  'are committed too. Turn this off to leave the repository alone (rewinding code is then not possible).';

/** The checkpoint switch of the execution settings, right in the prompt box. */
export function CheckpointSwitch({ disabled }: { disabled?: boolean }) {
  const [on, setOn] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  const toast = useToast();
  useEffect(() => {
    let live = true;
    invoke<ClaudeExecutionConfig>('get_claude_execution_config')
      .then((c) => live && setOn(!c.disable_rewind_git_operations))
      .catch(() => live && setOn(null));
    return () => {
      live = false;
    };
  }, []);
  if (on === null) return null;
  const toggle = async (next: boolean) => {
    setBusy(true);
    setOn(next);
    try {
      // Only this one member changes; everything else is stored as it is now.
      const cfg = await invoke<ClaudeExecutionConfig>('get_claude_execution_config');
      await invoke('update_claude_execution_config', { config: { ...cfg, disable_rewind_git_operations: !next } });
    } catch (e) {
      setOn(!next);
      toast.error(e, 'Changing the checkpoint setting');
    } finally {
      setBusy(false);
    }
  };
  return (
    <label className="check nowrap" title={CHECKPOINT_HELP} data-testid="checkpoint-switch">
      <input type="checkbox" checked={on} disabled={disabled || busy} onChange={(e) => toggle(e.target.checked)} aria-describedby="checkpoint-help" />
      Checkpoint commits
      <span id="checkpoint-help" hidden>
        {CHECKPOINT_HELP}
      </span>
    </label>
  );
}

/** The model that the active provider puts into Claude's settings (null: none); undefined while read. */
export function useProviderModel(): string | null | undefined {
  const [model, setModel] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    invoke<CurrentProviderConfig>('get_current_provider_config')
      .then((c) => live && setModel(c?.anthropic_model?.trim() || null))
      .catch(() => live && setModel(null));
    return () => {
      live = false;
    };
  }, []);
  return model;
}

/** Whether a failure to start a run points at the Claude CLI itself (missing, not runnable). */
export function isCliProblem(err: unknown): boolean {
  return /Claude CLI|spawn Claude|claude.*not found|Command not found/i.test(errorText(err));
}
