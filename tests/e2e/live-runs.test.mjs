// End-to-end: runs of the three engines on one Running page (cancelled from there), and a Codex
// session in a session window that picks up the run going on in it and cancels it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { writeSession } from './fixtures.mjs';
import { closeApp, eventually, invokeIn, makeHome, missingPrerequisite, openApp, shot } from './harness.mjs';

const skip = missingPrerequisite() ?? ((process.env.VARNEL_BIN ?? '').endsWith('mock-bridge.mjs') ? 'needs the real backend' : null);

describe('Live runs of every engine', { skip: skip ?? false }, () => {
  let home, backend, browser, page, projectDir, settingsFile;

  before(async () => {
    home = makeHome();
    projectDir = path.join(home.root, 'work', 'liveruns');
    mkdirSync(projectDir, { recursive: true });
    writeSession(path.join(home.home, '.claude'), projectDir, { sid: '41111111-2222-4333-8444-555555555555', question: 'Claude side', time: '2026-02-01T10:00:00.000Z' });
    settingsFile = path.join(home.home, '.claude', 'settings.json');
    ({ backend, browser, page } = await openApp(home, { viewport: { width: 800, height: 600 } }));
  });

  after(() => closeApp({ home, backend, browser }));

  // The fakes of every engine take their mode from the env of Claude's settings, which all runs share.
  const fakeMode = (mode) => writeFileSync(settingsFile, JSON.stringify({ env: mode ? { FAKE_CLAUDE_MODE: mode, FAKE_CODEX_MODE: mode, FAKE_GEMINI_MODE: mode } : {} }));
  const running = async () => (await invokeIn(page, 'list_running_sessions')).body ?? [];

  test('the Running page lists the runs of all three engines and cancels one', async () => {
    fakeMode('hang');
    assert.ok((await invokeIn(page, 'execute_claude_code', { projectPath: projectDir, prompt: 'Claude waits', model: 'sonnet' })).ok);
    assert.ok((await invokeIn(page, 'execute_codex', { options: { projectPath: projectDir, prompt: 'Codex waits', skipGitRepoCheck: true } })).ok);
    assert.ok((await invokeIn(page, 'execute_gemini', { options: { projectPath: projectDir, prompt: 'Gemini waits', trustWorkspace: true } })).ok);
    assert.equal(await eventually(async () => (await running()).length === 3), true);

    await page.goto(`${backend.origin}/#/running`);
    const list = page.getByTestId('running-list');
    for (const [engine, prompt] of [['claude', 'Claude waits'], ['codex', 'Codex waits'], ['gemini', 'Gemini waits']]) {
      const row = list.locator(`tr[data-engine="${engine}"]`);
      await row.getByText(prompt).waitFor();
      assert.match(await row.textContent(), /liveruns/);
    }
    await shot(page, 'running-three-engines-800x600');

    // Cancel works from here for every engine.
    for (const engine of ['codex', 'gemini', 'claude']) {
      await list.locator(`tr[data-engine="${engine}"]`).getByRole('button', { name: 'Cancel' }).click();
      await list.locator(`tr[data-engine="${engine}"]`).waitFor({ state: 'detached', timeout: 20000 });
    }
    await page.getByText('Nothing is running.').waitFor();
    assert.deepEqual(await running(), []);
  });

  test('a Codex session opens in a window, which takes up its running run and cancels it', async () => {
    fakeMode(null);
    assert.ok((await invokeIn(page, 'execute_codex', { options: { projectPath: projectDir, prompt: 'First Codex prompt', skipGitRepoCheck: true } })).ok);
    const thread = await eventually(async () => {
      const sessions = (await invokeIn(page, 'list_codex_sessions')).body ?? [];
      return sessions.find((s) => s.firstMessage === 'First Codex prompt')?.id;
    });
    assert.ok(thread);
    assert.equal(await eventually(async () => (await running()).length === 0), true);

    // A run of that session goes on, started elsewhere.
    fakeMode('hang');
    assert.ok((await invokeIn(page, 'resume_codex', { sessionId: thread, options: { projectPath: projectDir, prompt: 'Second Codex prompt', skipGitRepoCheck: true } })).ok);
    assert.equal(await eventually(async () => (await running()).some((r) => r.cli_session_id === thread)), true);

    await page.goto(`${backend.origin}/#/projects`);
    await page.getByTestId('project-list').getByText('liveruns', { exact: true }).click();
    const row = page.getByTestId('codex-session-list').locator('tr', { hasText: 'First Codex prompt' });
    await row.scrollIntoViewIfNeeded();
    const [popup] = await Promise.all([page.context().waitForEvent('page'), row.getByRole('button', { name: 'Window' }).click()]);
    await popup.waitForLoadState();
    assert.equal(new URL(popup.url()).searchParams.get('engine'), 'codex');
    await popup.locator('[data-engine="codex"]').waitFor();
    await popup.getByTestId('conversation').locator('[data-role="user"]').getByText('First Codex prompt').waitFor();
    await popup.getByTestId('run-state').getByText('running').waitFor();
    await shot(popup, 'codex-session-window');
    await popup.getByRole('button', { name: 'Cancel' }).click();
    await popup.getByTestId('run-state').getByText('idle').waitFor({ timeout: 20000 });
    assert.deepEqual(await running(), []);
    fakeMode(null);
  });

  // A page that takes up a run going on shows each output line once, with none missing: the
  // lines it read as the output so far and the live ones after them.
  for (const [engine, start, cancel, hash] of [
    ['claude', (p) => invokeIn(page, 'execute_claude_code', { projectPath: p, prompt: 'Count slowly', model: 'sonnet' }), 'cancel_claude_execution', (p, sid) => `#/projects/s/${encodeURIComponent(p)}/${sid}`],
    ['gemini', (p) => invokeIn(page, 'execute_gemini', { options: { projectPath: p, prompt: 'Count slowly', trustWorkspace: true } }), 'cancel_gemini', (p, sid) => `#/projects/g/${encodeURIComponent(p)}/${sid}`],
  ]) {
    test(`a ${engine} session page opened during its run shows its output so far and the live output, each line once`, async () => {
      writeFileSync(settingsFile, JSON.stringify({ env: { FAKE_CLAUDE_MODE: 'slow', FAKE_GEMINI_MODE: 'slow', FAKE_CLAUDE_LINES: '400', FAKE_GEMINI_LINES: '400', FAKE_CLAUDE_DELAY_MS: '40', FAKE_GEMINI_DELAY_MS: '40' } }));
      assert.ok((await start(projectDir)).ok);
      const run = await eventually(async () => (await running()).find((r) => r.engine === engine && r.cli_session_id));
      assert.ok(run);
      await page.goto(`${backend.origin}/${hash(projectDir, run.cli_session_id)}`);
      const numbers = async () => [...((await page.getByTestId('conversation').textContent()) ?? '').matchAll(/flood line (\d+)/g)].map((m) => Number(m[1]));
      const first = await eventually(async () => ((await numbers()).length ? (await numbers()).at(-1) : null));
      assert.notEqual(first, null, 'the output so far is shown');
      const seen = await eventually(async () => {
        const n = await numbers();
        return n.length && n.at(-1) >= first + 10 ? n : null;
      });
      assert.ok(seen, 'live lines follow');
      assert.deepEqual(seen, seen.map((_, i) => i));
      await invokeIn(page, cancel, { sessionId: run.cli_session_id });
      assert.equal(await eventually(async () => (await running()).length === 0), true);
      fakeMode(null);
    });
  }

  test('a prompt sent from the session page runs the hooks of the session start and of each file it changes', async () => {
    fakeMode(null);
    const log = path.join(home.root, 'hooks.log');
    mkdirSync(path.join(projectDir, '.claude'), { recursive: true });
    const hook = (tag) => [{ command: `printf '%s %s\\n' ${tag} "$(printf %s "$HOOK_CONTEXT" | tr -d '\\n')" >> '${log}'` }];
    writeFileSync(path.join(projectDir, '.claude', 'settings.json'), JSON.stringify({ hooks: { OnSessionStart: hook('start'), OnFileChange: hook('file') } }));
    await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(projectDir)}/new`);
    await page.getByTestId('prompt').fill('WRITE notes.txt hello');
    await page.getByTestId('send').click();
    await page.getByTestId('conversation').getByText('Wrote notes.txt.').waitFor({ timeout: 20000 });
    const lines = await eventually(async () => {
      const text = existsSync(log) ? readFileSync(log, 'utf8') : '';
      return text.includes('start ') && text.includes('file ') ? text.trim().split('\n') : null;
    });
    assert.ok(lines, 'both hooks ran');
    const file = JSON.parse(lines.find((l) => l.startsWith('file ')).slice(5));
    assert.equal(file.event, 'OnFileChange');
    assert.equal(file.data.tool, 'Write');
    assert.equal(file.data.file_path, path.join(projectDir, 'notes.txt'));
    const start = JSON.parse(lines.find((l) => l.startsWith('start ')).slice(6));
    assert.equal(start.event, 'OnSessionStart');
    assert.equal(start.project_path, projectDir);
  });
});

describe('Hooks of the session in view', { skip: skip ?? false }, () => {
  let home, backend, browser, page, projectDir;
  const first = '51111111-2222-4333-8444-555555555555';
  const second = '52222222-2222-4333-8444-555555555555';

  before(async () => {
    home = makeHome();
    projectDir = path.join(home.root, 'work', 'switches');
    mkdirSync(path.join(projectDir, '.claude'), { recursive: true });
    const claudeDir = path.join(home.home, '.claude');
    writeSession(claudeDir, projectDir, { sid: first, question: 'First question', time: '2026-02-01T10:00:00.000Z' });
    writeSession(claudeDir, projectDir, { sid: second, question: 'Second question', time: '2026-02-01T11:00:00.000Z' });
    ({ backend, browser, page } = await openApp(home, { viewport: { width: 800, height: 600 } }));
  });

  after(() => closeApp({ home, backend, browser }));

  test('going from one session to another runs OnTabSwitch, and to another engine in the folder OnAgentSwitch', async () => {
    const log = path.join(home.root, 'switch-hooks.log');
    const hook = (tag) => [{ command: `printf '%s %s\\n' ${tag} "$(printf %s "$HOOK_CONTEXT" | tr -d '\\n')" >> '${log}'` }];
    writeFileSync(path.join(projectDir, '.claude', 'settings.json'), JSON.stringify({ hooks: { OnTabSwitch: hook('tab'), OnAgentSwitch: hook('agent') } }));
    const go = (hash) => page.evaluate((h) => (location.hash = h), hash);
    const entries = (tag) => (existsSync(log) ? readFileSync(log, 'utf8') : '').split('\n').filter((l) => l.startsWith(`${tag} `)).map((l) => JSON.parse(l.slice(tag.length + 1)));

    await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(projectDir)}/${first}`);
    await page.getByTestId('conversation').getByText('First question', { exact: true }).waitFor();
    assert.deepEqual(entries('tab'), [], 'the first session in view is no switch');

    await go(`#/projects/s/${encodeURIComponent(projectDir)}/${second}`);
    await page.getByTestId('conversation').getByText('Second question', { exact: true }).waitFor();
    const [tab] = await eventually(async () => (entries('tab').length ? entries('tab') : null));
    assert.equal(tab.event, 'OnTabSwitch');
    assert.equal(tab.session_id, second);
    assert.equal(tab.project_path, projectDir);
    assert.deepEqual(tab.data, { engine: 'claude', from_engine: 'claude', from_project_path: projectDir, from_session_id: first });
    assert.deepEqual(entries('agent'), [], 'the same engine is no agent switch');

    // A new Codex session in the same folder: the engine changes, no session is named yet.
    await go(`#/projects/c/${encodeURIComponent(projectDir)}/new`);
    const [agent] = await eventually(async () => (entries('agent').length ? entries('agent') : null));
    assert.equal(agent.event, 'OnAgentSwitch');
    assert.equal(agent.session_id, '');
    assert.equal(agent.project_path, projectDir);
    assert.deepEqual(agent.data, { engine: 'codex', from_engine: 'claude', from_project_path: projectDir, from_session_id: second });
    assert.equal(entries('tab').length, 1, 'a page with no session yet is no tab switch');

    // Back to Claude from the Codex page, which named no session: an engine switch only.
    await go(`#/projects/s/${encodeURIComponent(projectDir)}/${first}`);
    await page.getByTestId('conversation').getByText('First question', { exact: true }).waitFor();
    const agents = await eventually(async () => (entries('agent').length === 2 ? entries('agent') : null));
    assert.deepEqual(agents[1].data, { engine: 'claude', from_engine: 'codex', from_project_path: projectDir, from_session_id: '' });
    assert.equal(agents[1].session_id, first);
    assert.equal(entries('tab').length, 1);
  });
});
