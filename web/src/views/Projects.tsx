import { useEffect, useMemo, useRef, useState } from 'react';
import { invoke, listen } from '../lib/ipc';
import type { Engine, Project, Session } from '../lib/types';
import { basename, formatEpoch, formatIso, truncate } from '../lib/format';
import { openSessionWindow } from '../lib/windows';
import { CopyButton, Empty, isTypingTarget, ErrorNote, PageHeader, Spinner, TableScroll, useBusy, useCommand, useConfirm, useToast } from '../components/ui';
import { activityTime, claudeCommand, hasClaude, homeFolder, newestSessionTime, useProjectActivity, type ProjectActivity } from '../lib/projects';
import { SessionView } from './SessionView';
import { projectIdOf } from '../lib/conversation';
import { GeminiSessionView } from './GeminiSessionView';
import { GeminiSessions } from '../components/GeminiSessions';
import { geminiSessionHash } from '../lib/gemini';
import { FolderPicker } from '../components/Files';
import { GitInitOffer } from '../components/Git';
import { CodexSessionView } from './codex/CodexSession';
import { CodexSessionList } from './codex/CodexSessionList';

type Route =
  | { kind: 'list'; projectId?: string }
  | { kind: 'session'; projectPath: string; sessionId?: string; sessionProjectId?: string }
  | { kind: 'gemini'; projectPath: string; sessionId?: string }
  | { kind: 'codex'; projectPath: string; sessionId?: string };

function parseRest(rest: string): Route {
  const [kind, a, b, c] = rest.split('/');
  if (kind === 's' && a) {
    const projectPath = decodeURIComponent(a);
    const sessionId = b && b !== 'new' ? decodeURIComponent(b) : undefined;
    return { kind: 'session', projectPath, sessionId, sessionProjectId: sessionId && c ? decodeURIComponent(c) : undefined };
  }
  if (kind === 'g' && a) return { kind: 'gemini', projectPath: decodeURIComponent(a), sessionId: b && b !== 'new' ? decodeURIComponent(b) : undefined };
  if (kind === 'c' && a) return { kind: 'codex', projectPath: decodeURIComponent(a), sessionId: b && b !== 'new' ? decodeURIComponent(b) : undefined };
  if (kind === 'p' && a) return { kind: 'list', projectId: decodeURIComponent(a) };
  return { kind: 'list' };
}

/**
 * The page of one Claude session. `sessionProjectId` is the folder the session's files are in; it
 * is named only when it is not the folder today's CLI names after the path (an older naming).
 */
export function sessionHash(projectPath: string, sessionId?: string, sessionProjectId?: string) {
  const folder = sessionId && sessionProjectId && sessionProjectId !== projectIdOf(projectPath) ? `/${encodeURIComponent(sessionProjectId)}` : '';
  return `#/projects/s/${encodeURIComponent(projectPath)}/${sessionId ? encodeURIComponent(sessionId) : 'new'}${folder}`;
}

function projectHash(projectId: string) {
  return `#/projects/p/${encodeURIComponent(projectId)}`;
}

export function ProjectsView({ rest, nav }: { rest: string; nav: number }) {
  const route = parseRest(rest);
  const toast = useToast();
  if (route.kind === 'gemini') {
    const { projectPath } = route;
    return (
      <GeminiSessionView
        key={`${nav}|${projectPath}|${route.sessionId ?? 'new'}`}
        projectPath={projectPath}
        sessionId={route.sessionId}
        onSession={(sid) => {
          if (sid !== route.sessionId) history.replaceState(null, '', geminiSessionHash(projectPath, sid));
        }}
        onClose={() => history.back()}
      />
    );
  }
  if (route.kind === 'codex') {
    return (
      <CodexSessionView
        key={`${nav}|${route.projectPath}|${route.sessionId ?? 'new'}`}
        projectPath={route.projectPath}
        sessionId={route.sessionId}
        onSession={(tid) => history.replaceState(null, '', `#/projects/c/${encodeURIComponent(route.projectPath)}/${encodeURIComponent(tid)}`)}
        onClose={() => history.back()}
      />
    );
  }
  if (route.kind === 'session') {
    const openWindow = (sid: string) =>
      openSessionWindow(sid, route.projectPath, undefined, sid === route.sessionId ? route.sessionProjectId : undefined).catch((e) =>
        toast.error(e, 'Opening the session window'),
      );
    return (
      <SessionView
        key={`${nav}|${route.projectPath}|${route.sessionId ?? 'new'}|${route.sessionProjectId ?? ''}`}
        projectPath={route.projectPath}
        sessionId={route.sessionId}
        sessionProjectId={route.sessionProjectId}
        onSession={(sid) => {
          if (sid !== route.sessionId) history.replaceState(null, '', sessionHash(route.projectPath, sid));
        }}
        onOpenWindow={openWindow}
        onClose={() => history.back()}
      />
    );
  }
  return <ProjectBrowser selectedId={route.projectId} />;
}

