import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { invoke, isMissingCommand, listen, onConnectionChange, type Unlisten } from '../lib/ipc';
import { ConversationBuilder, projectIdOf, type Conversation } from '../lib/conversation';
import type { ProcessInfo, PromptRecord, RewindCapabilities, RewindMode, SessionStatePayload } from '../lib/types';
import { ConversationView } from '../components/ConversationView';
import { EmptyConversation, SessionHeading, WorkingNote } from '../components/SessionParts';
import type { CheckpointApi } from '../lib/checkpoints';
import { ConvertSessionButton } from '../components/ConvertSession';
import { ContextMeter, HookChainBadge, triggerAppHook, type HookChainResult } from '../components/Compaction';
import { PromptTranslate } from '../components/Translate';
import { useSessionInView } from '../components/SessionInView';
import { joinRun, type OutputGate } from '../lib/runs';
import { AddCodeContext } from '../components/CodeContext';
import { FilesPanel } from '../components/Files';
import { GitInitOffer, formatDiffStats } from '../components/Git';
import { CopyButton, describeError, ErrorNote, Modal, Spinner, useBusy, useConfirm, useToast } from '../components/ui';
import { formatEpoch, truncate } from '../lib/format';
import { readClipboardText, saveClipboardImage } from '../lib/clipboard';
import { CheckpointSwitch, isCliProblem, useProviderModel } from '../components/RunSettings';
import { useCheckpointConsent } from '../components/CheckpointConsent';
import { claudeCommand, findSessionFolder, folderMissing } from '../lib/projects';
import type { GitDiffStats } from '../lib/types';
import { inEnglish } from '../lib/english';
import type { CommandName } from '../lib/commands';

export const MODELS: [string, string][] = [
  ['sonnet', 'Sonnet'],
  ['opus', 'Opus'],
  ['sonnet1m', 'Sonnet (1M context)'],
  ['haiku', 'Haiku'],
];

type RunMode = 'resume' | 'continue' | 'new';

interface Props {
  projectPath: string;
  sessionId?: string;
  /**
   * The folder (project id) the opened session's files are in, when it is not the folder today's
   * CLI names after `projectPath` (a session written under an older folder naming).
   */
  sessionProjectId?: string;
  /** Called when a run reveals the session id (a new session) or finishes. */
  onSession?: (sessionId: string) => void;
  onOpenWindow?: (sessionId: string) => void;
  onClose?: () => void;
  /** Shown in a session window, which has no title bar of its own: closes that window. */
  onCloseWindow?: () => void;
  /** Called when a run of this view ends (not for a cancelled one). */
  onRunFinished?: (sessionId: string, success: boolean) => void;
}

interface ComposerState {
  prompt: string;
  model: string;
  /** The user typed or picked the model; otherwise the active provider's model takes its place. */
  modelChosen?: boolean;
  planMode: boolean;
  thinking: string;
}

const draftKey = (projectPath: string, sessionId?: string) => `varnel.draft:${projectPath}:${sessionId ?? 'new'}`;

