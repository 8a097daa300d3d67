import { useEffect, useState, type ReactNode } from 'react';
import { listen, onConnectionChange, invoke } from './lib/ipc';
import { ProvidersView } from './views/Providers';
import { ProjectsView } from './views/Projects';
import { RunningView } from './views/Running';
import { UsageView } from './views/Usage';
import { SettingsView } from './views/Settings';
import { DatabaseView } from './views/Database';
import { ExtensionsView } from './views/Extensions';
import { McpView } from './views/Mcp';
import { CLI_PATH_CHANGED } from './views/settings/CliPath';
import { Modal, NavIcon, isTypingTarget, useMediaQuery, useToast, type IconName } from './components/ui';
import { SESSION_RUN_FINISHED, listenRelay } from './lib/relay';
import type { ClaudeVersionStatus } from './lib/types';

export const APP_NAME = 'Varnel';
export const APP_VERSION = __APP_VERSION__;

type Route = 'projects' | 'running' | 'usage' | 'providers' | 'mcp' | 'extensions' | 'settings' | 'database';

// `icon` is drawn in the folded sidebar; an entry without one shows its first letter there.
const NAV: { id: Route; label: string; icon?: IconName }[] = [
  { id: 'projects', label: 'Projects', icon: 'folder' },
  { id: 'running', label: 'Running', icon: 'play' },
  { id: 'usage', label: 'Usage', icon: 'chart' },
  { id: 'providers', label: 'Providers', icon: 'plug' },
  { id: 'mcp', label: 'MCP', icon: 'server' },
  { id: 'extensions', label: 'Extensions', icon: 'puzzle' },
  { id: 'settings', label: 'Settings', icon: 'gear' },
  { id: 'database', label: 'Database', icon: 'database' },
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
    // The address may have changed after the first render read it and before this listener was
    // there (a slow start): that change is taken now instead of being lost.
    const now = parseHash();
    setState((s) => (s.route === now.route && s.rest === now.rest ? s : { ...now, nav: s.nav + 1 }));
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
      invoke<unknown[]>('list_running_sessions')
        .then((l) => live && setCount(Array.isArray(l) ? l.length : 0))
        .catch(() => {});
    refresh();
    const un1 = listen('claude-session-state', refresh);
    const un2 = listen('claude-complete', refresh);
    // Runs of the other engines come and go too.
    const others = ['codex-session-init', 'codex-complete', 'gemini-session-init', 'gemini-complete', 'gemini-cancelled'].map((n) => listen(n, refresh));
    return () => {
      live = false;
      un1();
      un2();
      others.forEach((u) => u());
    };
  }, []);
  return count;
}

/** Whether the Claude CLI could be run at start (null while checking or when the check itself failed). */
function useClaudeInstalled(): [boolean | null, () => void] {
  const [installed, setInstalled] = useState<boolean | null>(null);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let live = true;
    invoke<ClaudeVersionStatus>('check_claude_version')
      .then((v) => live && setInstalled(v?.is_installed === true))
      .catch(() => live && setInstalled(null));
    return () => {
      live = false;
    };
  }, [tick]);
  return [installed, () => setTick((t) => t + 1)];
}

