// The runs of the Claude session page: following a run's events (its own, or one started
// elsewhere), finishing it (prompt checkpoint completed, history reloaded, hooks told), cancelling
// it, and on opening a session loading its history and joining its run if it is going.
import { useCallback, useEffect, useRef, useState, type Dispatch, type SetStateAction } from 'react';
import { invoke, listen, onConnectionChange, type Unlisten } from '../../lib/ipc';
import { projectIdOf } from '../../lib/conversation';
import type { ProcessInfo, PromptRecord, SessionStatePayload } from '../../lib/types';
import { triggerAppHook, type HookChainResult } from '../../components/Compaction';
import { joinRun, type OutputGate } from '../../lib/runs';
import { useToast } from '../../components/ui';
import { findSessionFolder } from '../../lib/projects';
import type { ConversationState } from './useConversation';
import type { ComposerState } from './composer';

export type RunMode = 'resume' | 'continue' | 'new';

export interface RunState {
  sid?: string;
  expect?: string;
  unlisten: Unlisten[];
  promptIndex?: number;
  continued?: boolean;
  cancelled?: boolean;
  prompt?: string;
}

const FILE_TOOLS = new Set(['Write', 'Edit', 'MultiEdit', 'NotebookEdit']);

/** OnFileChange for every file a tool call of an assistant line writes. */
function reportFileChanges(parsed: Record<string, unknown>, sid: string, projectPath: string) {
  if (parsed.type !== 'assistant') return;
  const content = (parsed.message as { content?: unknown } | undefined)?.content;
  if (!Array.isArray(content)) return;
  for (const block of content as { type?: string; name?: string; input?: Record<string, unknown> }[]) {
    if (block?.type !== 'tool_use' || !block.name || !FILE_TOOLS.has(block.name)) continue;
    const file = block.input?.file_path ?? block.input?.notebook_path;
    void triggerAppHook('OnFileChange', sid, projectPath, { tool: block.name, file_path: typeof file === 'string' ? file : null });
  }
}