function loadDraft(key: string): ComposerState {
  try {
    const v = JSON.parse(sessionStorage.getItem(key) ?? '');
    if (v && typeof v.prompt === 'string') return v;
  } catch {
    /* no draft */
  }
  return { prompt: '', model: localStorage.getItem('varnel.model') ?? 'sonnet', planMode: false, thinking: '' };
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

export function SessionView({ projectPath, sessionId: initialSid, sessionProjectId, onSession, onOpenWindow, onClose, onCloseWindow, onRunFinished }: Props) {
  // The opened session keeps its own folder; a session a run starts here is in today's folder.
  // Opened without its folder (from the running list, say), a session that is not in today's
  // folder is looked up among its project's sessions.
  const [foundProjectId, setFoundProjectId] = useState<string | undefined>(undefined);
  const ownProjectId = sessionProjectId ?? foundProjectId;
  const projectIdFor = useCallback(
    (sid?: string) => (ownProjectId && sid !== undefined && sid === initialSid ? ownProjectId : projectIdOf(projectPath)),
    [ownProjectId, initialSid, projectPath],
  );
  const toast = useToast();
  const [sessionId, setSessionId] = useState<string | undefined>(initialSid);
  const projectId = projectIdFor(sessionId);
  const [conv, setConv] = useState<Conversation>({ messages: [], toolResults: new Map() });
  const [historyError, setHistoryError] = useState<unknown>(undefined);
  const [loadingHistory, setLoadingHistory] = useState(false);
  const [running, setRunning] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const [mode, setMode] = useState<RunMode>(initialSid ? 'resume' : 'new');
  const [composer, setComposer] = useState<ComposerState>(() => loadDraft(draftKey(projectPath, initialSid)));
  const [panel, setPanel] = useState<'none' | 'prompts' | 'files'>('none');
  const showPrompts = panel === 'prompts';
  const [hookChain, setHookChain] = useState<HookChainResult | null>(null);
  const showHookChain = (c: HookChainResult | null) => {
    if (c && c.total_hooks > 0) setHookChain(c);
  };
  const [promptsTick, setPromptsTick] = useState(0);
  useSessionInView('claude', projectPath, sessionId, showHookChain);

  const builder = useRef(new ConversationBuilder());
  const runRef = useRef<{
    sid?: string;
    expect?: string;
    unlisten: Unlisten[];
    promptIndex?: number;
    continued?: boolean;
    cancelled?: boolean;
    prompt?: string;
  } | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const textarea = useRef<HTMLTextAreaElement>(null);
  const [missing, setMissing] = useState(false);
  const [cliProblem, setCliProblem] = useState(false);
  const providerModel = useProviderModel();

  useEffect(() => setSessionId(initialSid), [initialSid]);

  // A folder that was deleted cannot host a run: say so before the user sends anything.
  useEffect(() => {
    let live = true;
    if (projectPath) folderMissing(projectPath).then((m) => live && setMissing(m));
    return () => {
      live = false;
    };
  }, [projectPath]);

  // With a provider active, its model is the default of the prompt box.
  useEffect(() => {
    if (providerModel) setComposer((c) => (c.modelChosen || c.model === providerModel ? c : { ...c, model: providerModel }));
  }, [providerModel]);

  // Many lines can arrive between two frames: draw at most once per frame.
  const frame = useRef(0);
  const publish = useCallback(() => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      setConv(builder.current.snapshot());
    });
  }, []);
  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  // Keep the draft so that a failed command or a reload never loses what was typed.
  useEffect(() => {
    sessionStorage.setItem(draftKey(projectPath, sessionId), JSON.stringify(composer));
  }, [composer, projectPath, sessionId]);

  const loadHistory = useCallback(
    async (sid: string, keepOnError: boolean) => {
      setLoadingHistory(true);
      try {
        const lines = await invoke<unknown[]>('load_session_history', { sessionId: sid, projectId: projectIdFor(sid) });
        const b = new ConversationBuilder();
        for (const l of Array.isArray(lines) ? lines : []) b.add(l);
        builder.current = b;
        setHistoryError(undefined);
        publish();
        return true;
      } catch (e) {
        if (!keepOnError) setHistoryError(e);
        return false;
      } finally {
        setLoadingHistory(false);
      }
    },
    [projectIdFor, publish],
  );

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
    [finishRun, onSession, projectPath, publish],
  );

  // On opening a session: load its history and, if it is running right now, follow it.
  useEffect(() => {
    builder.current = new ConversationBuilder();
    setConv({ messages: [], toolResults: new Map() });
    setHistoryError(undefined);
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

  // Follow the bottom while the user has not scrolled up.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [conv]);

  const consent = useCheckpointConsent();
  const send = async () => {
    const text = composer.prompt.trim();
    if (!text || running) return;
    if (!composer.model.trim()) {
      toast.error('Choose a model first.');
      return;
    }
    if (!projectPath) {
      toast.error('Choose a project folder first.');
      return;
    }
    if (await folderMissing(projectPath)) {
      setMissing(true);
      toast.error(`The project folder ${projectPath} does not exist any more, so Claude cannot run in it.`);
      return;
    }
    await consent.ensure(projectPath);
    const thinking = composer.thinking.trim() ? Number(composer.thinking) : undefined;
    if (thinking !== undefined && (!Number.isInteger(thinking) || thinking < 0 || thinking > 4294967295)) {
      toast.error('The thinking-token limit must be a whole number.');
      return;
    }
    const effective: RunMode = mode === 'resume' && !sessionId ? 'new' : mode;
    const args: Record<string, unknown> = { projectPath, prompt: text, model: composer.model.trim(), planMode: composer.planMode };
    if (thinking !== undefined) args.maxThinkingTokens = thinking;
    let cmd: CommandName = 'execute_claude_code';
    if (effective === 'resume') {
      cmd = 'resume_claude_code';
      args.sessionId = sessionId;
    } else if (effective === 'continue') cmd = 'continue_claude_code';

    let promptIndex: number | undefined;
    if (effective === 'resume' && sessionId) {
      promptIndex = await invoke<number>('record_prompt_sent', { sessionId, projectId: projectIdFor(sessionId), projectPath, promptText: text }).catch(() => undefined);
    } else if (effective === 'new') {
      // The backend takes the first prompt's checkpoint before the run and stores it as prompt #0
      // once the run names its session; completing it works as for every later prompt.
      promptIndex = 0;
    }

    builder.current.addNote(text, 'user');
    publish();
    stick.current = true;
    attach(effective === 'resume' ? sessionId : undefined);
    if (runRef.current) {
      runRef.current.promptIndex = promptIndex;
      runRef.current.continued = effective === 'continue';
      runRef.current.prompt = composer.prompt;
    }
    if (composer.modelChosen) localStorage.setItem('varnel.model', composer.model);
    setCliProblem(false);
    try {
      await invoke(cmd, args);
      setComposer((c) => ({ ...c, prompt: '' }));
    } catch (e) {
      stopListening();
      runRef.current = null;
      setRunning(false);
      builder.current.addError(describeError(e, 'Could not start Claude'));
      publish();
      setCliProblem(isCliProblem(e));
      toast.error(e, 'Could not start Claude');
      textarea.current?.focus();
    }
  };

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

  const insertText = (text: string) => {
    const el = textarea.current;
    setComposer((c) => {
      const start = el && document.activeElement === el ? el.selectionStart : c.prompt.length;
      const end = el && document.activeElement === el ? el.selectionEnd : c.prompt.length;
      return { ...c, prompt: c.prompt.slice(0, start) + text + c.prompt.slice(end) };
    });
    el?.focus();
  };

  const mention = (path: string) => `@${/\s/.test(path) ? `"${path}"` : path} `;

  // A pasted image is saved by the backend and mentioned by its path.
  const onPaste = (e: React.ClipboardEvent<HTMLTextAreaElement>) => {
    const images = [...e.clipboardData.items].filter((i) => i.kind === 'file' && i.type.startsWith('image/'));
    if (images.length === 0) return;
    e.preventDefault();
    for (const item of images) {
      const file = item.getAsFile();
      if (!file) continue;
      saveClipboardImage(file)
        .then((path) => {
          setComposer((c) => ({ ...c, prompt: `${c.prompt}${c.prompt && !/\s$/.test(c.prompt) ? ' ' : ''}${mention(path)}` }));
          toast.info('Pasted image saved and mentioned in the prompt');
        })
        .catch((err) => toast.error(err, 'Saving the pasted image'));
    }
  };

  const pasteClipboard = () =>
    readClipboardText()
      .then((t) => (t ? insertText(t) : toast.info('The clipboard holds no text.')))
      .catch((err) => toast.error(err, 'Reading the clipboard'));

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      send();
    } else if (e.key === 'Escape' && running) {
      e.preventDefault();
      cancel();
    }
  };

  const title = sessionId ? `Session ${sessionId.slice(0, 8)}` : 'New session';

  return (
    <div className="session" onKeyDown={(e) => e.key === 'Escape' && running && !e.defaultPrevented && cancel()}>
      {consent.dialog}
      <div className="session-top">
        <SessionHeading onClose={onClose} title={title} projectPath={projectPath} />
        {running ? (
          <span className="badge ok" data-testid="run-state">
            <span className="dot run" /> running
          </span>
        ) : (
          <span className="badge" data-testid="run-state">
            idle
          </span>
        )}
        {sessionId && (
          <ContextMeter
            key={`${sessionId}-${promptsTick}`}
            sessionId={sessionId}
            projectPath={projectPath}
            model={composer.model}
            disabled={running}
            onCompacted={() => void triggerAppHook('OnContextCompact', sessionId, projectPath).then(showHookChain)}
          />
        )}
        {hookChain && <HookChainBadge chain={hookChain} />}
        {loadingHistory && <Spinner />}
        {sessionId && (
          <button className="small" onClick={() => loadHistory(sessionId, false)} disabled={running}>
            Reload
          </button>
        )}
        <button className={`small ${panel === 'files' ? 'primary' : ''}`} onClick={() => setPanel((p) => (p === 'files' ? 'none' : 'files'))}>
          Files
        </button>
        {sessionId && (
          <button className={`small ${showPrompts ? 'primary' : ''}`} onClick={() => setPanel((p) => (p === 'prompts' ? 'none' : 'prompts'))}>
            Prompts
          </button>
        )}
        {sessionId && <ConvertSessionButton engine="claude" sessionId={sessionId} projectId={projectId} projectPath={projectPath} disabled={running} />}
        {sessionId && onOpenWindow && (
          <button className="small" onClick={() => onOpenWindow(sessionId)}>
            Open in window
          </button>
        )}
        {sessionId && (
          <CopyButton
            text={claudeCommand(projectPath, sessionId)}
            label="Copy resume command"
            title={`Copy the command that resumes this session in a terminal:\n${claudeCommand(projectPath, sessionId)}`}
            what="Copying the command"
          />
        )}
        {onCloseWindow && (
          <button className="small" onClick={onCloseWindow}>
            Close window
          </button>
        )}
      </div>
      <div className="session-body">
        <div
          className="conversation"
          ref={scroller}
          data-testid="conversation"
          onScroll={(e) => {
            const el = e.currentTarget;
            stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
          }}
        >
          <ErrorNote error={historyError} what="Loading the history" />
          {conv.messages.length === 0 && !loadingHistory && !historyError && <EmptyConversation sessionId={sessionId} what="Claude Code" />}
          <ConversationView conv={conv} />
          {running && <WorkingNote who="Claude" cancelling={cancelling} />}
        </div>
        {showPrompts && sessionId && (
          <PromptPanel
            key={sessionId}
            reload={promptsTick}
            sessionId={sessionId}
            projectId={projectId}
            projectPath={projectPath}
            disabled={running}
            onRewound={(text) => {
              loadHistory(sessionId, false);
              setComposer((c) => ({ ...c, prompt: c.prompt || text }));
              setPromptsTick((t) => t + 1);
            }}
          />
        )}
        {panel === 'files' && (
          <FilesPanel
            root={projectPath}
            onPick={(rel) => {
              setComposer((c) => ({ ...c, prompt: `${c.prompt}${c.prompt && !/\s$/.test(c.prompt) ? ' ' : ''}@${rel} ` }));
              textarea.current?.focus();
            }}
          />
        )}
      </div>
      {missing && (
        <div className="note note-error composer-note" role="alert" data-testid="folder-missing">
          The project folder {projectPath} does not exist any more. Its history can be read, but Claude cannot run in it.
        </div>
      )}
      {cliProblem && (
        <div className="note note-warn composer-note" role="alert" data-testid="cli-problem">
          Claude Code could not be started. Check that it is installed, or set its path, in{' '}
          <a href="#/settings/cli" target={location.hash ? undefined : '_blank'}>
            Settings → Claude CLI
          </a>
          .
        </div>
      )}
      <form
        className="composer"
        onSubmit={(e) => {
          e.preventDefault();
          send();
        }}
      >
        <div className="composer-main">
          <textarea
            ref={textarea}
            aria-label="Prompt"
            data-testid="prompt"
            placeholder={running ? 'Claude is working…' : 'Ask Claude…  (Ctrl+Enter to send)'}
            value={composer.prompt}
            onChange={(e) => setComposer((c) => ({ ...c, prompt: e.target.value }))}
            onKeyDown={onKeyDown}
            onPaste={onPaste}
            autoFocus
          />
          <div className="composer-send">
            <div className="composer-tools">
              <PromptTranslate value={composer.prompt} onUse={(text) => setComposer((c) => ({ ...c, prompt: text }))} />
              <AddCodeContext prompt={composer.prompt} projectPath={projectPath} projectId={projectId} sessionId={sessionId} onUse={(text) => setComposer((c) => ({ ...c, prompt: text }))} />
              <button type="button" className="small" onClick={pasteClipboard} title="Insert the clipboard's text at the cursor (pasting an image mentions its saved file)">
                Paste
              </button>
            </div>
            {running ? (
              <button type="button" className="danger" onClick={cancel} disabled={cancelling} data-testid="cancel">
                {cancelling ? 'Cancelling…' : 'Cancel (Esc)'}
              </button>
            ) : (
              <button type="submit" className="primary" disabled={!composer.prompt.trim()} data-testid="send">
                Send
              </button>
            )}
          </div>
        </div>
        <div className="row">
          <input
            aria-label="Model"
            list="varnel-models"
            // Room for the padding and the suggestion list's arrow besides the text itself.
            style={{ width: `calc(${Math.min(30, Math.max(6, composer.model.length + 1))}ch + 40px)` }}
            title="The model of this run: an alias or a full model name"
            value={composer.model}
            onChange={(e) => setComposer((c) => ({ ...c, model: e.target.value, modelChosen: true }))}
          />
          {providerModel && (
            <span
              className={`badge ${composer.model.trim() === providerModel ? 'accent' : 'warn'}`}
              data-testid="provider-model"
              title={
                composer.model.trim() === providerModel
                  ? `The active provider's model; this run uses ${providerModel}`
                  : `The active provider sets ${providerModel}; this run uses ${composer.model.trim() || '—'} instead`
              }
            >
              {composer.model.trim() === providerModel ? 'provider' : `provider: ${providerModel}`}
            </span>
          )}
          <datalist id="varnel-models">
            {MODELS.map(([id, label]) => (
              <option key={id} value={id}>
                {label}
              </option>
            ))}
          </datalist>
          <select aria-label="Run mode" value={mode} onChange={(e) => setMode(e.target.value as RunMode)}>
            {sessionId && <option value="resume">Resume</option>}
            <option value="continue">Continue latest</option>
            <option value="new">New session</option>
          </select>
          <label className="check" title="Claude plans without changing files">
            <input type="checkbox" checked={composer.planMode} onChange={(e) => setComposer((c) => ({ ...c, planMode: e.target.checked }))} />
            Plan
          </label>
          <label className="check" title="Thinking-token limit of this run (empty: the settings' limit)">
            <input
              type="number"
              min={0}
              step={1024}
              style={{ width: 96 }}
              placeholder="thinking"
              aria-label="Thinking-token limit"
              value={composer.thinking}
              onChange={(e) => setComposer((c) => ({ ...c, thinking: e.target.value }))}
            />
          </label>
          <CheckpointSwitch disabled={running} />
        </div>
      </form>
    </div>
  );
}

