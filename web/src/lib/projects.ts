// What the project list knows beyond the listing itself: when a project was last used (its newest
// session's last message) and whether its folder still exists. Both are read per project, a few at a
// time, and kept until the project's listing time changes.
import { useEffect, useState } from 'react';
import { errorText, invoke } from './ipc';
import { projectIdOf } from './conversation';
import type { Project, Session } from './types';

export interface ProjectActivity {
  /** Time of the newest session message (RFC 3339), when any session has one. */
  last?: string;
  /** The project folder is gone (or is no folder). */
  missing: boolean;
}

const cache = new Map<string, { stamp: number; value: ProjectActivity }>();
const PARALLEL = 4;

/** The newest message time among sessions, as RFC 3339 text. */
export function newestSessionTime(sessions: Session[]): string | undefined {
  let best: string | undefined;
  let bestMs = -Infinity;
  for (const s of sessions) {
    const t = s.last_message_timestamp ?? s.message_timestamp;
    const ms = t ? Date.parse(t) : NaN;
    if (!Number.isNaN(ms) && ms > bestMs) {
      bestMs = ms;
      best = t!;
    }
  }
  return best;
}

/** Whether a folder no longer exists, from the answer of listing it. */
export async function folderMissing(path: string): Promise<boolean> {
  try {
    await invoke('list_directory_contents', { directoryPath: path });
    return false;
  } catch (e) {
    return /^Path (does not exist|is not a directory)/.test(errorText(e));
  }
}

/**
 * The folder (project id) that holds Claude session `sessionId` of `projectPath`: a project can have
 * sessions under an older and a newer folder naming of its path, and each session names its own.
 * Undefined when the listed project of the path has no such session.
 */
export async function findSessionFolder(projectPath: string, sessionId: string): Promise<string | undefined> {
  const projects = await invoke<Project[]>('list_projects').catch((): Project[] => []);
  const id = projectIdOf(projectPath);
  for (const p of Array.isArray(projects) ? projects : []) {
    if (!hasClaude(p) || (p.path !== projectPath && projectIdOf(p.path) !== id)) continue;
    const sessions = await invoke<Session[]>('get_project_sessions', { projectId: p.id }).catch((): Session[] => []);
    const found = (Array.isArray(sessions) ? sessions : []).find((s) => s.id === sessionId);
    if (found) return found.project_id;
  }
  return undefined;
}

/** Whether Claude has sessions (a project folder of its own) for the project. */
export function hasClaude(p: Project): boolean {
  return !p.engines || p.engines.includes('claude');
}

async function readActivity(p: Project): Promise<ProjectActivity> {
  const [sessions, missing] = await Promise.all([
    hasClaude(p) ? invoke<Session[]>('get_project_sessions', { projectId: p.id }).catch(() => [] as Session[]) : Promise.resolve([] as Session[]),
    folderMissing(p.path),
  ]);
  return { last: newestSessionTime(Array.isArray(sessions) ? sessions : []), missing };
}

/** Activity of every listed project; entries appear as they are read. */
export function useProjectActivity(projects: Project[] | undefined): Map<string, ProjectActivity> {
  const [map, setMap] = useState<Map<string, ProjectActivity>>(() => new Map());
  useEffect(() => {
    if (!projects) return;
    let live = true;
    const known = new Map<string, ProjectActivity>();
    const todo: Project[] = [];
    for (const p of projects) {
      const c = cache.get(p.id);
      if (c && c.stamp === p.created_at) known.set(p.id, c.value);
      else todo.push(p);
    }
    setMap(new Map(known));
    const worker = async () => {
      for (let p = todo.shift(); p && live; p = todo.shift()) {
        const value = await readActivity(p);
        cache.set(p.id, { stamp: p.created_at, value });
        if (live) setMap((m) => new Map(m).set(p!.id, value));
      }
    };
    for (let i = 0; i < PARALLEL; i++) void worker();
    return () => {
      live = false;
    };
  }, [projects]);
  return map;
}

/** Milliseconds for ordering: the newest session's time, else the listing's time. */
export function activityTime(p: Project, a: ProjectActivity | undefined): number {
  const ms = a?.last ? Date.parse(a.last) : NaN;
  return Number.isNaN(ms) ? p.created_at * 1000 : ms;
}

/** A path as one word for a POSIX shell. */
export function shellQuote(s: string): string {
  return /^[\w@%+=:,./-]+$/.test(s) ? s : `'${s.replace(/'/g, `'\\''`)}'`;
}

/** The terminal command that starts Claude Code in a folder, resuming a session when given. */
export function claudeCommand(projectPath: string, sessionId?: string): string {
  // The session id is a file name: quoted like the path, so that it stays one word when pasted.
  return `cd ${shellQuote(projectPath)} && claude${sessionId ? ` --resume ${shellQuote(sessionId)}` : ''}`;
}

let home: Promise<string | null> | null = null;

/**
 * The user's home folder. The backend names no home folder on its own; the user-scope subagent
 * folder (which that command creates if missing) lies at <home>/.claude/agents.
 */
export function homeFolder(): Promise<string | null> {
  home ??= invoke<string>('open_agents_directory')
    .then((p) => (typeof p === 'string' && p.endsWith('/.claude/agents') ? p.slice(0, -'/.claude/agents'.length) || '/' : null))
    .catch(() => null);
  return home;
}
