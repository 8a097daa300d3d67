import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from 'react';
import { errorText, invoke, isMissingCommand } from '../lib/ipc';
import { copyText } from '../lib/clipboard';
import { inEnglish } from '../lib/english';
import type { CommandName } from '../lib/commands';

// ---- toasts ---------------------------------------------------------------

type ToastKind = 'error' | 'success' | 'info';
interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}
interface ToastApi {
  error: (err: unknown, context?: string) => void;
  success: (text: string) => void;
  info: (text: string) => void;
}

const ToastContext = createContext<ToastApi>({ error: () => {}, success: () => {}, info: () => {} });

/** Plain words for a command failure; a command the backend lacks is said so. */
export function describeError(err: unknown, context?: string): string {
  const msg = inEnglish(errorText(err));
  const text = isMissingCommand(err) ? `This feature is not available in this build (${msg}).` : msg;
  return context ? `${context}: ${text}` : text;
}

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const nextId = useRef(1);
  const push = useCallback((kind: ToastKind, text: string) => {
    const id = nextId.current++;
    setToasts((t) => [...t.slice(-4), { id, kind, text }]);
    setTimeout(() => setToasts((t) => t.filter((x) => x.id !== id)), kind === 'error' ? 9000 : 3500);
  }, []);
  const api = useRef<ToastApi>({
    error: (err, context) => push('error', describeError(err, context)),
    success: (text) => push('success', inEnglish(text)),
    info: (text) => push('info', inEnglish(text)),
  });
  return (
    <ToastContext.Provider value={api.current}>
      {children}
      <div className="toasts" role="status" aria-live="polite">
        {toasts.map((t) => (
          <div
            key={t.id}
            className={`toast toast-${t.kind}`}
            onClick={() => setToasts((all) => all.filter((x) => x.id !== t.id))}
          >
            {t.text}
          </div>
        ))}
      </div>
    </ToastContext.Provider>
  );
}

export function useToast(): ToastApi {
  return useContext(ToastContext);
}

// ---- loading a command's result -------------------------------------------

export interface Loaded<T> {
  data: T | undefined;
  error: unknown;
  loading: boolean;
  reload: () => void;
  setData: (v: T) => void;
}

/** Runs a command when the key changes and keeps the last good result. */
export function useCommand<T>(cmd: CommandName | null, args: Record<string, unknown> = {}, deps: unknown[] = []): Loaded<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<unknown>(undefined);
  const [loading, setLoading] = useState(false);
  const [tick, setTick] = useState(0);
  const argsKey = JSON.stringify(args);
  useEffect(() => {
    if (!cmd) return;
    let live = true;
    setLoading(true);
    invoke<T>(cmd, JSON.parse(argsKey))
      .then((v) => {
        if (!live) return;
        setData(v);
        setError(undefined);
      })
      .catch((e) => live && setError(e))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cmd, argsKey, tick, ...deps]);
  return { data, error, loading, reload: () => setTick((t) => t + 1), setData };
}

// ---- small building blocks ------------------------------------------------

export function ErrorNote({ error, what }: { error: unknown; what?: string }) {
  if (!error) return null;
  return (
    <div className={`note ${isMissingCommand(error) ? 'note-muted' : 'note-error'}`} role="alert">
      {describeError(error, what)}
    </div>
  );
}

export function Spinner({ label }: { label?: string }) {
  return (
    <span className="spinner-wrap" aria-live="polite">
      <span className="spinner" aria-hidden="true" />
      {label && <span>{label}</span>}
    </span>
  );
}

export function Empty({ children }: { children: ReactNode }) {
  return <div className="empty">{children}</div>;
}

export function PageHeader({ title, sub, children }: { title: string; sub?: ReactNode; children?: ReactNode }) {
  return (
    <header className="page-header">
      <div>
        <h1>{title}</h1>
        {sub && <div className="sub">{sub}</div>}
      </div>
      <div className="actions">{children}</div>
    </header>
  );
}

interface ConfirmState {
  title: string;
  body: ReactNode;
  confirm: string;
  danger?: boolean;
  resolve: (ok: boolean) => void;
}

const ConfirmContext = createContext<(o: Omit<ConfirmState, 'resolve'>) => Promise<boolean>>(async () => false);