export function useClaudeRun({
  projectPath,
  initialSid,
  sessionId,
  ownProjectId,
  projectIdFor,
  history,
  setSessionId,
  setMode,
  setComposer,
  setPromptsTick,
  setFoundProjectId,
  showHookChain,
  onSession,
  onRunFinished,
}: {
  projectPath: string;
  initialSid?: string;
  sessionId?: string;
  ownProjectId?: string;
  projectIdFor: (sid?: string) => string;
  history: ConversationState;
  setSessionId: (sid: string) => void;
  setMode: (mode: RunMode) => void;
  setComposer: Dispatch<SetStateAction<ComposerState>>;
  setPromptsTick: Dispatch<SetStateAction<number>>;
  setFoundProjectId: (projectId: string) => void;
  /** Stable: shows the project's hook chain of a run's moment. */
  showHookChain: (c: HookChainResult | null) => void;
  onSession?: (sessionId: string) => void;
  onRunFinished?: (sessionId: string, success: boolean) => void;
}) {
  const toast = useToast();
  const { builder, publish, loadHistory, clear } = history;
  const [running, setRunning] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const runRef = useRef<RunState | null>(null);

  const stopListening = () => {
    runRef.current?.unlisten.forEach((u) => u());
  };

  const finishRun = useCallback(
    async (success: boolean, note?: string) => {
      const run = runRef.current;
      if (!run) return;
      stopListening();
      runRef.current = null;
      setRunning(false);
      setCancelling(false);
      if (run.cancelled) builder.current.addNote('Run cancelled.', 'system');
      // A failure already shown (an API error, say) is not announced again in general words.
      else if (note && (success || !builder.current.endsWithError())) builder.current.addNote(note, success ? 'system' : 'error');
      // A run that failed before Claude took the prompt gives the prompt back for another try.
      if (!success && !run.cancelled && !run.sid && run.prompt) {
        const text = run.prompt;
        setComposer((c) => (c.prompt.trim() ? c : { ...c, prompt: text }));
      }
      publish();
      const sid = run.sid;
      if (run.promptIndex !== undefined && (sid ?? run.expect)) {
        invoke('mark_prompt_completed', { sessionId: sid ?? run.expect, projectId: projectIdFor(sid ?? run.expect), projectPath, promptIndex: run.promptIndex }).catch(() => {});
      } else if (run.continued && sid) {
        // The CLI chose the session, so the prompt's number is known only now: its checkpoint is
        // the last prompt's record that is still waiting for its commit after the run.
        const list = await invoke<PromptRecord[]>('get_unified_prompt_list', { sessionId: sid, projectId: projectIdFor(sid) }).catch((): PromptRecord[] => []);
        const last = list[list.length - 1];
        if (last && last.source === 'project' && last.gitCommitBefore !== 'NONE' && last.gitCommitAfter == null) {
          invoke('mark_prompt_completed', { sessionId: sid, projectId: projectIdFor(sid), projectPath, promptIndex: last.index }).catch(() => {});
        }
      }
      if (sid) {
        if (success && !run.cancelled) await loadHistory(sid, true);
        setPromptsTick((t) => t + 1);
        onSession?.(sid);
        if (!run.cancelled) onRunFinished?.(sid, success);
        // The project's own hook chain for a finished run, shown when it has hooks.
        if (!run.cancelled) void triggerAppHook('OnSessionEnd', sid, projectPath, { success }).then(showHookChain);
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [loadHistory, projectIdFor, projectPath, publish, onSession, onRunFinished],
  );

  /** Follows a run's events. With a known session id only its lines count; otherwise the first init line claims one. */
  const attach = useCallback(
    (knownSid?: string, alreadyStarted = false, gate: OutputGate = (cb) => cb) => {
      const run: { sid?: string; expect?: string; unlisten: Unlisten[] } = { expect: knownSid, unlisten: [] };
      runRef.current = run;
      // The page that started the run reports its moments to the project's hooks (a page that
      // only follows a run started elsewhere leaves that to the starting one).
      const ownRun = !alreadyStarted;
      const claim = (sid: string) => {
        run.sid = sid;
        setSessionId(sid);
        setMode('resume');
        if (ownRun) void triggerAppHook('OnSessionStart', sid, projectPath, { resumed: knownSid === sid }).then(showHookChain);
        run.unlisten.push(
          listen<boolean>(`claude-complete:${sid}`, (ok) => finishRun(ok === true, ok === true ? undefined : 'The run ended with an error.')),
          listen<string>(`claude-error:${sid}`, (line) => {
            builder.current.addError(String(line));
            publish();
          }),
        );
        onSession?.(sid);
      };
      run.unlisten.push(
        listen<string>('claude-output', gate((raw: string) => {
          const line = String(raw);
          let parsed: Record<string, unknown> | null = null;
          try {
            parsed = JSON.parse(line);
          } catch {
            parsed = null;
          }
          const lineSid = parsed && typeof parsed.session_id === 'string' ? parsed.session_id : undefined;
          if (!run.sid) {
            if (parsed && parsed.type === 'system' && parsed.subtype === 'init' && lineSid) claim(lineSid);
            // The text and JSON output formats print no init line: their plain text, or their one
            // result line, is this run's answer all the same.
            else if (!(run.expect && lineSid === run.expect) && parsed !== null && parsed.type !== 'result') return;
          } else if (lineSid && lineSid !== run.sid) {
            return;
          }
          if (ownRun && run.sid && parsed) reportFileChanges(parsed, run.sid, projectPath);
          builder.current.add(parsed ?? line);
          publish();
        })),
        listen<string>('claude-error', (line) => {
          if (run.sid) return; // the session's own channel carries it then
          builder.current.addError(String(line));
          publish();
        }),
        listen<boolean>('claude-complete', (ok) => {
          if (run.sid) return;
          finishRun(ok === true, ok === true ? undefined : 'The run ended before it started a session.');
        }),
        listen<SessionStatePayload>('claude-session-state', (st) => {
          if (st?.status === 'stopped' && run.sid && st.session_id === run.sid) {
            finishRun(st.success === true, st.success === true ? undefined : st.error ? `The run failed: ${st.error}` : 'The run ended with an error.');
          }
        }),
      );
      if (knownSid && alreadyStarted) claim(knownSid);
      setRunning(true);
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [finishRun, onSession, projectPath, publish],
  );

  // On opening a session: load its history and, if it is running right now, follow it.
  useEffect(() => {
    clear();
    if (!initialSid) return;
    let live = true;
    (async () => {
      const canLookUp = !ownProjectId;
      if (!(await loadHistory(initialSid, canLookUp)) && canLookUp) {
        const folder = await findSessionFolder(projectPath, initialSid);
        if (!live) return;
        // A new folder loads the history again (this effect runs anew); otherwise show the failure.
        if (folder && folder !== projectIdOf(projectPath)) return setFoundProjectId(folder);
        await loadHistory(initialSid, false);
      }
      if (!live) return;
      let run: unknown = null;
      const going = await joinRun(
        'claude',
        initialSid,
        (_eventId, gate) => {
          if (!live || runRef.current) return;
          attach(initialSid, true, gate);
          run = runRef.current;
        },
        (found) => {
          if (!run || runRef.current !== run) return;
          for (const l of found.output.split('\n')) if (l.trim()) builder.current.add(l);
          publish();
        },
      );
      // The run ended before it could be followed: the history shows it.
      if (!going && run && runRef.current === run) {
        stopListening();
        runRef.current = null;
        setRunning(false);
      }
    })();
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [initialSid, projectIdFor]);

  useEffect(() => () => stopListening(), []);

  // A run of this session started elsewhere (another window) is followed here too.
  useEffect(
    () =>
      listen<SessionStatePayload>('claude-session-state', (st) => {
        if (st?.status === 'started' && sessionId && st.session_id === sessionId && !runRef.current) attach(sessionId, true);
      }),
    [sessionId, attach],
  );

  // Events sent while the connection was down are lost: when it comes back, ask whether the run is still going.
  useEffect(() => {
    let wasUp = true;
    return onConnectionChange((up) => {
      const run = runRef.current;
      if (up && !wasUp && run?.sid) {
        const sid = run.sid;
        invoke<ProcessInfo[]>('list_running_claude_sessions')
          .then((list) => {
            if (runRef.current === run && !list.some((p) => p.process_type?.ClaudeSession?.session_id === sid)) {
              finishRun(true, 'The connection was interrupted; showing the saved session.');
            }
          })
          .catch(() => {});
      }
      wasUp = up;
    });
  }, [finishRun]);

  /** Asks the backend to stop the current run; finishes it here should its events be missed. */
  const cancel = async () => {
    const run = runRef.current;
    if (!run) return;
    run.cancelled = true;
    setCancelling(true);
    try {
      const sid = run.sid ?? run.expect;
      await invoke('cancel_claude_execution', sid ? { sessionId: sid } : {});
    } catch (e) {
      toast.error(e, 'Cancelling');
      setCancelling(false);
      return;
    }
    // The cancel command emits its events; finish anyway should they have been missed.
    setTimeout(() => {
      if (runRef.current === run) finishRun(false, 'Run cancelled.');
    }, 1500);
  };

  return { runRef, running, setRunning, cancelling, stopListening, attach, cancel };
}
