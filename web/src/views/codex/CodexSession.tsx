import { useCallback, useEffect, useRef, useState } from 'react';
import { ConvertSessionButton } from '../../components/ConvertSession';
import { errorText, invoke, listen, type Unlisten } from '../../lib/ipc';
import { applyStreamLine, failureReason, historyItems, sandboxModeOf, usageOf, type CodexExecutionMode, type CodexItem, type CodexUsage } from '../../lib/codex';
import { formatIso } from '../../lib/format';
import { Markdown } from '../../components/Markdown';
import { useToast } from '../../components/ui';
import { PromptCheckpoint } from '../../lib/checkpoints';
import { useCheckpointConsent } from '../../components/CheckpointConsent';
import { CliProblem, EngineSessionFrame } from '../EngineSession';
import { useSessionInView } from '../../components/SessionInView';
import { joinRun, type OutputGate } from '../../lib/runs';

export function codexSessionHash(projectPath: string, sessionId?: string) {
  return `#/projects/c/${encodeURIComponent(projectPath)}/${sessionId ? encodeURIComponent(sessionId) : 'new'}`;
}

const MODES: [CodexExecutionMode, string][] = [
  ['read-only', 'Read only'],
  ['full-auto', 'Full auto (workspace write)'],
  ['danger-full-access', 'Full access (no sandbox)'],
];

function ItemView({ item }: { item: CodexItem }) {
  switch (item.kind) {
    case 'user':
    case 'assistant':
      return (
        <article className={`msg ${item.kind}`} data-role={item.kind}>
          <div className="msg-head">
            <span>{item.kind === 'user' ? 'You' : 'Codex'}</span>
            {item.time && <span className="time">{formatIso(item.time)}</span>}
          </div>
          {item.kind === 'user' ? (
            <div className="block plain">{item.text}</div>
          ) : (
            <div className="block">
              <Markdown text={item.text} />
            </div>
          )}
        </article>
      );
    case 'reasoning':
      return (
        <details className="block thinking" data-kind="reasoning">
          <summary>Reasoning</summary>
          <div className="block plain">{item.text}</div>
        </details>
      );
    case 'command':
      return (
        <details className={`block tool ${item.exitCode ? 'err' : ''}`} data-kind="command" open>
          <summary>
            <span className="mono ellipsis">$ {item.command}</span>
            <span style={{ marginLeft: 'auto' }} className={`badge ${item.running ? '' : item.exitCode ? 'danger' : 'ok'}`}>
              {item.running ? 'running' : item.exitCode === null || item.exitCode === undefined ? 'done' : `exit ${item.exitCode}`}
            </span>
          </summary>
          {item.output !== undefined && <pre data-testid="command-output">{item.output}</pre>}
        </details>
      );
    case 'note':
      return <div className="muted small mono" data-kind="note">{item.text}</div>;
    case 'error':
      return (
        <article className="msg error" data-role="error">
          <div className="msg-head">
            <span>Error</span>
          </div>
          <div className="block plain">{item.text}</div>
        </article>
      );
    case 'other':
      return (
        <details className="block tool">
          <summary>{item.label}</summary>
          <pre>{JSON.stringify(item.value, null, 2)}</pre>
        </details>
      );
  }
}

/** One Codex session: its history from the session file, and a prompt box that starts, resumes
 *  and cancels `codex exec` runs whose events are drawn as they stream in. */
