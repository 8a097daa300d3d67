// The page of one Claude session: its header (run state, context meter, hook chain, Reload, Files,
// Prompts, convert, window and resume command), the conversation, the Prompts and Files panels,
// and the prompt box. The runs are followed by useClaudeRun, the conversation is kept by
// useConversation and the prompt box's draft by useComposer.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { invoke } from '../lib/ipc';
import { projectIdOf } from '../lib/conversation';
import { ConversationView } from '../components/ConversationView';
import { EmptyConversation, SessionHeading, WorkingNote } from '../components/SessionParts';
import { ConvertSessionButton } from '../components/ConvertSession';
import { ContextMeter, HookChainBadge, triggerAppHook, type HookChainResult } from '../components/Compaction';
import { useSessionInView } from '../components/SessionInView';
import { FilesPanel } from '../components/Files';
import { PromptPanel } from '../components/PromptPanel';
import { CopyButton, describeError, ErrorNote, Spinner, useToast } from '../components/ui';
import { isCliProblem, useProviderModel } from '../components/RunSettings';
import { useCheckpointConsent } from '../components/CheckpointConsent';
import { claudeCommand, folderMissing } from '../lib/projects';
import type { CommandName } from '../lib/commands';
import { useComposer } from './session/composer';
import { useConversation } from './session/useConversation';
import { useClaudeRun, type RunMode } from './session/useClaudeRun';
import { ClaudeComposer } from './session/ClaudeComposer';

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
  const history = useConversation(projectIdFor);
  const { builder, conv, publish, historyError, loadingHistory, loadHistory } = history;
  const [mode, setMode] = useState<RunMode>(initialSid ? 'resume' : 'new');
  const providerModel = useProviderModel();
  const [composer, setComposer] = useComposer(projectPath, initialSid, sessionId, providerModel);
  const [panel, setPanel] = useState<'none' | 'prompts' | 'files'>('none');
  const showPrompts = panel === 'prompts';
  const [hookChain, setHookChain] = useState<HookChainResult | null>(null);
  const showHookChain = useCallback((c: HookChainResult | null) => {
    if (c && c.total_hooks > 0) setHookChain(c);
  }, []);
  const [promptsTick, setPromptsTick] = useState(0);
  useSessionInView('claude', projectPath, sessionId, showHookChain);

  const scroller = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const textarea = useRef<HTMLTextAreaElement>(null);
  const [missing, setMissing] = useState(false);
  const [cliProblem, setCliProblem] = useState(false);

  useEffect(() => setSessionId(initialSid), [initialSid]);

  // A folder that was deleted cannot host a run: say so before the user sends anything.
  useEffect(() => {
    let live = true;
    if (projectPath) folderMissing(projectPath).then((m) => live && setMissing(m));
    return () => {
      live = false;
    };
  }, [projectPath]);

  const { runRef, running, setRunning, cancelling, stopListening, attach, cancel } = useClaudeRun({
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
  });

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
      // Text typed while the run was starting is the next prompt: only the sent one is cleared.
      setComposer((c) => (c.prompt.trim() === text ? { ...c, prompt: '' } : c));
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
      <ClaudeComposer
        composer={composer}
        setComposer={setComposer}
        textarea={textarea}
        running={running}
        cancelling={cancelling}
        mode={mode}
        setMode={setMode}
        sessionId={sessionId}
        projectPath={projectPath}
        projectId={projectId}
        providerModel={providerModel}
        onSend={send}
        onCancel={cancel}
      />
    </div>
  );
}