/** The prompts of a session with their checkpoints and rewind; Claude's commands unless `api` names another engine's. */
export function PromptPanel({
  sessionId,
  projectId,
  projectPath,
  disabled,
  onRewound,
  api,
  reload = 0,
}: {
  sessionId: string;
  projectId: string;
  projectPath: string;
  disabled: boolean;
  onRewound: (text: string) => void;
  api?: CheckpointApi;
  /** Bumped when the prompts may have changed: the list reloads in place, an open dialog stays. */
  reload?: number;
}) {
  const [prompts, setPrompts] = useState<PromptRecord[] | null>(null);
  const [error, setError] = useState<unknown>();
  const [target, setTarget] = useState<PromptRecord | null>(null);
  const [gitTick, setGitTick] = useState(0);
  useEffect(() => {
    // The unified list carries the git checkpoints; the plain list is the fallback.
    (api
      ? api.list()
      : invoke<PromptRecord[]>('get_unified_prompt_list', { sessionId, projectId }).catch((e) => {
          if (isMissingCommand(e)) return invoke<PromptRecord[]>('get_prompt_list', { sessionId, projectId });
          throw e;
        })
    )
      .then((l) => setPrompts(Array.isArray(l) ? l : []))
      .catch(setError);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId, projectId, gitTick, reload]);
  const ordered = prompts ? [...prompts].sort((a, b) => a.index - b.index) : [];
  const startCommit = ordered.find((p) => isCommit(p.gitCommitBefore))?.gitCommitBefore;
  // A prompt's changes: from its checkpoint to the one after it, or else to the next prompt's checkpoint.
  const spanOf = (p: PromptRecord): [string, string] | null => {
    if (!isCommit(p.gitCommitBefore)) return null;
    const next = ordered.find((q) => q.index > p.index && isCommit(q.gitCommitBefore));
    const to = isCommit(p.gitCommitAfter) ? p.gitCommitAfter : next?.gitCommitBefore;
    return to && to !== p.gitCommitBefore ? [p.gitCommitBefore, to] : null;
  };
  return (
    <aside className="side-panel" aria-label="Prompts">
      <h2>Prompts</h2>
      <GitInitOffer projectPath={projectPath} onInitialised={() => setGitTick((t) => t + 1)} />
      {startCommit && <SessionCodeChanges key={reload} projectPath={projectPath} startCommit={startCommit} />}
      {error ? (
        <div className={`note ${isMissingCommand(error) ? 'note-muted' : 'note-error'}`}>
          {isMissingCommand(error) ? 'Prompt checkpoints are not available in this build yet.' : describeError(error)}
        </div>
      ) : null}
      {!prompts && !error && <Spinner label="Loading…" />}
      {prompts && prompts.length === 0 && <div className="muted">No prompts recorded.</div>}
      <ul className="list">
        {prompts?.map((p) => (
          <li key={p.index} className="list-item" style={{ alignItems: 'flex-start', flexDirection: 'column', cursor: 'default' }}>
            <div className="row" style={{ width: '100%' }}>
              <b>#{p.index}</b>
              <span className={`badge ${p.source === 'project' ? 'accent' : ''}`}>{p.source}</span>
              {p.gitCommitBefore && p.gitCommitBefore !== 'NONE' && (
                <span className="badge ok mono" title={`Checkpoint before: ${p.gitCommitBefore}${p.gitCommitAfter ? `\nafter: ${p.gitCommitAfter}` : ''}`}>
                  {p.gitCommitBefore.slice(0, 7)}
                </span>
              )}
              <span className="grow" />
              <button className="small" style={{ marginLeft: 'auto' }} disabled={disabled} onClick={() => setTarget(p)}>
                Rewind…
              </button>
            </div>
            <div className="small" title={p.text}>
              {truncate(p.text, 140)}
            </div>
            {spanOf(p) && <PromptDiff projectPath={projectPath} span={spanOf(p)!} />}
            <div className="muted small">{formatEpoch(p.timestamp)}</div>
          </li>
        ))}
      </ul>
      {target && (
        <RewindDialog
          api={api}
          prompt={target}
          sessionId={sessionId}
          projectId={projectId}
          projectPath={projectPath}
          onClose={() => setTarget(null)}
          onDone={(text) => {
            setTarget(null);
            onRewound(text);
          }}
        />
      )}
    </aside>
  );
}

