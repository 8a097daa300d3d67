import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { errorText, invoke, listen, type Unlisten } from '../lib/ipc';
import { ConversationBuilder, type Conversation } from '../lib/conversation';
import { ConversationView } from '../components/ConversationView';
import { describeError, useToast } from '../components/ui';
import { PromptCheckpoint } from '../lib/checkpoints';
import { useCheckpointConsent } from '../components/CheckpointConsent';
import { CliProblem, EngineSessionFrame } from './EngineSession';
import { ModelPicker } from '../components/GeminiModelPicker';
import { useSessionInView } from '../components/SessionInView';
import { joinRun, type OutputGate } from '../lib/runs';
import { useOncePerFrame } from '../lib/oncePerFrame';
import {
  addStreamMessage,
  APPROVAL_MODES,
  chatToLines,
  type GeminiConfig,
  type GeminiModelInfo,
  type GeminiSessionDetail,
  type StreamOutcome,
} from '../lib/gemini';

interface Props {
  projectPath: string;
  /** The Gemini CLI's own session id (its chat file's `sessionId`). */
  sessionId?: string;
  onSession?: (sessionId: string) => void;
  onClose?: () => void;
}

type Line = Record<string, unknown>;

interface Run {
  id?: string;
  cliSession?: string;
  prompt: string;
  unlisten: Unlisten[];
  cancelled?: boolean;
  /** Cancel was asked before the run had announced its id. */
  cancelWanted?: boolean;
  checkpoint?: PromptCheckpoint;
  /** How the run ended, as its result line said. */
  outcome?: StreamOutcome['complete'];
}

