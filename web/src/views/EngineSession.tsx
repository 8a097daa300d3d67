import { useState, type Dispatch, type ReactNode, type RefObject, type SetStateAction } from 'react';
import { ErrorNote, Spinner } from '../components/ui';
import { EmptyConversation, SessionHeading, WorkingNote } from '../components/SessionParts';
import { checkpointApi } from '../lib/checkpoints';
import { CheckpointSwitch } from '../components/RunSettings';
import { projectIdOf } from '../lib/conversation';
import { PromptPanel } from '../components/PromptPanel';

/**
 * The page of one Codex or Gemini session around what the engine draws and runs: the header (back,
 * title, folder, run state, Reload, Prompts), the conversation area with its load error and empty
 * note, the Prompts panel, and the composer (Ctrl+Enter sends, Esc and the Cancel button cancel).
 * The engine view keeps its runs; this frame only shows them.
 */
/** Said beside a prompt whose run could not start because the engine's command-line tool is missing. */
export function CliProblem({ name, tool, settings }: { name: string; tool: string; settings: string }) {
  return (
    <div className="note note-warn" role="alert" data-testid="cli-problem">
      {name} could not be started. Check that the {tool} command-line tool is installed, or set its path, in{' '}
      <a href={`#/settings/${settings}`}>Settings → {name}</a>.
    </div>
  );
}

export function EngineSessionFrame({
  engine,
  badgeClass,
  rootAttrs,
  title,
  projectPath,
  sessionId,
  onClose,
  headerExtra,
  headerActions,
  running,
  loading,
  onReload,
  loadError,
  loadWhat,
  empty,
  scroller,
  children,
  promptsTick,
  onRewound,
  prompt,
  setPrompt,
  onSend,
  options,
  onCancel,
  cancelling = false,
  cancelDisabled,
  sendLabel = 'Send',
}: {
  engine: 'Codex' | 'Gemini';
  badgeClass: string;
  rootAttrs: Record<`data-${string}`, string>;
  title: string;
  projectPath: string;
  /** The engine's own session id, once known: Reload and Prompts need it. */
  sessionId?: string;
  onClose?: () => void;
  /** Shown before the run state (usage). */
  headerExtra?: ReactNode;
  /** Shown after Reload (more actions on a known session). */
  headerActions?: ReactNode;
  running: boolean;
  loading: boolean;
  onReload: (sessionId: string) => void;
  loadError: unknown;
  loadWhat: string;
  empty: boolean;
  scroller: RefObject<HTMLDivElement | null>;
  children: ReactNode;
  promptsTick: number;
  /** After a rewind (the prompt box already holds the rewound prompt when it was empty). */
  onRewound: (sessionId: string) => void;
  prompt: string;
  setPrompt: Dispatch<SetStateAction<string>>;
  onSend: () => void;
  /** The run options beside the send button. */
  options: ReactNode;
  onCancel: () => void;
  cancelling?: boolean;
  cancelDisabled: boolean;
  sendLabel?: string;
}) {
  const [showPrompts, setShowPrompts] = useState(false);
  const key = engine.toLowerCase() as 'codex' | 'gemini';
  return (
    <div className="session" {...rootAttrs} onKeyDown={(e) => e.key === 'Escape' && running && onCancel()}>
      <div className="session-top">
        <SessionHeading onClose={onClose} badge={<span className={badgeClass}>{engine}</span>} title={title} projectPath={projectPath} />
        {headerExtra}
        <span className={`badge ${running ? 'ok' : ''}`} data-testid="run-state">
          {running ? 'running' : 'idle'}
        </span>
        {loading && <Spinner />}
        {sessionId && (
          <button className="small" onClick={() => onReload(sessionId)} disabled={running}>
            Reload
          </button>
        )}
        {sessionId && headerActions}
        {sessionId && (
          <button className={`small ${showPrompts ? 'primary' : ''}`} onClick={() => setShowPrompts((v) => !v)}>
            Prompts
          </button>
        )}
      </div>
      <div className="session-body">
        <div className="conversation" ref={scroller} data-testid="conversation">
          <ErrorNote error={loadError} what={loadWhat} />
          {empty && !loading && !loadError && <EmptyConversation sessionId={sessionId} what={engine} />}
          {children}
          {running && <WorkingNote who={engine} cancelling={cancelling} />}
        </div>
        {sessionId && showPrompts && (
          <PromptPanel
            key={sessionId}
            reload={promptsTick}
            sessionId={sessionId}
            projectId={projectIdOf(projectPath)}
            projectPath={projectPath}
            disabled={running}
            api={checkpointApi(key, sessionId, projectPath)}
            onRewound={(text) => {
              setPrompt((p) => (p.trim() ? p : text));
              onRewound(sessionId);
            }}
          />
        )}
      </div>
      <form
        className="composer"
        onSubmit={(e) => {
          e.preventDefault();
          onSend();
        }}
      >
        <textarea
          aria-label="Prompt"
          data-testid="prompt"
          placeholder={running ? `${engine} is working…` : `Ask ${engine}…  (Ctrl+Enter to send)`}
          value={prompt}
          onChange={(e) => setPrompt(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
              e.preventDefault();
              onSend();
            }
          }}
          autoFocus
        />
        <div className="row">
          {options}
          <CheckpointSwitch disabled={running} />
          <span className="grow" />
          {running ? (
            <button type="button" className="danger" onClick={onCancel} disabled={cancelDisabled} data-testid="cancel">
              {cancelling ? 'Cancelling…' : 'Cancel (Esc)'}
            </button>
          ) : (
            <button type="submit" className="primary" disabled={!prompt.trim()} data-testid="send">
              {sendLabel}
            </button>
          )}
        </div>
      </form>
    </div>
  );
}