export function ConfirmProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<ConfirmState | null>(null);
  const ask = useCallback(
    (o: Omit<ConfirmState, 'resolve'>) => new Promise<boolean>((resolve) => setState({ ...o, resolve })),
    [],
  );
  const close = (ok: boolean) => {
    state?.resolve(ok);
    setState(null);
  };
  return (
    <ConfirmContext.Provider value={ask}>
      {children}
      {state && (
        <Modal title={state.title} onClose={() => close(false)}>
          <div className="modal-body">{state.body}</div>
          <div className="modal-actions">
            <button onClick={() => close(false)}>Cancel</button>
            <button className={state.danger ? 'danger' : 'primary'} autoFocus onClick={() => close(true)}>
              {state.confirm}
            </button>
          </div>
        </Modal>
      )}
    </ConfirmContext.Provider>
  );
}

export function useConfirm() {
  return useContext(ConfirmContext);
}

// What a keyboard can reach inside a dialog, in document order.
const FOCUSABLE = 'input, select, textarea, button, a[href], [tabindex]:not([tabindex="-1"])';

export function Modal({ title, onClose, children, wide }: { title: string; onClose: () => void; children: ReactNode; wide?: boolean }) {
  const dialog = useRef<HTMLDivElement>(null);
  // Keyboard focus moves into the dialog when it opens (to its first control, the close button
  // last) unless a control of it took focus itself, and goes back where it was when it closes.
  // Done before the dialog is first painted, so no key pressed at once goes elsewhere.
  useLayoutEffect(() => {
    const el = dialog.current;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (el && !el.contains(document.activeElement)) {
      const controls = Array.from(el.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
        (c) => !c.closest('.modal-title') && !c.hasAttribute('disabled'),
      );
      (controls[0] ?? el).focus();
    }
    return () => {
      if (opener && opener.isConnected) opener.focus();
    };
  }, []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        onClose();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [onClose]);
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={dialog} tabIndex={-1} className={`modal ${wide ? 'modal-wide' : ''}`} role="dialog" aria-modal="true" aria-label={title}>
        <div className="modal-title">
          <h2>{title}</h2>
          <button className="icon" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}