function ProjectBrowser({ selectedId }: { selectedId?: string }) {
  const projects = useCommand<Project[]>('list_projects');
  const [showHidden, setShowHidden] = useState(false);
  const [filter, setFilter] = useState('');
  const [newPath, setNewPath] = useState('');
  const [picking, setPicking] = useState<string | null>(null);
  const filterRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLUListElement>(null);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === '/' && !isTypingTarget(e.target)) {
        e.preventDefault();
        filterRef.current?.focus();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // Most recently used first: by the newest session's last message, read per project after the listing.
  const activity = useProjectActivity(projects.data);
  const list = useMemo(() => {
    const q = filter.trim().toLowerCase();
    const all = [...(projects.data ?? [])].sort((a, b) => activityTime(b, activity.get(b.id)) - activityTime(a, activity.get(a.id)));
    return q ? all.filter((p) => p.path.toLowerCase().includes(q) || p.id.toLowerCase().includes(q)) : all;
  }, [projects.data, filter, activity]);

  const selected = projects.data?.find((p) => p.id === selectedId);
  // The MCP page works for the project last opened here.
  useEffect(() => {
    if (selected) sessionStorage.setItem('varnel.project', selected.path);
  }, [selected]);

  // Finished runs add sessions and projects.
  useEffect(
    () => listen('claude-complete', () => projects.reload()),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  const moveSelection = (delta: number) => {
    if (list.length === 0) return;
    const i = list.findIndex((p) => p.id === selectedId);
    const next = list[Math.max(0, Math.min(list.length - 1, i < 0 ? 0 : i + delta))];
    history.replaceState(null, '', projectHash(next.id));
    window.dispatchEvent(new HashChangeEvent('hashchange'));
    listRef.current?.querySelector<HTMLElement>(`[data-project-id="${CSS.escape(next.id)}"]`)?.scrollIntoView({ block: 'nearest' });
  };

  return (
    <div className="page fill">
      <PageHeader title="Projects" sub="Folders with Claude Code, Codex or Gemini sessions in your home folder.">
        <form
          className="row"
          onSubmit={(e) => {
            e.preventDefault();
            if (newPath.trim()) location.hash = sessionHash(newPath.trim());
          }}
        >
          <input
            aria-label="Project folder for a new session"
            placeholder="/path/to/folder"
            value={newPath}
            onChange={(e) => setNewPath(e.target.value)}
            style={{ width: 260 }}
          />
          <button type="button" onClick={async () => setPicking(newPath.trim() || (await homeFolder()) || '/')}>
            Browse…
          </button>
          <button type="submit" disabled={!newPath.trim()}>
            New session in folder
          </button>
          <button type="button" disabled={!newPath.trim()} onClick={() => (location.hash = geminiSessionHash(newPath.trim()))}>
            New Gemini session
          </button>
          <button type="button" disabled={!newPath.trim()} onClick={() => (location.hash = `#/projects/c/${encodeURIComponent(newPath.trim())}/new`)}>
            New Codex session
          </button>
        </form>
        {picking !== null && (
          <FolderPicker
            initial={picking}
            onClose={() => setPicking(null)}
            onPick={(p) => {
              setPicking(null);
              setNewPath(p);
            }}
          />
        )}
        <button onClick={projects.reload}>Reload</button>
        <button className={showHidden ? 'primary' : ''} onClick={() => setShowHidden((s) => !s)}>
          Hidden projects
        </button>
      </PageHeader>
      {showHidden && <HiddenProjects onChange={projects.reload} />}
      <div className="split">
        <section className="card tight" style={{ display: 'flex', flexDirection: 'column', minHeight: 0 }}>
          <div style={{ padding: 8, borderBottom: '1px solid var(--border)' }}>
            <input
              ref={filterRef}
              type="search"
              placeholder="Filter  ( / )"
              aria-label="Filter projects"
              value={filter}
              onChange={(e) => setFilter(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'ArrowDown') {
                  e.preventDefault();
                  listRef.current?.focus();
                  moveSelection(selectedId ? 1 : 0);
                }
              }}
              style={{ width: '100%' }}
            />
          </div>
          <ErrorNote error={projects.error} what="Listing projects" />
          {projects.loading && !projects.data && (
            <div style={{ padding: 12 }}>
              <Spinner label="Loading projects…" />
            </div>
          )}
          {projects.data && list.length === 0 && <Empty>{filter ? 'No project matches.' : 'No projects yet.'}</Empty>}
          <ul
            className="list"
            ref={listRef}
            tabIndex={0}
            aria-label="Projects"
            data-testid="project-list"
            style={{ overflow: 'auto', flex: 1 }}
            onKeyDown={(e) => {
              if (e.key === 'ArrowDown' || e.key === 'j') {
                e.preventDefault();
                moveSelection(1);
              } else if (e.key === 'ArrowUp' || e.key === 'k') {
                e.preventDefault();
                moveSelection(-1);
              }
            }}
          >
            {list.map((p) => (
              <li
                key={p.id}
                data-project-id={p.id}
                data-activity={activity.has(p.id) ? 'read' : 'pending'}
                className={`list-item ${p.id === selectedId ? 'selected' : ''}`}
                onClick={() => (location.hash = projectHash(p.id))}
              >
                <div className="grow">
                  <div className="title ellipsis">{basename(p.path)}</div>
                  <div className="meta ellipsis mono" title={p.path}>
                    {p.path}
                  </div>
                  <div className="activity" data-testid="project-activity">
                    {activity.get(p.id)?.missing && (
                      <span className="badge danger" title="The project folder no longer exists">
                        folder missing
                      </span>
                    )}{' '}
                    {formatActivity(p, activity.get(p.id))}
                  </div>
                </div>
                <EngineBadges engines={p.engines} />
                {hasClaude(p) && (
                  <span className="badge" title="Claude sessions">
                    {p.sessions.length}
                  </span>
                )}
              </li>
            ))}
          </ul>
        </section>
        <section style={{ minHeight: 0, overflow: 'auto' }}>
          {selected ? (
            <ProjectDetail key={selected.id} project={selected} missing={activity.get(selected.id)?.missing ?? false} onChanged={projects.reload} />
          ) : (
            <Empty>{selectedId && projects.data ? 'That project is no longer listed.' : 'Select a project to see its sessions.'}</Empty>
          )}
        </section>
      </div>
    </div>
  );
}