const isCommit = (c: string | null | undefined): c is string => !!c && c !== 'NONE';

/** Lines and files changed since the session's first checkpoint (committed work only). */
function SessionCodeChanges({ projectPath, startCommit }: { projectPath: string; startCommit: string }) {
  const [stats, setStats] = useState<GitDiffStats | null>(null);
  const [error, setError] = useState<unknown>();
  useEffect(() => {
    let live = true;
    invoke<GitDiffStats>('get_session_code_changes', { projectPath, sessionStartCommit: startCommit })
      .then((s) => live && setStats(s))
      .catch((e) => live && setError(e));
    return () => {
      live = false;
    };
  }, [projectPath, startCommit]);
  return (
    <div className="note note-muted small" data-testid="code-changes" title={`Committed changes from ${startCommit.slice(0, 7)} to HEAD`}>
      {stats ? (
        <>
          Code changes in this session: <b className="diff-add">+{stats.linesAdded.toLocaleString()}</b>{' '}
          <b className="diff-del">−{stats.linesRemoved.toLocaleString()}</b> in {stats.filesChanged} file{stats.filesChanged === 1 ? '' : 's'}
        </>
      ) : error ? (
        describeError(error, 'Code changes')
      ) : (
        <Spinner label="Counting code changes…" />
      )}
    </div>
  );
}

