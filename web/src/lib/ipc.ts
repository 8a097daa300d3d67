import type { CommandName } from './commands';
// The one way pages talk to the backend: commands over `POST /ipc/<command>` and events over a
// single shared WebSocket at `/ipc/events`. Both carry the launch token, which the page takes
// from its start address once (then drops from the address bar) and keeps for the tab.

export type Unlisten = () => void;
/** What an event frame carries beside its payload: a run's output line has its number in the run's output. */
export type EventMeta = { line?: number };
type Handler = (payload: unknown, meta: EventMeta) => void;

/** Failure of a backend command; `message` is the backend's own text. */
export class CommandError extends Error {
  readonly command: string;
  constructor(command: string, message: string) {
    super(message);
    this.name = 'CommandError';
    this.command = command;
  }
}

/** True when the backend does not (yet) know the command. */
export function isMissingCommand(err: unknown): boolean {
  return err instanceof Error && /^Command \S+ not found$/.test(err.message);
}

export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === 'string') return err;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}

export interface WindowParams {
  kind: 'main' | 'session';
  label: string;
  tabId?: string;
  sessionId?: string;
  projectPath?: string;
  engine?: string;
  /** The folder of the Claude session's files, when not the one named after the path. */
  projectId?: string;
}

/** Which window this page is, from its address: session windows carry `window=session&tab_id=…`. */
export function windowParams(search: string = location.search): WindowParams {
  const q = new URLSearchParams(search);
  if (q.get('window') === 'session') {
    const tabId = q.get('tab_id') ?? '';
    return {
      kind: 'session',
      label: `session-window-${tabId}`,
      tabId,
      sessionId: q.get('session_id') ?? undefined,
      projectPath: q.get('project_path') ?? undefined,
      engine: q.get('engine') ?? undefined,
      projectId: q.get('project_id') ?? undefined,
    };
  }
  return { kind: 'main', label: 'main' };
}

const TOKEN_KEY = 'varnel-token';

/**
 * The launch token: from the start address (removed from the address bar at once), else from
 * this tab's storage, else from the window that opened this one.
 */
function takeToken(): string {
  let token = '';
  try {
    const url = new URL(location.href);
    const fromAddress = url.searchParams.get('token');
    if (fromAddress !== null) {
      token = fromAddress;
      url.searchParams.delete('token');
      history.replaceState(history.state, '', url.pathname + url.search + url.hash);
    }
  } catch {
    /* no address to read */
  }
  try {
    if (!token) token = sessionStorage.getItem(TOKEN_KEY) ?? '';
    if (!token && window.opener) token = (window.opener as Window).sessionStorage.getItem(TOKEN_KEY) ?? '';
    if (token) sessionStorage.setItem(TOKEN_KEY, token);
  } catch {
    /* storage refused: the token lives as long as this page */
  }
  return token;
}

const token = takeToken();
const params = windowParams();
export const windowLabel = params.label;

