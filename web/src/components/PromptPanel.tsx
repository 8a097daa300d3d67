// The Prompts panel of a session page, shared by the three engines: each prompt with its git
// checkpoints and the lines it changed, the session's code changes, and the rewind dialog.
import { useEffect, useState } from 'react';
import { invoke, isMissingCommand } from '../lib/ipc';
import type { GitDiffStats, PromptRecord, RewindCapabilities, RewindMode } from '../lib/types';
import type { CheckpointApi } from '../lib/checkpoints';
import { GitInitOffer, formatDiffStats } from './Git';
import { describeError, ErrorNote, Modal, Spinner, useBusy, useConfirm, useToast } from './ui';
import { formatEpoch, truncate } from '../lib/format';
import { inEnglish } from '../lib/english';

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