const ENGINE_NAMES: Record<Engine, string> = { claude: 'Claude', codex: 'Codex', gemini: 'Gemini' };

/** Which engines have sessions in a project's folder. */
function EngineBadges({ engines }: { engines?: Engine[] }) {
  return (
    <span className="row" style={{ gap: 2, flexWrap: 'nowrap' }} data-testid="project-engines" aria-label="Engines with sessions">
      {(engines ?? ['claude']).map((e) => (
        <span key={e} className="badge" data-engine={e}>
          {ENGINE_NAMES[e] ?? e}
        </span>
      ))}
    </span>
  );
}

function formatActivity(p: Project, a: ProjectActivity | undefined): string {
  return a?.last ? formatIso(a.last) : formatEpoch(p.created_at);
}

/** A hidden project's path: from its sessions, else decoded from its folder name. */
function HiddenPath({ id }: { id: string }) {
  const sessions = useCommand<Session[]>('get_project_sessions', { projectId: id });
  const path = sessions.data?.find((s) => s.project_path)?.project_path ?? id.replace(/-/g, '/');
  return (
    <span className="grow" style={{ minWidth: 0 }}>
      <div className="ellipsis" title={path}>
        {basename(path)}
      </div>
      <div className="mono small muted ellipsis" title={`${path}\nfolder ${id}`}>
        {path}
      </div>
    </span>
  );
}