export async function invoke<T = unknown>(cmd: CommandName, args: Record<string, unknown> = {}): Promise<T> {
  let res: Response;
  try {
    res = await fetch(`/ipc/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Varnel-Window': windowLabel, 'X-Varnel-Token': token },
      body: JSON.stringify(args),
      credentials: 'omit',
    });
  } catch (e) {
    throw new CommandError(cmd, `Cannot reach the Varnel backend (${errorText(e)})`);
  }
  const text = await res.text();
  let body: unknown = text;
  if (text.length > 0) {
    try {
      body = JSON.parse(text);
    } catch {
      body = text;
    }
  } else {
    body = null;
  }
  if (res.ok) return body as T;
  if (res.status === 403 || res.status === 401) {
    throw new CommandError(cmd, 'Varnel refused the request: this page belongs to an earlier start of Varnel. Open the address Varnel printed at its latest start.');
  }
  const msg = typeof body === 'string' && body ? body : `${cmd} failed with HTTP ${res.status}`;
  throw new CommandError(cmd, msg);
}

// ---- events ---------------------------------------------------------------

const handlers = new Map<string, Set<Handler>>();
const statusListeners = new Set<(up: boolean) => void>();
const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();
let socket: WebSocket | null = null;
let connected = false;
let retryDelay = 300;
let nextCallId = 1;
let started = false;

export type WindowOp =
  | { op: 'window'; action: 'open'; label: string; url: string; title?: string; width?: number; height?: number }
  | { op: 'window'; action: 'focus' | 'close' | 'show' };

/** Carries out a window operation the shell asks of this page. Exported for tests of the page. */
export function applyWindowOp(msg: WindowOp): void {
  switch (msg.action) {
    case 'open': {
      const features = msg.width && msg.height ? `width=${msg.width},height=${msg.height}` : '';
      const w = window.open(msg.url, msg.label, features);
      if (!w) window.dispatchEvent(new CustomEvent('varnel:popup-blocked', { detail: { url: msg.url, label: msg.label } }));
      if (w && msg.title) {
        try {
          w.addEventListener('load', () => {
            if (!w.document.title || w.document.title === 'Varnel') w.document.title = msg.title ?? '';
          });
        } catch {
          /* cross-window access may be refused; the page sets its own title */
        }
      }
      break;
    }
    case 'focus':
    case 'show':
      window.focus();
      break;
    case 'close':
      window.close();
      break;
  }
}

function setConnected(up: boolean) {
  if (connected === up) return;
  connected = up;
  statusListeners.forEach((l) => l(up));
}

function dispatch(data: string) {
  let msg: Record<string, unknown>;
  try {
    msg = JSON.parse(data);
  } catch {
    return;
  }
  if (typeof msg.event === 'string') {
    const set = handlers.get(msg.event);
    if (set) {
      const meta: EventMeta = typeof msg.line === 'number' ? { line: msg.line } : {};
      for (const h of [...set]) {
        try {
          h(msg.payload, meta);
        } catch (e) {
          console.error(`listener for ${msg.event} failed`, e);
        }
      }
    }
    return;
  }
  if (msg.op === 'window') {
    applyWindowOp(msg as unknown as WindowOp);
    return;
  }
  if (msg.op === 'reply' && typeof msg.id === 'number') {
    const p = pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    if (msg.ok) p.resolve(msg.result);
    else p.reject(new Error(typeof msg.error === 'string' ? msg.error : 'Shell operation failed'));
  }
}

function connect() {
  const proto = location.protocol === 'https:' ? 'wss' : 'ws';
  // A browser socket cannot carry headers: the token travels as an offered subprotocol.
  const ws = new WebSocket(`${proto}://${location.host}/ipc/events?label=${encodeURIComponent(windowLabel)}`, [
    'varnel',
    `varnel-token.${token}`,
  ]);
  socket = ws;
  ws.onopen = () => {
    retryDelay = 300;
    setConnected(true);
  };
  ws.onmessage = (ev) => {
    if (typeof ev.data === 'string') dispatch(ev.data);
  };
  ws.onclose = () => {
    if (socket === ws) socket = null;
    setConnected(false);
    for (const [id, p] of pending) {
      pending.delete(id);
      p.reject(new Error('Connection to the Varnel backend was lost'));
    }
    setTimeout(connect, retryDelay);
    retryDelay = Math.min(retryDelay * 2, 5000);
  };
  ws.onerror = () => {
    /* onclose follows and schedules the reconnect */
  };
}

/** Opens the shared event socket; safe to call more than once. */
export function startEvents(): void {
  if (started) return;
  started = true;
  connect();
}

export function listen<T = unknown>(event: string, cb: (payload: T, meta: EventMeta) => void): Unlisten {
  startEvents();
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  const h = cb as Handler;
  set.add(h);
  return () => {
    const s = handlers.get(event);
    if (!s) return;
    s.delete(h);
    if (s.size === 0) handlers.delete(event);
  };
}

export function onConnectionChange(cb: (up: boolean) => void): Unlisten {
  statusListeners.add(cb);
  cb(connected);
  return () => statusListeners.delete(cb);
}

/** Calls one of the shell's own operations (e.g. "plugin:window|set_title") over the event socket. */
export function shellCall<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  startEvents();
  return new Promise<T>((resolve, reject) => {
    if (!socket || socket.readyState !== WebSocket.OPEN) {
      reject(new Error('Not connected to the Varnel backend'));
      return;
    }
    const id = nextCallId++;
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    socket.send(JSON.stringify({ op: 'call', id, cmd, args }));
  });
}

/** Sets the window's title: the document's, and the native window's when there is one. */
export function setWindowTitle(title: string): void {
  document.title = title;
  shellCall('plugin:window|set_title', { title }).catch(() => {
    /* a browser tab has no native title to set */
  });
}