export function CodexSessionView({
  projectPath,
  sessionId,
  onSession,
  onClose,
}: {
  projectPath: string;
  sessionId?: string;
  onSession?: (threadId: string) => void;
  onClose?: () => void;
}) {
  const toast = useToast();
  const [threadId, setThreadId] = useState(sessionId);
  useSessionInView('codex', projectPath, threadId);
  const [history, setHistory] = useState<CodexItem[]>([]);
  const [historyError, setHistoryError] = useState<unknown>(null);
  const [loading, setLoading] = useState(false);
  const [live, setLive] = useState<CodexItem[]>([]);
  const [usage, setUsage] = useState<CodexUsage | null>(null);
  const [running, setRunning] = useState(false);
  const [backendId, setBackendId] = useState<string | null>(null);
  const [prompt, setPrompt] = useState('');
  const [cliProblem, setCliProblem] = useState(false);
  const [model, setModel] = useState(() => localStorage.getItem('varnel.codex.model') ?? '');
  const [mode, setMode] = useState<CodexExecutionMode>(() => (localStorage.getItem('varnel.codex.mode') as CodexExecutionMode) || 'read-only');
  const [skipGit, setSkipGit] = useState(false);
  // A new view can continue the CLI's latest session in this folder instead of starting one.
  const [latest, setLatest] = useState(false);
  // The sandbox mode the open session ran in, as its file records it.
  const [sessionMode, setSessionMode] = useState<CodexExecutionMode | undefined>(undefined);
  const stderr = useRef<string[]>([]); // what the CLI wrote on standard error during the run
  const waiting = useRef(false); // a start was asked for and its session-init has not come yet
  const runListeners = useRef<Unlisten[]>([]);
  const threadRef = useRef(threadId);
  threadRef.current = threadId;
  // The parent passes a new callback on each of its renders; the run's listeners call the latest
  // one, so that a render of the parent never has to replace (and so drop) them mid-run.
  const onSessionRef = useRef(onSession);
  onSessionRef.current = onSession;
  const scroller = useRef<HTMLDivElement>(null);
  const checkpoint = useRef<PromptCheckpoint | null>(null);
  const cancelled = useRef(false); // the running run was cancelled from this page
  const [promptsTick, setPromptsTick] = useState(0);

  const loadHistory = useCallback(async (id: string) => {
    setLoading(true);
    try {
      const lines = await invoke<unknown[]>('load_codex_session_history', { sessionId: id });
      setHistory(historyItems(lines));
      setSessionMode(sandboxModeOf(lines));
      setHistoryError(null);
    } catch (e) {
      setHistoryError(e);
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    if (sessionId) void loadHistory(sessionId);
  }, [sessionId, loadHistory]);

  useEffect(() => {
    scroller.current?.scrollTo({ top: scroller.current.scrollHeight });
  }, [history, live]);

  const stopListening = () => {
    runListeners.current.forEach((u) => u());
    runListeners.current = [];
  };

  // A run's events, once its backend session id is known.
  const follow = useCallback(
    (sid: string, gate: OutputGate = (cb) => cb) => {
      setBackendId(sid);
      runListeners.current.push(
        listen<string>(`codex-output:${sid}`, gate((line: string) => {
          const u = usageOf(line);
          if (u) setUsage(u);
          setLive((items) => {
            const r = applyStreamLine(items, line);
            if (r.threadId && r.threadId !== threadRef.current) {
              // A new session is named: its first prompt gets its checkpoint now.
              void checkpoint.current?.sent(r.threadId);
              setThreadId(r.threadId);
              onSessionRef.current?.(r.threadId);
            }
            return r.items;
          });
        })),
        listen<string>(`codex-error:${sid}`, (line) => {
          stderr.current.push(String(line));
        }),
        listen<boolean>(`codex-complete:${sid}`, (success) => {
          stopListening();
          setRunning(false);
          setBackendId(null);
          const cp = checkpoint.current;
          checkpoint.current = null;
          void cp?.completed(threadRef.current).then(() => setPromptsTick((t) => t + 1));
          if (success) {
            const id = threadRef.current;
            if (id)
              void loadHistory(id).then(() => setLive([]));
          } else if (cancelled.current) {
            toast.info('The Codex run was cancelled; its output stays below.');
          } else {
            // The CLI's own words say why; they go beside the run's output.
            const reason = failureReason(stderr.current);
            if (reason) setLive((items) => [...items, { kind: 'error', key: `f${Date.now()}`, text: `Codex: ${reason}` }]);
            toast.error(reason ? `The Codex run failed: ${reason}` : 'The Codex run ended without success; its output stays below.');
          }
          cancelled.current = false;
        }),
      );
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [loadHistory],
  );

  useEffect(
    () =>
      listen<{ type: string; session_id: string }>('codex-session-init', (p) => {
        if (!waiting.current) return;
        waiting.current = false;
        follow(p.session_id);
      }),
    [follow],
  );
  // A run's listeners live until it completes, or until the view goes away.
  useEffect(() => () => stopListening(), []);

  // Opened while a run of this session goes on (started from another page or window): its output
  // so far, then the live output, with Cancel.
  useEffect(() => {
    if (!sessionId) return;
    let live = true;
    let joined = false;
    void joinRun(
      'codex',
      sessionId,
      (eventId, gate) => {
        if (!live || running) return;
        joined = true;
        setRunning(true);
        follow(eventId, gate);
      },
      (found) => {
        if (!live || !joined) return;
        let items: CodexItem[] = [];
        for (const line of found.output.split('\n')) if (line.trim()) items = applyStreamLine(items, line).items;
        setLive(items);
      },
    ).then((going) => {
      // The run ended before it could be followed: the history shows it.
      if (joined && !going && live) {
        stopListening();
        setRunning(false);
        setBackendId(null);
      }
    });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId, follow]);

  const consent = useCheckpointConsent();
  const send = async () => {
    const text = prompt.trim() ? prompt : '';
    if (!text || running) return;
    await consent.ensure(projectPath);
    localStorage.setItem('varnel.codex.model', model);
    localStorage.setItem('varnel.codex.mode', mode);
    const options: Record<string, unknown> = { projectPath, prompt: text, mode, skipGitRepoCheck: skipGit };
    if (model.trim()) options.model = model.trim();
    setRunning(true);
    setCliProblem(false);
    cancelled.current = false;
    stderr.current = [];
    setUsage(null);
    setLive((items) => [...items, { kind: 'user', key: `p${Date.now()}`, text }]);
    // The prompt's checkpoint: before the run when the session is known, else once the run names it.
    const cp = new PromptCheckpoint('codex', projectPath, text, (e) => toast.error(e, 'Recording the checkpoint'));
    checkpoint.current = cp;
    if (threadId) await cp.sent(threadId);
    waiting.current = true;
    try {
      if (threadId) await invoke('resume_codex', { sessionId: threadId, options });
      else if (latest) await invoke('resume_last_codex', { options });
      else await invoke('execute_codex', { options });
      setLatest(false);
      // Text typed while the run was starting is the next prompt: only the sent one is cleared.
      setPrompt((p) => (p === text ? '' : p));
    } catch (e) {
      waiting.current = false;
      checkpoint.current = null;
      setRunning(false);
      toast.error(e, 'Starting Codex');
      // The prompt stays in view; say beside it that it never reached Codex, and why.
      setCliProblem(errorText(e).startsWith('Failed to spawn codex'));
      setLive((items) => [...items, { kind: 'error', key: `e${Date.now()}`, text: `Not sent: ${errorText(e)}` }]);
    }
  };

  const cancel = async () => {
    if (!backendId) return;
    cancelled.current = true;
    try {
      await invoke('cancel_codex', { sessionId: backendId });
    } catch (e) {
      cancelled.current = false;
      toast.error(e, 'Cancelling the Codex run');
    }
  };

  const items = [...history, ...live];
  return (
    <>
      {consent.dialog}
    <EngineSessionFrame
      engine="Codex"
      badgeClass="badge"
      rootAttrs={{ 'data-engine': 'codex' }}
      title={threadId ? `Session ${threadId.slice(0, 8)}` : 'New Codex session'}
      projectPath={projectPath}
      sessionId={threadId}
      onClose={onClose}
      headerExtra={
        usage && (
          <span className="small muted" data-testid="codex-usage">
            {usage.input_tokens ?? 0} in · {usage.output_tokens ?? 0} out
          </span>
        )
      }
      headerActions={threadId && <ConvertSessionButton engine="codex" sessionId={threadId} projectPath={projectPath} disabled={running} />}
      running={running}
      loading={loading}
      onReload={(id) => void loadHistory(id)}
      loadError={historyError}
      loadWhat="Loading the Codex history"
      empty={items.length === 0}
      scroller={scroller}
      promptsTick={promptsTick}
      onRewound={(id) => {
        setLive([]);
        void loadHistory(id);
        setPromptsTick((t) => t + 1);
      }}
      prompt={prompt}
      setPrompt={setPrompt}
      onSend={() => void send()}
      onCancel={cancel}
      cancelDisabled={!backendId}
      sendLabel={threadId || latest ? 'Send (resume)' : 'Send'}
      options={
        <>
          <input aria-label="Model" placeholder="model (default)" style={{ width: 150 }} value={model} onChange={(e) => setModel(e.target.value)} disabled={!!threadId || latest} title={threadId ? 'A resumed session keeps its model and sandbox' : 'The model of a new session'} />
          <select
            aria-label="Sandbox mode"
            value={threadId ? (sessionMode ?? mode) : mode}
            onChange={(e) => setMode(e.target.value as CodexExecutionMode)}
            disabled={!!threadId || latest}
          >
            {MODES.map(([id, label]) => (
              <option key={id} value={id}>
                {label}
              </option>
            ))}
          </select>
          {!threadId && (
            <label className="check" title="Continue the most recent Codex session instead of starting a new one">
              <input type="checkbox" aria-label="Continue latest session" checked={latest} onChange={(e) => setLatest(e.target.checked)} />
              Continue latest
            </label>
          )}
          <label className="check" title="Let Codex run in a folder that is not a git repository">
            <input type="checkbox" checked={skipGit} onChange={(e) => setSkipGit(e.target.checked)} />
            Skip git check
          </label>
        </>
      }
    >
      <div className="conv-messages">
        {items.map((it) => (
          <ItemView key={it.key} item={it} />
        ))}
      </div>
      {cliProblem && <CliProblem name="Codex" tool="codex" settings="codex" />}
    </EngineSessionFrame>
    </>
  );
}
