import { useEffect, useState, type ReactNode } from 'react';
import { listen, onConnectionChange, invoke } from './lib/ipc';
import { ProvidersView } from './views/Providers';
import { ProjectsView } from './views/Projects';
import { RunningView } from './views/Running';
import { UsageView } from './views/Usage';
import { SettingsView } from './views/Settings';
import { DatabaseView } from './views/Database';
import { Modal, useToast } from './components/ui';
import { SESSION_RUN_FINISHED, listenRelay } from './lib/relay';

export const APP_NAME = 'Varnel';
export const APP_VERSION = __APP_VERSION__;

type Route = 'projects' | 'running' | 'usage' | 'providers' | 'settings' | 'database';

const NAV: { id: Route; label: string }[] = [
  { id: 'projects', label: 'Projects' },
  { id: 'running', label: 'Running' },
  { id: 'usage', label: 'Usage' },
  { id: 'providers', label: 'Providers' },
  { id: 'settings', label: 'Settings' },
  { id: 'database', label: 'Database' },
];

function parseHash(): { route: Route; rest: string } {
  const h = location.hash.replace(/^#\/?/, '');
  const [first, ...rest] = h.split('/');
  const route = (NAV.find((n) => n.id === first)?.id ?? 'projects') as Route;
  return { route, rest: rest.join('/') };
}

export function navigate(route: Route, rest = '') {
  location.hash = `#/${route}${rest ? `/${rest}` : ''}`;
}

/** The route, with a counter of real navigations (address updates through replaceState do not count). */
function useHashRoute() {
  const [state, setState] = useState(() => ({ ...parseHash(), nav: 0 }));
  useEffect(() => {
    const on = () => setState((s) => ({ ...parseHash(), nav: s.nav + 1 }));
    window.addEventListener('hashchange', on);
    return () => window.removeEventListener('hashchange', on);
  }, []);
  return state;
}

/** Number of Claude runs in progress, kept fresh from the session-state events. */
function useRunningCount(): number {
  const [count, setCount] = useState(0);
  useEffect(() => {
    let live = true;
    const refresh = () =>
      invoke<unknown[]>('list_running_claude_sessions')
        .then((l) => live && setCount(Array.isArray(l) ? l.length : 0))
        .catch(() => {});
    refresh();
    const un1 = listen('claude-session-state', refresh);
    const un2 = listen('claude-complete', refresh);
    return () => {
      live = false;
      un1();
      un2();
    };
  }, []);
  return count;
}

export function App() {
  const { route, rest, nav } = useHashRoute();
  const [up, setUp] = useState(false);
  const [help, setHelp] = useState(false);
  const running = useRunningCount();
  const toast = useToast();
  useEffect(() => onConnectionChange(setUp), []);
  // Session windows tell the main page when one of their runs ends.
  useEffect(
    () =>
      listenRelay(SESSION_RUN_FINISHED, (m) => {
        const sid = typeof m.sessionId === 'string' ? m.sessionId.slice(0, 8) : '';
        if (m.success === true) toast.info(`The run in the session window ${sid} finished.`);
        else toast.error(`The run in the session window ${sid} ended with an error.`);
      }),
    [toast],
  );
  useEffect(() => {
    const onBlocked = () => toast.error('The browser blocked the new session window. Allow pop-ups for this page and try again.');
    window.addEventListener('varnel:popup-blocked', onBlocked);
    return () => window.removeEventListener('varnel:popup-blocked', onBlocked);
  }, [toast]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const t = e.target as HTMLElement;
      const typing = t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT' || t.isContentEditable);
      if (e.altKey && !e.ctrlKey && !e.metaKey && /^Digit[1-6]$/.test(e.code)) {
        e.preventDefault();
        navigate(NAV[Number(e.code.slice(5)) - 1].id);
        return;
      }
      if (!typing && e.key === '?' && !e.ctrlKey && !e.metaKey) {
        e.preventDefault();
        setHelp((h) => !h);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  let view: ReactNode;
  switch (route) {
    case 'projects':
      view = <ProjectsView rest={rest} nav={nav} />;
      break;
    case 'running':
      view = <RunningView />;
      break;
    case 'usage':
      view = <UsageView />;
      break;
    case 'providers':
      view = <ProvidersView />;
      break;
    case 'settings':
      view = <SettingsView tab={rest} />;
      break;
    case 'database':
      view = <DatabaseView />;
      break;
  }

  return (
    <div className="app">
      <nav className="sidebar" aria-label="Main">
        <div className="brand">
          <strong>{APP_NAME}</strong>
          <span className="version" data-testid="app-version">
            v{APP_VERSION}
          </span>
        </div>
        {NAV.map((n, i) => (
          <button
            key={n.id}
            className={`nav-item ${route === n.id ? 'active' : ''}`}
            aria-current={route === n.id ? 'page' : undefined}
            onClick={() => navigate(n.id)}
            title={`Alt+${i + 1}`}
          >
            <span>{n.label}</span>
            {n.id === 'running' && running > 0 ? (
              <span className="badge ok" data-testid="running-count">
                {running}
              </span>
            ) : (
              <span className="kbd-hint">Alt+{i + 1}</span>
            )}
          </button>
        ))}
        <div className="sidebar-foot">
          <span className={`dot ${up ? 'up' : 'down'}`} />
          <span>{up ? 'Connected' : 'Connecting…'}</span>
          <button className="link small" style={{ marginLeft: 'auto' }} onClick={() => setHelp(true)}>
            Keys ?
          </button>
        </div>
      </nav>
      <main className="main">{view}</main>
      {help && (
        <Modal title="Keyboard" onClose={() => setHelp(false)}>
          <table className="kbd-help">
            <tbody>
              <tr>
                <td>
                  <kbd>Alt</kbd>+<kbd>1</kbd>…<kbd>6</kbd>
                </td>
                <td>Switch view</td>
              </tr>
              <tr>
                <td>
                  <kbd>/</kbd>
                </td>
                <td>Focus the filter of a list</td>
              </tr>
              <tr>
                <td>
                  <kbd>↑</kbd> <kbd>↓</kbd> <kbd>Enter</kbd>
                </td>
                <td>Move in a list and open</td>
              </tr>
              <tr>
                <td>
                  <kbd>Ctrl</kbd>+<kbd>Enter</kbd>
                </td>
                <td>Send the prompt / run the SQL</td>
              </tr>
              <tr>
                <td>
                  <kbd>Ctrl</kbd>+<kbd>S</kbd>
                </td>
                <td>Save the file in a text editor</td>
              </tr>
              <tr>
                <td>
                  <kbd>Esc</kbd>
                </td>
                <td>Close a dialog, cancel a running prompt</td>
              </tr>
              <tr>
                <td>
                  <kbd>?</kbd>
                </td>
                <td>This help</td>
              </tr>
            </tbody>
          </table>
        </Modal>
      )}
    </div>
  );
}