export function App() {
  const { route, rest, nav } = useHashRoute();
  const [up, setUp] = useState(false);
  const [help, setHelp] = useState(false);
  const running = useRunningCount();
  const toast = useToast();
  const [claudeInstalled, recheckClaude] = useClaudeInstalled();
  const [cliNoticeClosed, setCliNoticeClosed] = useState(false);
  // Leaving the CLI settings checks again, so that a path set there clears the notice.
  useEffect(() => {
    if (claudeInstalled === false && !(route === 'settings' && rest === 'cli')) recheckClaude();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [route, rest]);
  // A path accepted on the settings page checks again at once.
  useEffect(() => {
    const on = () => recheckClaude();
    window.addEventListener(CLI_PATH_CHANGED, on);
    return () => window.removeEventListener(CLI_PATH_CHANGED, on);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  // Below 960px the sidebar folds into a rail of icons; the menu button opens it over the page.
  // On wider windows the user may fold it too; that choice is remembered.
  const narrow = useMediaQuery('(max-width: 959px)');
  const [folded, setFolded] = useState(() => localStorage.getItem('varnel.sidebar') === 'folded');
  const [menuOpen, setMenuOpen] = useState(false);
  const rail = narrow || folded;
  useEffect(() => setMenuOpen(false), [route, rest]);
  useEffect(() => {
    if (!menuOpen) return;
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && setMenuOpen(false);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [menuOpen]);
  const toggleFold = () => {
    if (narrow) {
      setMenuOpen((o) => !o);
      return;
    }
    setMenuOpen(false);
    setFolded((f) => {
      localStorage.setItem('varnel.sidebar', f ? 'open' : 'folded');
      return !f;
    });
  };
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
      const typing = isTypingTarget(e.target);
      if (e.altKey && !e.ctrlKey && !e.metaKey && /^Digit[1-9]$/.test(e.code) && Number(e.code.slice(5)) <= NAV.length) {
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
    case 'mcp':
      view = <McpView />;
      break;
    case 'extensions':
      view = <ExtensionsView />;
      break;
    case 'settings':
      view = <SettingsView tab={rest} />;
      break;
    case 'database':
      view = <DatabaseView />;
      break;
  }

  return (
    <div className={`app ${rail ? 'rail' : ''} ${rail && menuOpen ? 'menu-open' : ''}`}>
      <nav className="sidebar" aria-label="Main">
        <div className="brand">
          <button
            className="icon fold"
            onClick={toggleFold}
            aria-label={rail && !menuOpen ? 'Show the menu' : narrow ? 'Hide the menu' : 'Fold the menu'}
            aria-expanded={!rail || menuOpen}
            title={rail && !menuOpen ? 'Show the menu' : 'Fold the menu'}
          >
            <NavIcon name="menu" />
          </button>
          <strong>{APP_NAME}</strong>
          <span className="version" data-testid="app-version">
            v{APP_VERSION}
          </span>
        </div>
        {NAV.map((n, i) => (
          <button
            key={n.id}
            data-route={n.id}
            className={`nav-item ${route === n.id ? 'active' : ''}`}
            aria-current={route === n.id ? 'page' : undefined}
            onClick={() => navigate(n.id)}
            title={`${n.label} (Alt+${i + 1})`}
          >
            <span className="nav-icon" aria-hidden="true">
              {n.icon ? <NavIcon name={n.icon} /> : n.label.slice(0, 1)}
            </span>
            <span className="nav-label">{n.label}</span>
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
          <span className={`dot ${up ? 'up' : 'down'}`} title={up ? 'Connected' : 'Connecting…'} />
          <span className="nav-label">{up ? 'Connected' : 'Connecting…'}</span>
          <button className="link small nav-label" style={{ marginLeft: 'auto' }} onClick={() => setHelp(true)}>
            Keys ?
          </button>
        </div>
      </nav>
      {rail && menuOpen && <div className="menu-backdrop" onMouseDown={() => setMenuOpen(false)} />}
      <main className="main">
        {claudeInstalled === false && !cliNoticeClosed && (
          <div className="note note-warn first-run" role="alert" data-testid="cli-missing">
            <span className="grow">
              <b>Claude Code was not found.</b> Varnel runs the <span className="mono">claude</span> command-line tool, which is not installed
              here or not on the search path. Install it, or tell Varnel where it is in{' '}
              <a href="#/settings/cli">Settings → Claude CLI</a>.
            </span>
            <button className="icon" aria-label="Dismiss" onClick={() => setCliNoticeClosed(true)}>
              ×
            </button>
          </div>
        )}
        {view}
      </main>
      {help && (
        <Modal title="Keyboard" onClose={() => setHelp(false)}>
          <table className="kbd-help">
            <tbody>
              <tr>
                <td>
                  <kbd>Alt</kbd>+<kbd>1</kbd>…<kbd>{NAV.length}</kbd>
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
