import { useEffect, type ReactNode } from 'react';
import type { CommandName } from '../lib/commands';
import { listen } from '../lib/ipc';
import { ErrorNote, Spinner, useCommand } from './ui';

/** An engine's session list, read again whenever one of its runs completes. */
export function useEngineSessions<T>(engine: 'codex' | 'gemini', command: CommandName, args: Record<string, unknown> = {}) {
  const sessions = useCommand<T[]>(command, args);
  useEffect(
    () => listen(`${engine}-complete`, () => sessions.reload()),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  return sessions;
}

/**
 * The card of one engine's sessions in a project folder, beside its Claude sessions: the count,
 * "New … session", the engine's own `actions`, Reload and the list's error; the rows are the engine's.
 */
export function EngineSessionsCard({
  engine,
  count,
  busy,
  newHash,
  actions,
  onReload,
  error,
  children,
}: {
  engine: 'Codex' | 'Gemini';
  count: number;
  busy: boolean;
  /** The page address of a new session in this folder. */
  newHash: string;
  actions?: ReactNode;
  onReload: () => void;
  error: unknown;
  children: ReactNode;
}) {
  return (
    <div className="card tight" data-testid={`${engine.toLowerCase()}-sessions`}>
      <div className="row" style={{ padding: '6px 10px', borderBottom: '1px solid var(--border)' }}>
        <b>{engine} sessions</b>
        <span className="muted small">{count}</span>
        <span className="grow" />
        {busy && <Spinner />}
        <button className="small primary" onClick={() => (location.hash = newHash)}>
          New {engine} session
        </button>
        {actions}
        <button className="small" onClick={onReload}>
          Reload
        </button>
      </div>
      <ErrorNote error={error} what={`Listing ${engine} sessions`} />
      {children}
    </div>
  );
}
