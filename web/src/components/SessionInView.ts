import { useEffect, useRef } from 'react';
import { triggerAppHook, type HookChainResult } from './Compaction';

export type Engine = 'claude' | 'codex' | 'gemini';

/** The session the user last had in view, in any window of this page's origin. */
type InView = { engine: Engine; projectPath: string; sessionId: string; page: string };

const KEY = 'varnel.sessionInView';
// One id per loaded page (the main window or one session window).
const PAGE = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;

function read(): InView | null {
  try {
    const v = JSON.parse(localStorage.getItem(KEY) ?? '');
    return v && typeof v.engine === 'string' && typeof v.projectPath === 'string' && typeof v.sessionId === 'string' ? v : null;
  } catch {
    return null;
  }
}

function write(v: InView) {
  try {
    localStorage.setItem(KEY, JSON.stringify(v));
  } catch {
    /* storage full or off: the next switch is simply not seen */
  }
}

// A window that goes away leaves no session in view behind it.
if (typeof window !== 'undefined')
  window.addEventListener('pagehide', () => {
    if (read()?.page === PAGE) localStorage.removeItem(KEY);
  });

/**
 * Reports to the project's hooks when the user brings a session into view: on opening its page,
 * and on coming back to a window that shows it.
 * - OnTabSwitch, for the session brought into view, when another session was in view before (in
 *   this window or another one); the payload names the one left.
 * - OnAgentSwitch, for the session brought into view (empty for a new session not yet named),
 *   when the session left was of the same project folder but of another engine.
 * A run that names the session shown (a new session, say) is no switch: the view stays the same.
 */
export function useSessionInView(engine: Engine, projectPath: string, sessionId: string | undefined, onChain?: (c: HookChainResult | null) => void) {
  const sid = useRef(sessionId ?? '');
  const chain = useRef(onChain);
  chain.current = onChain;

  useEffect(() => {
    const enter = () => {
      if (!projectPath) return;
      const prev = read();
      const cur: InView = { engine, projectPath, sessionId: sid.current, page: PAGE };
      if (prev && prev.engine === cur.engine && prev.projectPath === cur.projectPath && prev.sessionId === cur.sessionId) {
        if (prev.page !== PAGE) write(cur);
        return;
      }
      write(cur);
      if (!prev) return;
      const left = { from_engine: prev.engine, from_session_id: prev.sessionId, from_project_path: prev.projectPath };
      if (prev.sessionId && cur.sessionId && (prev.sessionId !== cur.sessionId || prev.engine !== cur.engine))
        void triggerAppHook('OnTabSwitch', cur.sessionId, projectPath, { ...left, engine }).then((c) => chain.current?.(c));
      if (prev.projectPath === projectPath && prev.engine !== engine)
        void triggerAppHook('OnAgentSwitch', cur.sessionId, projectPath, { ...left, engine }).then((c) => chain.current?.(c));
    };
    enter();
    window.addEventListener('focus', enter);
    return () => window.removeEventListener('focus', enter);
  }, [engine, projectPath]);

  // The session shown got its id (or another one) from a run here: noted without any event.
  useEffect(() => {
    sid.current = sessionId ?? '';
    const prev = read();
    if (prev?.page === PAGE && prev.engine === engine && prev.projectPath === projectPath && prev.sessionId !== sid.current)
      write({ ...prev, sessionId: sid.current });
  }, [sessionId, engine, projectPath]);
}
