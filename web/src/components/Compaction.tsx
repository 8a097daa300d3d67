import { useEffect, useState } from 'react';
import { invoke } from '../lib/ipc';
import type { AutoCompactConfig, SessionContext } from '../lib/types';
import { Modal, useBusy, useToast } from './ui';

export type HookExecutionResult = {
  success: boolean;
  output: string;
  error: string | null;
  execution_time_ms: number;
  hook_command: string;
};
export type HookChainResult = {
  event: string;
  total_hooks: number;
  successful: number;
  failed: number;
  results: HookExecutionResult[];
  should_continue: boolean;
};

/** Runs the project's hook chain of one of the app's own events; resolves to null when it fails. */
export async function triggerAppHook(event: string, sessionId: string, projectPath: string, data: unknown = null): Promise<HookChainResult | null> {
  try {
    return await invoke<HookChainResult>('trigger_hook_event', {
      event,
      context: { event, session_id: sessionId, project_path: projectPath, data },
    });
  } catch {
    return null;
  }
}

function compactCount(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1000) return `${(n / 1000).toFixed(n >= 10000 ? 0 : 1)}k`;
  return String(n);
}

function statusText(s: SessionContext['status']): string {
  if (typeof s !== 'string') return `compaction failed: ${s.CompactionFailed || 'no reason given'}`;
  return s === 'Compacting' ? 'compacting' : s.toLowerCase();
}

const lastCounts = new Map<string, SessionContext>();

/**
 * The session's context use as the auto-compact monitor sees it (tokens against the threshold, a
 * meter), its compaction status, and "Compact now" with optional instructions.
 */
export function ContextMeter({
  sessionId,
  projectPath,
  model,
  disabled,
  onCompacted,
}: {
  sessionId: string;
  projectPath: string;
  model: string;
  disabled?: boolean;
  onCompacted?: () => void;
}) {
  const [ctx, setCtx] = useState<SessionContext | null>(null);
  const [read, setRead] = useState(false);
  const [cfg, setCfg] = useState<AutoCompactConfig | null>(null);
  const [tick, setTick] = useState(0);
  const [asking, setAsking] = useState(false);
  const [instructions, setInstructions] = useState('');
  const [busy, run] = useBusy();
  const toast = useToast();

  useEffect(() => {
    let live = true;
    invoke<SessionContext | null>('get_session_context_stats', { sessionId })
      .then((c) => {
        // A cancelled run leaves the monitor with no count (or 0) for the session, though its context
        // did not shrink: the last count seen stays shown.
        const last = lastCounts.get(sessionId);
        const shown = c && c.current_tokens > 0 ? c : (last ?? c ?? null);
        if (shown && shown.current_tokens > 0) lastCounts.set(sessionId, shown);
        if (live) setCtx(shown);
      })
      .catch(() => live && setCtx(lastCounts.get(sessionId) ?? null))
      .finally(() => live && setRead(true));
    invoke<AutoCompactConfig>('get_auto_compact_config')
      .then((c) => live && setCfg(c))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [sessionId, tick]);

  const threshold = cfg ? Math.trunc(cfg.max_context_tokens * cfg.compaction_threshold) : 0;
  const share = ctx && threshold ? Math.min(1, ctx.current_tokens / threshold) : 0;
  const level = share >= 1 ? 'danger' : share >= 0.8 ? 'warn' : 'ok';
  const compacting = ctx?.status === 'Compacting';

  const compact = () =>
    run(async () => {
      // A session the monitor has not seen yet (no run since the program started) is registered first.
      if (!ctx) await invoke('register_auto_compact_session', { sessionId, projectPath, model });
      setAsking(false);
      const text = instructions.trim();
      await invoke('trigger_manual_compaction', { sessionId, ...(text ? { customInstructions: text } : {}) });
      toast.success('The session was compacted.');
      setTick((t) => t + 1);
      onCompacted?.();
    }, 'Compacting the session');

  return (
    <>
      <span
        className={`context-meter ${level}`}
        data-testid="context-stats"
        data-read={read ? 'yes' : undefined}
        title={
          ctx
            ? `Context: ${ctx.current_tokens.toLocaleString()} tokens${threshold ? ` of ${threshold.toLocaleString()} before automatic compaction` : ''}\n${ctx.message_count} messages, ${ctx.compaction_count} compactions, ${statusText(ctx.status)}`
            : 'No token count yet: it appears after a run in this window.'
        }
      >
        <span className="meter" aria-hidden="true">
          <span className="fill" style={{ width: `${Math.round(share * 100)}%` }} />
        </span>
        <span data-testid="context-tokens">
          {ctx ? compactCount(ctx.current_tokens) : '–'}
          {threshold ? ` / ${compactCount(threshold)}` : ''} tokens
        </span>
        {ctx && ctx.status !== 'Active' && <span data-testid="context-status">· {statusText(ctx.status)}</span>}
      </span>
      <button className="small" onClick={() => setAsking(true)} disabled={disabled || busy || compacting} data-testid="compact-now">
        {busy || compacting ? 'Compacting…' : 'Compact'}
      </button>
      {asking && (
        <Modal title="Compact this session" onClose={() => setAsking(false)}>
          <p className="small muted">
            Claude summarises the conversation so far to free context. The strategy of Settings › Context is used; text below is added to
            it and kept for later compactions.
          </p>
          <textarea
            aria-label="Custom instructions"
            rows={4}
            style={{ width: '100%' }}
            placeholder="Optional: what to keep, e.g. the open tasks and file names"
            value={instructions}
            onChange={(e) => setInstructions(e.target.value)}
          />
          <div className="row end" style={{ marginTop: 8 }}>
            <button onClick={() => setAsking(false)}>Cancel</button>
            <button className="primary" onClick={compact} data-testid="compact-confirm">
              Compact now
            </button>
          </div>
        </Modal>
      )}
    </>
  );
}

/** The last hook chain the app ran for this session, with each hook's outcome. */
export function HookChainBadge({ chain }: { chain: HookChainResult }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button
        className={`small badge ${chain.failed ? 'danger' : 'ok'}`}
        onClick={() => setOpen(true)}
        data-testid="hook-chain"
        title={`${chain.event}: ${chain.successful} of ${chain.total_hooks} hooks succeeded`}
      >
        Hooks {chain.successful}/{chain.total_hooks}
      </button>
      {open && (
        <Modal title={`Hook chain: ${chain.event}`} onClose={() => setOpen(false)} wide>
          <table className="grid" data-testid="hook-results">
            <thead>
              <tr>
                <th>Command</th>
                <th>Outcome</th>
                <th>Time</th>
                <th>Output</th>
              </tr>
            </thead>
            <tbody>
              {chain.results.map((r, i) => (
                <tr key={i}>
                  <td className="mono small">{r.hook_command}</td>
                  <td>
                    <span className={`badge ${r.success ? 'ok' : 'danger'}`}>{r.success ? 'ok' : 'failed'}</span>
                  </td>
                  <td className="small">{r.execution_time_ms} ms</td>
                  <td>
                    <pre className="small" style={{ margin: 0, whiteSpace: 'pre-wrap' }}>
                      {r.error ?? r.output}
                    </pre>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </Modal>
      )}
    </>
  );
}