function HiddenProjects({ onChange }: { onChange: () => void }) {
  const hidden = useCommand<string[]>('list_hidden_projects');
  const [busy, run] = useBusy();
  const toast = useToast();
  const confirm = useConfirm();
  const restore = (id: string) =>
    run(async () => {
      toast.success(await invoke<string>('restore_project', { projectId: id }));
      hidden.reload();
      onChange();
    }, 'Restoring the project');
  const purge = async (id: string) => {
    const ok = await confirm({
      title: 'Delete project permanently',
      body: (
        <>
          Delete every session file of <b className="mono">{id}</b>? This cannot be undone.
        </>
      ),
      confirm: 'Delete permanently',
      danger: true,
    });
    if (!ok) return;
    await run(async () => {
      toast.success(await invoke<string>('delete_project_permanently', { projectId: id }));
      hidden.reload();
      onChange();
    }, 'Deleting the project');
  };
  return (
    <section className="card" aria-label="Hidden projects">
      <h2>Hidden projects</h2>
      <ErrorNote error={hidden.error} what="Listing hidden projects" />
      {hidden.data && hidden.data.length === 0 && <div className="muted">No hidden projects.</div>}
      <ul className="list">
        {hidden.data?.map((id) => (
          <li key={id} className="list-item" style={{ cursor: 'default' }}>
            <HiddenPath id={id} />
            <button className="small" disabled={busy} onClick={() => restore(id)}>
              Restore
            </button>
            <button className="small danger" disabled={busy} onClick={() => purge(id)}>
              Delete permanently
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

function ProjectDetail({ project, missing, onChanged }: { project: Project; missing: boolean; onChanged: () => void }) {
  // A folder used only with Codex or Gemini has no Claude folder to list, hide or delete.
  const claude = hasClaude(project);
  const sessions = useCommand<Session[]>(claude ? 'get_project_sessions' : null, { projectId: project.id });
  useEffect(
    () => listen('claude-complete', () => sessions.reload()),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  const [checked, setChecked] = useState<Set<string>>(new Set());
  const [busy, run] = useBusy();
  const toast = useToast();
  const confirm = useConfirm();

  const sorted = useMemo(
    () =>
      [...(sessions.data ?? [])].sort((a, b) =>
        (b.last_message_timestamp ?? b.message_timestamp ?? '').localeCompare(a.last_message_timestamp ?? a.message_timestamp ?? '') || b.created_at - a.created_at,
      ),
    [sessions.data],
  );

  const hide = async () => {
    const ok = await confirm({
      title: 'Hide project',
      body: 'The project disappears from the list; its files stay. You can restore it from “Hidden projects”.',
      confirm: 'Hide',
    });
    if (!ok) return;
    await run(async () => {
      toast.success(await invoke<string>('delete_project', { projectId: project.id }));
      location.hash = '#/projects';
      onChanged();
    }, 'Hiding the project');
  };

  const purge = async () => {
    const ok = await confirm({
      title: 'Delete project permanently',
      body: (
        <>
          Delete all {project.sessions.length} session files of <b className="mono">{project.path}</b>? The project folder itself is not touched. This
          cannot be undone.
        </>
      ),
      confirm: 'Delete permanently',
      danger: true,
    });
    if (!ok) return;
    await run(async () => {
      toast.success(await invoke<string>('delete_project_permanently', { projectId: project.id }));
      location.hash = '#/projects';
      onChanged();
    }, 'Deleting the project');
  };

  const deleteSessions = async (ids: string[]) => {
    // Each session is deleted in its own folder: a project can have sessions under an older and a
    // newer folder naming of its path.
    const byFolder = new Map<string, string[]>();
    for (const id of ids) {
      const folder = sessions.data?.find((s) => s.id === id)?.project_id ?? project.id;
      byFolder.set(folder, [...(byFolder.get(folder) ?? []), id]);
    }
    const ok = await confirm({
      title: ids.length === 1 ? 'Delete session' : `Delete ${ids.length} sessions`,
      body: 'The session files are deleted. This cannot be undone.',
      confirm: 'Delete',
      danger: true,
    });
    if (!ok) return;
    await run(async () => {
      let msg = '';
      if (ids.length === 1) msg = await invoke<string>('delete_session', { sessionId: ids[0], projectId: [...byFolder.keys()][0] });
      else if (byFolder.size === 1) msg = await invoke<string>('delete_sessions_batch', { sessionIds: ids, projectId: [...byFolder.keys()][0] });
      else {
        try {
          for (const [folder, group] of byFolder) await invoke<string>('delete_sessions_batch', { sessionIds: group, projectId: folder });
        } finally {
          // What was deleted before a failure is gone: show the list as it is now.
          sessions.reload();
          onChanged();
        }
        msg = `Successfully deleted ${ids.length} sessions`;
      }
      toast.success(msg);
      setChecked(new Set());
      sessions.reload();
      onChanged();
    }, 'Deleting sessions');
  };

  const toggle = (id: string) =>
    setChecked((c) => {
      const n = new Set(c);
      if (n.has(id)) n.delete(id);
      else n.add(id);
      return n;
    });

  const allChecked = sorted.length > 0 && sorted.every((s) => checked.has(s.id));

  // The opener reports nothing back: say what was asked, and offer the path for when nothing opens.
  const openFolder = () =>
    run(async () => {
      await invoke('open_directory_in_explorer', { directoryPath: project.path });
      toast.info('Asked the desktop to show the folder. If no file manager opens, use “Copy path”.');
    }, 'Opening the folder');
  const newest = sessions.data ? newestSessionTime(sessions.data) : undefined;

  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 10 }}>
      <div className="card">
        <div className="project-head">
          <h2 style={{ marginBottom: 2 }}>{basename(project.path)}</h2>
          <div className="mono small muted path-text" data-testid="project-path">
            {project.path}
          </div>
          <div className="small muted" data-testid="last-activity">
            {/* The folder's own time only stands in for a project without sessions, never while they load. */}
            Last activity {newest ? formatIso(newest) : sessions.data || !claude ? formatEpoch(project.created_at) : '…'}
          </div>
        </div>
        {missing && (
          <div className="note note-error" role="alert" style={{ marginTop: 8 }} data-testid="folder-missing">
            This folder no longer exists. Its sessions can still be read, but Claude cannot run in it until the folder is back.
          </div>
        )}
        <div className="row" style={{ marginTop: 8 }}>
          <button className="primary" onClick={() => (location.hash = sessionHash(project.path))}>
            New session
          </button>
          <CopyButton
            small={false}
            text={claudeCommand(project.path)}
            label="Copy terminal command"
            title={`Copy the command that starts Claude Code in this folder in a terminal:\n${claudeCommand(project.path)}`}
            what="Copying the command"
          />
          <button onClick={openFolder} disabled={busy || missing} title="Show the folder in the file manager">
            Open folder
          </button>
          <CopyButton small={false} text={project.path} label="Copy path" what="Copying the path" />
          {claude && (
            <button onClick={hide} disabled={busy}>
              Hide
            </button>
          )}
          {claude && (
            <button className="danger" onClick={purge} disabled={busy}>
              Delete…
            </button>
          )}
        </div>
        <div style={{ marginTop: 8 }}>
          <GitInitOffer projectPath={project.path} />
        </div>
      </div>
      <div className="card tight">
        <div className="row" style={{ padding: '6px 10px', borderBottom: '1px solid var(--border)' }}>
          <b>Claude sessions</b>
          <span className="muted small">{sorted.length}</span>
          <span className="grow" />
          {busy && <Spinner />}
          {checked.size > 0 && (
            <button className="small danger" onClick={() => deleteSessions([...checked])} disabled={busy}>
              Delete {checked.size} selected
            </button>
          )}
          <button className="small" onClick={sessions.reload}>
            Reload
          </button>
        </div>
        <ErrorNote error={sessions.error} what="Listing sessions" />
        {sessions.loading && !sessions.data && (
          <div style={{ padding: 12 }}>
            <Spinner label="Loading sessions…" />
          </div>
        )}
        {sessions.data && sorted.length === 0 && <Empty>No sessions in this project.</Empty>}
        {!claude && <Empty>No Claude sessions in this folder yet.</Empty>}
        {sorted.length > 0 && (
          <TableScroll>
          <table className="grid" data-testid="session-list">
            <thead>
              <tr>
                <th style={{ width: 24 }}>
                  <input
                    type="checkbox"
                    aria-label="Select all sessions"
                    checked={allChecked}
                    onChange={() => setChecked(allChecked ? new Set() : new Set(sorted.map((s) => s.id)))}
                  />
                </th>
                <th>First message</th>
                <th>Model</th>
                <th>Last message</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {sorted.map((s) => (
                <tr key={s.id} data-session-id={s.id} className={checked.has(s.id) ? 'selected' : ''}>
                  <td>
                    <input type="checkbox" aria-label={`Select session ${s.id}`} checked={checked.has(s.id)} onChange={() => toggle(s.id)} />
                  </td>
                  <td>
                    <a href={sessionHash(project.path, s.id, s.project_id)} className="session-link" style={{ display: 'block', minWidth: 160 }}>
                      {truncate(s.first_message ?? '(no message)', 120)}
                    </a>
                    <div className="mono muted small">{s.id}</div>
                  </td>
                  <td className="mono small nowrap">{s.model ?? '—'}</td>
                  <td className="nowrap small">{formatIso(s.last_message_timestamp ?? s.message_timestamp)}</td>
                  <td>
                    <div className="row end">
                      <button
                        className="small"
                        onClick={() => openSessionWindow(s.id, project.path, truncate(s.first_message ?? s.id, 60), s.project_id).catch((e) => toast.error(e, 'Opening the session window'))}
                      >
                        Window
                      </button>
                      <button className="small danger" onClick={() => deleteSessions([s.id])} disabled={busy}>
                        Delete
                      </button>
                    </div>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          </TableScroll>
        )}
      </div>
      <GeminiSessions projectPath={project.path} />
      <CodexSessionList projectPath={project.path} />
    </div>
  );
}