/** Tabs as a tab list: the arrow keys, Home and End move to another tab and select it. */
export function Tabs<T extends string>({ value, onChange, items }: { value: T; onChange: (v: T) => void; items: [T, string][] }) {
  const onKeyDown = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    const at = items.findIndex(([id]) => id === value);
    const to =
      e.key === 'ArrowRight' || e.key === 'ArrowDown'
        ? (at + 1) % items.length
        : e.key === 'ArrowLeft' || e.key === 'ArrowUp'
          ? (at - 1 + items.length) % items.length
          : e.key === 'Home'
            ? 0
            : e.key === 'End'
              ? items.length - 1
              : -1;
    if (to < 0 || items.length === 0) return;
    e.preventDefault();
    onChange(items[to][0]);
    e.currentTarget.querySelectorAll<HTMLElement>('[role="tab"]')[to]?.focus();
  };
  return (
    <div className="tabs" role="tablist" onKeyDown={onKeyDown}>
      {items.map(([id, label]) => (
        <button
          key={id}
          role="tab"
          aria-selected={value === id}
          tabIndex={value === id ? 0 : -1}
          className={value === id ? 'active' : ''}
          onClick={() => onChange(id)}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

/** Runs an async action while showing it as busy; failures become toasts and leave inputs untouched. */
export function useBusy(): [boolean, <T>(fn: () => Promise<T>, context?: string) => Promise<T | undefined>] {
  const [busy, setBusy] = useState(false);
  const toast = useToast();
  const run = useCallback(
    async <T,>(fn: () => Promise<T>, context?: string) => {
      setBusy(true);
      try {
        return await fn();
      } catch (e) {
        toast.error(e, context);
        return undefined;
      } finally {
        setBusy(false);
      }
    },
    [toast],
  );
  return [busy, run];
}

/** A small button that puts `text` on the clipboard and says so for a moment. */
export function CopyButton({
  text,
  className,
  label = 'Copy',
  what = 'Copying',
  small = true,
  title = 'Copy to the clipboard',
}: {
  text: string | (() => string);
  className?: string;
  label?: string;
  what?: string;
  small?: boolean;
  title?: string;
}) {
  const [done, setDone] = useState(false);
  const toast = useToast();
  useEffect(() => {
    if (!done) return;
    const t = setTimeout(() => setDone(false), 1500);
    return () => clearTimeout(t);
  }, [done]);
  return (
    <button
      type="button"
      className={`${small ? 'small' : ''} ${className ?? ''}`}
      title={title}
      onClick={(e) => {
        e.stopPropagation();
        copyText(typeof text === 'function' ? text() : text)
          .then(() => setDone(true))
          .catch((err) => toast.error(err, what));
      }}
    >
      {done ? 'Copied' : label}
    </button>
  );
}

// ---- layout ---------------------------------------------------------------

/** Whether a CSS media query matches, kept up to date. */
export function useMediaQuery(query: string): boolean {
  const [matches, setMatches] = useState(() => window.matchMedia(query).matches);
  useEffect(() => {
    const m = window.matchMedia(query);
    const on = () => setMatches(m.matches);
    on();
    m.addEventListener('change', on);
    return () => m.removeEventListener('change', on);
  }, [query]);
  return matches;
}

/**
 * Whether a key event comes from a place where the user types text (a field, a text area, an editable
 * element, or a select). Page shortcuts leave such events alone: a key typed into a field is text.
 */
export function isTypingTarget(target: EventTarget | null): boolean {
  const t = target as HTMLElement | null;
  if (!t || !t.tagName) return false;
  if (t.isContentEditable || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT') return true;
  if (t.tagName !== 'INPUT') return false;
  const type = (t as HTMLInputElement).type;
  return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file'].includes(type);
}

/** Props of a clickable list row: reachable with Tab and chosen with Enter or Space, as by a click. */
export function rowAction(fn: () => void) {
  return {
    tabIndex: 0,
    onClick: fn,
    onKeyDown: (e: ReactKeyboardEvent<HTMLElement>) => {
      // Keys pressed on a control inside the row are that control's own.
      if (e.target !== e.currentTarget || (e.key !== 'Enter' && e.key !== ' ')) return;
      e.preventDefault();
      fn();
    },
  };
}

/**
 * A wide table's frame: scrolls sideways (and down, within `maxHeight`) so that every column can be
 * reached in a small window.
 */
export function TableScroll({ children, maxHeight, className }: { children: ReactNode; maxHeight?: number | string; className?: string }) {
  return (
    <div className={`table-scroll ${className ?? ''}`} style={maxHeight !== undefined ? { maxHeight } : undefined}>
      {children}
    </div>
  );
}

export type IconName = 'menu' | 'folder' | 'play' | 'chart' | 'plug' | 'gear' | 'database' | 'server' | 'puzzle';

const ICON_PATHS: Record<IconName, string> = {
  menu: 'M3 5h14M3 10h14M3 15h14',
  folder: 'M2.5 5.5a1 1 0 0 1 1-1h4l1.5 2h7.5a1 1 0 0 1 1 1v7.5a1 1 0 0 1-1 1h-13a1 1 0 0 1-1-1z',
  play: 'M6 4.5v11l9-5.5z',
  chart: 'M3 16.5h14M5.5 14V9M10 14V4.5M14.5 14v-6.5',
  plug: 'M7 2.5v4M13 2.5v4M5 6.5h10v3a5 5 0 0 1-10 0zM10 14.5v3',
  gear: 'M10 7a3 3 0 1 0 0 6a3 3 0 1 0 0-6zM10 2v2.5M10 15.5V18M2 10h2.5M15.5 10H18M4.3 4.3l1.8 1.8M13.9 13.9l1.8 1.8M4.3 15.7l1.8-1.8M13.9 6.1l1.8-1.8',
  server: 'M3.5 3.5h13v5h-13zM3.5 11.5h13v5h-13zM6.5 6h.01M6.5 14h.01',
  puzzle: 'M4 6.5h3.5a2 2 0 1 1 4 0H15v3.5a2 2 0 1 1 0 4V17H4z',
  database: 'M4 5c0-1.4 2.7-2.5 6-2.5s6 1.1 6 2.5-2.7 2.5-6 2.5S4 6.4 4 5zM4 5v10c0 1.4 2.7 2.5 6 2.5s6-1.1 6-2.5V5M4 10c0 1.4 2.7 2.5 6 2.5s6-1.1 6-2.5',
};

/** A small line icon of the menu. */
export function NavIcon({ name }: { name: IconName }) {
  return (
    <svg width="18" height="18" viewBox="0 0 20 20" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d={ICON_PATHS[name]} />
    </svg>
  );
}