/** A Gemini session: its saved messages, and a prompt box that runs the Gemini CLI in the folder. */
export function GeminiSessionView({ projectPath, sessionId: initialSid, onSession, onClose }: Props) {
  const toast = useToast();
  const [sessionId, setSessionId] = useState<string | undefined>(initialSid);
  useSessionInView('gemini', projectPath, sessionId);
  const [conv, setConv] = useState<Conversation>({ messages: [], toolResults: new Map() });
  const [loadError, setLoadError] = useState<unknown>();
  const [loading, setLoading] = useState(false);
  const [running, setRunning] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const [prompt, setPrompt] = useState('');
  const [model, setModel] = useState('');
  const [approval, setApproval] = useState('');
  const [folders, setFolders] = useState('');
  const [models, setModels] = useState<GeminiModelInfo[]>([]);
  const [cliNotes, setCliNotes] = useState<string[]>([]);
  const [untrusted, setUntrusted] = useState<{ message: string; prompt: string } | null>(null);
  // Trust given once holds for the rest of this session view; only the user's "this folder"
  // choice outlives it (kept by Varnel for the folder, the CLI's own trust list is left alone).
  const trustKey = `varnel.gemini.trustedFolder:${projectPath}`;
  const [trustSession, setTrustSession] = useState(false);
  const [trustFolder, setTrustFolder] = useState(() => localStorage.getItem(trustKey) === '1');
  const [cliProblem, setCliProblem] = useState(false);
  const [promptsTick, setPromptsTick] = useState(0);

  const saved = useRef<Line[]>([]);
  const live = useRef<Line[]>([]);
  const notes = useRef<string[]>([]);
  const runRef = useRef<Run | null>(null);
  const scroller = useRef<HTMLDivElement>(null);

  const publish = useOncePerFrame(() => {
    const b = new ConversationBuilder();
    for (const l of saved.current) b.add(l);
    for (const l of live.current) {
      if (l.type === 'note') b.addNote(String(l.text), (l.role as 'user' | 'system' | 'error') ?? 'system');
      else b.add(l);
    }
    setConv(b.snapshot());
    setCliNotes([...notes.current]);
  });

  useEffect(() => {
    Promise.all([invoke<GeminiModelInfo[]>('get_gemini_models'), invoke<GeminiConfig>('get_gemini_config').catch(() => null)])
      .then(([list, config]) => {
        setModels(Array.isArray(list) ? list : []);
        setModel((m) => m || config?.defaultModel || 'gemini-2.5-pro');
        setApproval((a) => a || config?.approvalMode || 'auto_edit');
      })
      .catch((e) => toast.error(e, 'Reading the Gemini models'));
  }, [toast]);

  const load = useCallback(
    async (sid: string) => {
      setLoading(true);
      try {
        const detail = await invoke<GeminiSessionDetail>('get_gemini_session_detail', { projectPath, sessionId: sid });
        saved.current = chatToLines(detail);
        live.current = [];
        setLoadError(undefined);
      } catch (e) {
        setLoadError(e);
      } finally {
        setLoading(false);
        publish();
      }
    },
    [projectPath, publish],
  );

  useEffect(() => {
    if (initialSid) void load(initialSid).then(() => reattach(initialSid));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [initialSid, load]);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [conv, cliNotes]);

  const finish = useCallback(
    (success: boolean, outcome?: StreamOutcome['complete']) => {
      const run = runRef.current;
      if (!run) return;
      run.unlisten.forEach((u) => u());
      runRef.current = null;
      setRunning(false);
      setCancelling(false);
      if (run.cancelled) live.current.push({ type: 'note', text: 'Run cancelled.' });
      else if (outcome?.errorType === 'untrusted_folder') {
        // The prompt never ran: its bubble goes until the user trusts the folder and it is sent.
        const i = live.current.findIndex((l) => l.type === 'note' && l.role === 'user' && l.text === run.prompt);
        if (i >= 0) live.current.splice(i, 1);
        setUntrusted({ message: outcome.errorMessage ?? '', prompt: run.prompt });
      }
      else if (!success) live.current.push({ type: 'note', role: 'error', text: outcome?.errorMessage ?? `The run ended with an error${outcome?.exitCode != null ? ` (exit code ${outcome.exitCode})` : ''}.` });
      publish();
      void run.checkpoint?.completed(run.cliSession).then(() => setPromptsTick((t) => t + 1));
      if (run.cliSession) {
        setSessionId(run.cliSession);
        onSession?.(run.cliSession);
        if (success) load(run.cliSession);
      }
    },
    [load, onSession, publish],
  );

  // A run's events, once its id is known.
  const follow = (run: Run, id: string, gate: OutputGate = (cb) => cb) => {
    run.id = id;
    run.unlisten.push(
      listen<string>(`gemini-output:${id}`, gate((payload: string) => {
        let msg: unknown;
        try {
          msg = JSON.parse(String(payload));
        } catch {
          return;
        }
        const r = addStreamMessage(live.current, msg);
        if (r.complete) run.outcome = r.complete;
        publish();
      })),
      listen<string>(`gemini-error:${id}`, (payload) => {
        try {
          const m = JSON.parse(String(payload));
          notes.current.push(String(m?.error?.message ?? payload));
        } catch {
          notes.current.push(String(payload));
        }
        publish();
      }),
      listen<{ backend_session_id: string; cli_session_id: string }>('gemini-cli-session-id', (p) => {
        if (p?.backend_session_id !== id) return;
        run.cliSession = p.cli_session_id;
        void run.checkpoint?.sent(p.cli_session_id);
      }),
      listen<boolean>(`gemini-complete:${id}`, (ok) => finish(ok === true, run.outcome)),
      listen<boolean>(`gemini-cancelled:${id}`, () => {
        run.cancelled = true;
        finish(false);
      }),
    );
    if (run.cancelWanted) cancelRun(run);
  };

  // Opened while a run of this chat goes on (started from another page or window): its output so
  // far, then the live output, with Cancel.
  const reattach = useCallback(
    async (sid: string) => {
      let run: Run | null = null;
      const going = await joinRun(
        'gemini',
        sid,
        (eventId, gate) => {
          if (runRef.current) return;
          run = { prompt: '', unlisten: [], cliSession: sid };
          runRef.current = run;
          setRunning(true);
          follow(run, eventId, gate);
        },
        (found) => {
          if (!run || runRef.current !== run) return;
          run.prompt = found.task;
          for (const line of found.output.split('\n')) {
            if (!line.trim()) continue;
            try {
              const r = addStreamMessage(live.current, JSON.parse(line));
              if (r.complete) run.outcome = r.complete;
            } catch {
              /* not a message */
            }
          }
          publish();
        },
      );
      // The run ended before it could be followed: the history shows it.
      const r = run as Run | null;
      if (!going && r && runRef.current === r) {
        r.unlisten.forEach((u) => u());
        runRef.current = null;
        setRunning(false);
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [publish],
  );

  const consent = useCheckpointConsent();
  const send = async (text: string, trust = false) => {
    if (!text.trim() || runRef.current) return;
    await consent.ensure(projectPath);
    if (runRef.current) return;
    setUntrusted(null);
    const run: Run = { prompt: text, unlisten: [] };
    runRef.current = run;
    // The prompt's checkpoint: before the run when the chat is known, else once the run names it.
    run.checkpoint = new PromptCheckpoint('gemini', projectPath, text, (e) => toast.error(e, 'Recording the checkpoint'));
    if (sessionId) {
      run.cliSession = sessionId;
      await run.checkpoint.sent(sessionId);
    }
    setRunning(true);
    setCliProblem(false);
    live.current.push({ type: 'note', role: 'user', text });
    notes.current = [];
    publish();
    // The run announces its id before the command returns; take the one for this folder.
    const unInit = listen<{ session_id: string; project_path: string }>('gemini-session-init', (p) => {
      if (!run.id && p?.project_path === projectPath) {
        unInit();
        follow(run, p.session_id);
      }
    });
    run.unlisten.push(unInit);
    const includeDirectories = folders
      .split(/[\n,]/)
      .map((f) => f.trim())
      .filter(Boolean);
    const options: Record<string, unknown> = { projectPath, prompt: text, model, approvalMode: approval };
    if (includeDirectories.length) options.includeDirectories = includeDirectories;
    if (sessionId) options.sessionId = sessionId;
    if (trust || trustSession || trustFolder) options.trustWorkspace = true;
    try {
      await invoke('execute_gemini', { options });
      // Text typed while the run was starting is the next prompt: only the sent one is cleared.
      setPrompt((p) => (p === text ? '' : p));
    } catch (e) {
      run.unlisten.forEach((u) => u());
      runRef.current = null;
      setRunning(false);
      setCliProblem(errorText(e).startsWith('Gemini CLI not found'));
      live.current.push({ type: 'note', role: 'error', text: describeError(e, 'Could not start Gemini') });
      publish();
      toast.error(e, 'Could not start Gemini');
    }
  };

  // Cancels this run only: before its id is known, the cancel waits for it.
  const cancelRun = async (run: Run) => {
    if (!run.id) {
      run.cancelWanted = true;
      return;
    }
    try {
      await invoke('cancel_gemini', { sessionId: run.id });
    } catch (e) {
      toast.error(e, 'Cancelling');
      setCancelling(false);
    }
  };
  const cancel = () => {
    const run = runRef.current;
    if (!run) return;
    setCancelling(true);
    cancelRun(run);
  };

  useEffect(() => () => runRef.current?.unlisten.forEach((u) => u()), []);

  const title = sessionId ? `Gemini session ${sessionId.slice(0, 8)}` : 'New Gemini session';

  return (
    <>
      {consent.dialog}
    <EngineSessionFrame
      engine="Gemini"
      badgeClass="badge accent"
      rootAttrs={{ 'data-testid': 'gemini-session' }}
      title={title}
      projectPath={projectPath}
      sessionId={sessionId}
      onClose={onClose}
      running={running}
      loading={loading}
      onReload={load}
      loadError={loadError}
      loadWhat="Loading the Gemini session"
      empty={conv.messages.length === 0}
      scroller={scroller}
      promptsTick={promptsTick}
      onRewound={(sid) => {
        live.current = [];
        load(sid);
        setPromptsTick((t) => t + 1);
      }}
      prompt={prompt}
      setPrompt={setPrompt}
      onSend={() => send(prompt)}
      onCancel={cancel}
      cancelling={cancelling}
      cancelDisabled={cancelling}
      options={
        <>
          <ModelPicker label="Gemini model" models={models} value={model} onChange={setModel} />
          <select aria-label="Approval mode" value={approval} onChange={(e) => setApproval(e.target.value)}>
            {APPROVAL_MODES.map(([id, label]) => (
              <option key={id} value={id}>
                {label}
              </option>
            ))}
            {approval && !APPROVAL_MODES.some(([id]) => id === approval) && <option value={approval}>{approval}</option>}
          </select>
          <input
            aria-label="Extra folders"
            className="mono"
            style={{ width: 200 }}
            placeholder="Extra folders (comma-separated)"
            title="Folders besides the project that Gemini may read and change"
            value={folders}
            onChange={(e) => setFolders(e.target.value)}
          />
        </>
      }
    >
      <ConversationView conv={conv} assistantName="Gemini" />
      {cliProblem && <CliProblem name="Gemini" tool="gemini" settings="gemini" />}
      {untrusted && (
        <div className="note note-warn" role="alert" data-testid="gemini-untrusted">
          <div>{untrusted.message || 'Gemini CLI does not trust this folder and stopped before running the prompt.'}</div>
          <div className="row" style={{ marginTop: 6 }}>
            <button
              className="primary small"
              onClick={() => {
                setTrustSession(true);
                void send(untrusted.prompt, true);
              }}
            >
              Trust for this session
            </button>
            <button
              className="small"
              title="Every Gemini run started here in this folder is trusted, until you forget it"
              onClick={() => {
                localStorage.setItem(trustKey, '1');
                setTrustFolder(true);
                void send(untrusted.prompt, true);
              }}
            >
              Always trust this folder
            </button>
            <button className="small" onClick={() => setUntrusted(null)}>
              Not now
            </button>
          </div>
        </div>
      )}
      {trustFolder && (
        <div className="small muted row" data-testid="gemini-folder-trusted">
          <span>Gemini runs in this folder are trusted by your choice.</span>
          <button
            className="small"
            onClick={() => {
              localStorage.removeItem(trustKey);
              setTrustFolder(false);
            }}
          >
            Forget
          </button>
        </div>
      )}
      {cliNotes.length > 0 && (
        <details className="small muted" data-testid="gemini-cli-notes">
          <summary>Messages from the Gemini CLI ({cliNotes.length})</summary>
          <pre className="mono" style={{ whiteSpace: 'pre-wrap', margin: 0 }}>
            {cliNotes.join('\n')}
          </pre>
        </details>
      )}
    </EngineSessionFrame>
    </>
  );
}
