import { invoke, type EventMeta } from './ipc';
import type { ProcessInfo, RunningSession } from './types';

/** Wraps a run's output listener so that it gets only the lines the output so far did not hold. */
export type OutputGate = <T>(cb: (payload: T) => void) => (payload: T, meta: EventMeta) => void;

/**
 * Takes up a run that goes on (started from another page or window) of one session of `engine`:
 * listens to it first — `follow` gets the id its events carry and a gate for its output listener —
 * then reads its output so far for `showSoFar`, and then passes on the live lines after those, in
 * order: a line sent while the output so far was read is neither lost nor shown twice.
 * Answers false when no such run goes on (the listeners `follow` set up are then the caller's to drop).
 */
export async function joinRun(
  engine: 'claude' | 'codex' | 'gemini',
  sessionId: string,
  follow: (eventId: string, gate: OutputGate) => void,
  showSoFar: (run: RunningSession) => void,
): Promise<boolean> {
  const list = await invoke<ProcessInfo[]>('list_running_sessions').catch(() => []);
  const entry = (Array.isArray(list) ? list : []).find((p) => p.engine === engine && (p.session_id === sessionId || p.cli_session_id === sessionId));
  if (!entry?.session_id) return false;
  let seen: number | null = null; // lines in the output so far, once read
  const held: (() => void)[] = [];
  const gate: OutputGate = (cb) => (payload, meta) => {
    if (seen === null) held.push(() => gate(cb)(payload, meta));
    else if (!(meta?.line && meta.line <= seen)) cb(payload);
  };
  follow(entry.session_id, gate);
  const found = await invoke<RunningSession | null>('get_running_session', { engine, sessionId: entry.session_id }).catch(() => null);
  if (found) showSoFar(found);
  seen = found ? Number(found.output_lines) || 0 : 0;
  held.splice(0).forEach((f) => f());
  return found !== null;
}
