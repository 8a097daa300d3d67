// Small session files for the browser tests: one Claude session of a few lines in a project folder.
import { mkdirSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';

export const projectIdOf = (p) => p.replace(/[\\/]/g, '-').replace(/:/g, '');

/**
 * Writes one session of `projectDir` under `claudeDir`: a question, an answer by `model` at `time`
 * (ISO text) and, when given, more assistant `content` blocks. The file's modification time is `mtime`
 * (a Date) when given. Returns the session file's path.
 */
export function writeSession(claudeDir, projectDir, { sid, question, time, model = 'claude-sonnet-4-5-20250929', content = [], mtime } = {}) {
  const base = { sessionId: sid, cwd: projectDir, isSidechain: false, userType: 'external', version: '2.1.351' };
  const t0 = new Date(time);
  const later = (s) => new Date(t0.getTime() + s * 1000).toISOString();
  const lines = [
    { ...base, type: 'user', uuid: `${sid}-u`, timestamp: t0.toISOString(), message: { role: 'user', content: question } },
    {
      ...base,
      type: 'assistant',
      uuid: `${sid}-a`,
      parentUuid: `${sid}-u`,
      requestId: `req-${sid}`,
      timestamp: later(5),
      message: {
        id: `msg-${sid}`,
        role: 'assistant',
        model,
        content: [{ type: 'text', text: `Answer to: ${question}` }, ...content],
        usage: { input_tokens: 10, output_tokens: 20, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 },
      },
    },
  ];
  const file = writeSessionLines(claudeDir, projectDir, sid, lines);
  if (mtime) utimesSync(file, mtime, mtime);
  return file;
}

/** Writes `lines` (records, one a line) as session `sid` of `projectDir` under `claudeDir`; returns the file's path. */
export function writeSessionLines(claudeDir, projectDir, sid, lines) {
  const dir = path.join(claudeDir, 'projects', projectIdOf(projectDir));
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${sid}.jsonl`);
  writeFileSync(file, lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
  return file;
}
