// Messages between the main page and the session windows, relayed by the backend. Every relayed
// event reaches every window (a broadcast once per session window), so payloads carry an id and
// listeners drop repeats.
import { invoke, listen, windowLabel, type Unlisten } from './ipc';

export const SESSION_WINDOW_OPENED = 'varnel:session-window-opened';
export const SESSION_RUN_FINISHED = 'varnel:session-run-finished';
export const SETTINGS_CHANGED = 'varnel:settings-changed';

export interface RelayMessage {
  id: string;
  from: string;
  [key: string]: unknown;
}

function message(data: Record<string, unknown>): string {
  const id = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
  return JSON.stringify({ ...data, id, from: windowLabel });
}

/** Tells the main page something; a closed main page is not an error. */
export function tellMain(eventName: string, data: Record<string, unknown> = {}): void {
  invoke('emit_to_window', { windowLabel: 'main', eventName, payload: message(data) }).catch(() => {});
}

/** Tells every open session window something; resolves to how many there were. */
export function tellSessionWindows(eventName: string, data: Record<string, unknown> = {}): Promise<number> {
  return invoke<number>('broadcast_to_session_windows', { eventName, payload: message(data) }).catch(() => 0);
}

/** Listens for a relayed message, once per message however often it arrives. */
export function listenRelay(eventName: string, cb: (msg: RelayMessage) => void): Unlisten {
  const mine = new Set<string>();
  return listen<unknown>(eventName, (payload) => {
    let msg: RelayMessage;
    try {
      msg = JSON.parse(String(payload));
    } catch {
      return;
    }
    if (!msg || typeof msg.id !== 'string' || mine.has(msg.id)) return;
    mine.add(msg.id);
    if (mine.size > 200) mine.delete(mine.values().next().value as string);
    cb(msg);
  });
}