/** Lines changed between a prompt's checkpoint and the next one. */
function PromptDiff({ projectPath, span }: { projectPath: string; span: [string, string] }) {
  const [stats, setStats] = useState<GitDiffStats | null>(null);
  const [from, to] = span;
  useEffect(() => {
    let live = true;
    invoke<GitDiffStats>('get_git_diff_stats', { projectPath, fromCommit: from, toCommit: to })
      .then((s) => live && setStats(s))
      .catch(() => live && setStats(null));
    return () => {
      live = false;
    };
  }, [projectPath, from, to]);
  if (!stats) return null;
  return (
    <div className="small muted" data-testid="prompt-diff" title={`${from.slice(0, 7)} → ${to.slice(0, 7)}`}>
      {formatDiffStats(stats)}
    </div>
  );
}


function RewindDialog({
  api,
  prompt,
  sessionId,
  projectId,
  projectPath,
  onClose,
  onDone,
}: {
  api?: CheckpointApi;
  prompt: PromptRecord;
  sessionId: string;
  projectId: string;
  projectPath: string;
  onClose: () => void;
  onDone: (text: string) => void;
}) {
  const [caps, setCaps] = useState<RewindCapabilities | null>(null);
  const [error, setError] = useState<unknown>();
  const [busy, run] = useBusy();
  const toast = useToast();
  const confirm = useConfirm();
  useEffect(() => {
    (api ? api.capabilities(prompt.index) : invoke<RewindCapabilities>('check_rewind_capabilities', { sessionId, projectId, promptIndex: prompt.index }))
      .then(setCaps)
      .catch(setError);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId, projectId, prompt.index]);

  const go = async (mode: RewindMode) => {
    if (mode !== 'conversation_only') {
      const ok = await confirm({
        title: 'Rewind code',
        body: 'Uncommitted changes in the project folder are stashed and the folder is reset to the state before this prompt.',
        confirm: 'Rewind',
        danger: true,
      });
      if (!ok) return;
    }
    await run(async () => {
      const text = api
        ? await api.revert(prompt.index, mode)
        : await invoke<string>('revert_to_prompt', { sessionId, projectId, projectPath, promptIndex: prompt.index, mode });
      toast.success(`Rewound to prompt #${prompt.index}`);
      onDone(typeof text === 'string' ? text : prompt.text);
    }, 'Rewinding');
  };

  return (
    <Modal title={`Rewind to prompt #${prompt.index}`} onClose={onClose}>
      <div className="small" style={{ whiteSpace: 'pre-wrap' }}>
        {truncate(prompt.text, 400)}
      </div>
      <ErrorNote error={error} what="Checking what can be rewound" />
      {!caps && !error && <Spinner label="Checking…" />}
      {caps && !caps.code && (
        <div className="note note-warn" data-testid="rewind-why">
          {caps.source === 'cli'
            ? 'This prompt was typed in the CLI, not sent from here, so no code checkpoint was taken: only the conversation can be rewound.'
            : 'No code checkpoint can be used for this prompt (none was recorded, or checkpoints are switched off in the execution settings): only the conversation can be rewound.'}
          {caps.warning && <div className="small muted">{inEnglish(caps.warning)}</div>}
        </div>
      )}
      {caps?.code && caps.warning && <div className="note note-warn">{inEnglish(caps.warning)}</div>}
      <div className="modal-actions">
        <button onClick={onClose}>Cancel</button>
        <button disabled={busy || !caps?.conversation} onClick={() => go('conversation_only')}>
          Conversation only
        </button>
        <button disabled={busy || !caps?.code} onClick={() => go('code_only')}>
          Code only
        </button>
        <button className="primary" disabled={busy || !caps?.both} onClick={() => go('both')}>
          Both
        </button>
      </div>
    </Modal>
  );
}
