// End-to-end: a Codex session started from a project's page streams the fake codex's events,
// lists beside the Claude sessions, opens with its history, resumes and is cancelled; Settings
// shows the Codex CLI, its mode and the default base URL.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { closeApp, eventually, makeHome, missingPrerequisite, openApp, shot } from './harness.mjs';

const skip = missingPrerequisite() ?? ((process.env.VARNEL_BIN ?? '').endsWith('mock-bridge.mjs') ? 'needs the real backend' : null);

// A Claude session makes the folder a project of the list.
function writeClaudeSession(claudeDir, projectDir) {
  const sid = '31111111-2222-4333-8444-555555555555';
  const line = { sessionId: sid, cwd: projectDir, type: 'user', uuid: 'u1', timestamp: '2026-02-01T10:00:00.000Z', message: { role: 'user', content: 'Claude side' } };
  const dir = path.join(claudeDir, 'projects', projectDir.replace(/[\\/]/g, '-'));
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, `${sid}.jsonl`), JSON.stringify(line) + '\n');
}

describe('Codex in the browser', { skip: skip ?? false }, () => {
  let home, backend, browser, page, projectDir;

  before(async () => {
    home = makeHome();
    projectDir = path.join(home.root, 'work', 'codex-demo');
    mkdirSync(projectDir, { recursive: true });
    writeClaudeSession(path.join(home.home, '.claude'), projectDir);
    ({ backend, browser, page } = await openApp(home));
  });

  after(() => closeApp({ home, backend, browser }));

  const runState = () => page.getByTestId('run-state').textContent();

  test('a run started from the project streams, then its session lists and opens', async () => {
    await page.goto(`${backend.origin}/#/projects`);
    await page.getByTestId('project-list').getByText('codex-demo').first().click();
    const card = page.getByTestId('codex-sessions');
    await card.getByText('No Codex sessions in this folder.').waitFor();
    await card.getByRole('button', { name: 'New Codex session' }).click();

    await page.getByLabel('Model').fill('gpt-5');
    await page.getByLabel('Sandbox mode').selectOption('full-auto');
    await page.getByTestId('prompt').fill('TOOLTEST please');
    await page.getByTestId('send').click();
    const conv = page.getByTestId('conversation');
    await conv.getByText('The command printed: tool-ok').waitFor();
    await conv.locator('[data-kind="command"]').getByText(/echo tool-ok/).first().waitFor();
    assert.equal(await eventually(async () => (await runState()) === 'idle'), true);
    assert.match(await page.getByTestId('session-title').textContent(), /Session [0-9a-f]{8}/);
    assert.match(page.url(), /#\/projects\/c\/.+\/[0-9a-f-]{36}$/);
    // After the run, the history from the session file is drawn: the prompt, the command with its output, the answer.
    await conv.locator('[data-role="user"]').getByText('TOOLTEST please').waitFor();
    assert.match(await conv.getByTestId('command-output').first().textContent(), /tool-ok/);
    await shot(page, 'codex-run');

    await page.goBack();
    const row = page.getByTestId('codex-session-list').getByRole('row', { name: /TOOLTEST please/ });
    await row.waitFor();
    assert.match(await row.textContent(), /Codex/);
    assert.match(await row.textContent(), /gpt-5/);
    await page.setViewportSize({ width: 800, height: 600 });
    await row.scrollIntoViewIfNeeded();
    assert.equal(await row.getByRole('link').isVisible(), true);
    await shot(page, 'codex-project-800x600');
    await page.setViewportSize({ width: 1280, height: 800 });
    // Reopened, the session shows the sandbox it ran in, not the one last chosen for a new session.
    await page.evaluate(() => localStorage.setItem('varnel.codex.mode', 'read-only'));
    await row.getByRole('link').click();
    await page.getByTestId('conversation').getByText('The command printed: tool-ok').waitFor();
    assert.equal(await page.getByLabel('Model').isDisabled(), true);
    assert.equal(await eventually(async () => (await page.getByLabel('Sandbox mode').inputValue()) === 'full-auto'), true);
  });

  test('a resumed run can be cancelled, and the page fits 800x600', async () => {
    const settings = path.join(home.home, '.claude', 'settings.json');
    writeFileSync(settings, JSON.stringify({ env: { FAKE_CODEX_MODE: 'hang' } }));
    try {
      await page.getByTestId('prompt').fill('wait for ever');
      await page.getByTestId('send').click();
      assert.equal(await eventually(async () => (await runState()) === 'running'), true);
      const cancel = page.getByTestId('cancel');
      assert.equal(await eventually(async () => cancel.isEnabled()), true);
      // The narrow layout renders the whole application again while the run goes on: the run's
      // events must still reach the session (its end included).
      await page.setViewportSize({ width: 800, height: 600 });
      await page.locator('.app.rail').waitFor();
      assert.equal(await cancel.isVisible(), true);
      await shot(page, 'codex-running-800x600');
      await cancel.click();
      assert.equal(await eventually(async () => (await runState()) === 'idle'), true);
      // A cancel asked for here is said as such, not as a failed run.
      await page.getByText('The Codex run was cancelled; its output stays below.').waitFor();
      assert.equal(await page.getByText('The Codex run ended without success').count(), 0);
    } finally {
      rmSync(settings, { force: true });
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });

  test('a session whose first prompt is one long word keeps its row inside the list at 800x600', async () => {
    await page.goto(`${backend.origin}/#/projects/c/${encodeURIComponent(projectDir)}/new`);
    await page.getByTestId('prompt').fill(`https://example.com/${'a'.repeat(300)}`);
    await page.getByTestId('send').click();
    await page.getByTestId('conversation').getByText(/Hello from fake codex: https/).waitFor();
    assert.equal(await eventually(async () => (await runState()) === 'idle'), true);
    await page.goto(`${backend.origin}/#/projects`);
    await page.getByTestId('project-list').getByText('codex-demo').first().click();
    await page.setViewportSize({ width: 800, height: 600 });
    try {
      const card = page.getByTestId('codex-sessions');
      const row = card.getByRole('row', { name: /example\.com/ });
      await row.waitFor();
      await row.scrollIntoViewIfNeeded();
      const edge = await card.boundingBox();
      const del = await row.getByRole('button', { name: 'Delete' }).boundingBox();
      assert.ok(del.x + del.width <= edge.x + edge.width, `Delete ends at ${del.x + del.width}, the list at ${edge.x + edge.width}`);
      await shot(page, 'codex-long-prompt-800x600');
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });

  test("a failed run shows the CLI's reason; a new view can continue the latest session", async () => {
    // A session whose provider the configuration does not hold: the CLI refuses to resume it.
    const id = '01a28562-0000-7000-8000-00000000dead';
    const day = path.join(home.home, '.codex', 'sessions', '2026', '01', '02');
    mkdirSync(day, { recursive: true });
    const file = path.join(day, `rollout-2026-01-02T10-00-00-${id}.jsonl`);
    const at = '2026-01-02T10:00:00.000Z';
    writeFileSync(
      file,
      [
        { timestamp: at, type: 'session_meta', payload: { id, timestamp: at, cwd: projectDir, model_provider: 'unknown' } },
        { timestamp: at, type: 'response_item', payload: { type: 'message', role: 'user', content: [{ type: 'input_text', text: 'old question' }] } },
      ]
        .map((l) => JSON.stringify(l))
        .join('\n') + '\n',
    );
    utimesSync(file, new Date(at), new Date(at)); // not the latest session of the folder
    await page.goto(`${backend.origin}/#/projects/c/${encodeURIComponent(projectDir)}/${id}`);
    const conv = page.getByTestId('conversation');
    await conv.getByText('old question').waitFor();
    await page.getByTestId('prompt').fill('one more');
    await page.getByTestId('send').click();
    await conv.locator('[data-role="error"]').getByText(/model provider "unknown", which is no longer configured/).waitFor();
    assert.equal(await eventually(async () => (await runState()) === 'idle'), true);
    await shot(page, 'codex-failed-run');

    await page.goto(`${backend.origin}/#/projects/c/${encodeURIComponent(projectDir)}/new`);
    await page.getByLabel('Continue latest session').check();
    await page.getByTestId('prompt').fill('continue please');
    await page.getByTestId('send').click();
    await conv.getByText('Hello from fake codex: continue please').first().waitFor();
    assert.equal(await eventually(async () => (await runState()) === 'idle'), true);
    // The latest session of the folder (the long-prompt one) went on: its history comes back.
    await conv.locator('[data-role="user"]').getByText(/example\.com/).waitFor();
  });

  test('a folder that is no project yet gets a Codex session from the project page', async () => {
    const fresh = path.join(home.root, 'work', 'codex-only');
    mkdirSync(fresh, { recursive: true });
    await page.goto(`${backend.origin}/#/projects`);
    await page.getByLabel('Project folder for a new session').fill(fresh);
    await page.getByRole('button', { name: 'New Codex session' }).click();
    await page.getByTestId('prompt').fill('hello from a new folder');
    await page.getByTestId('send').click();
    await page.getByTestId('conversation').getByText('Hello from fake codex: hello from a new folder').waitFor();
    assert.equal(await eventually(async () => (await runState()) === 'idle'), true);
  });

  test('Settings show the Codex CLI with its version, the mode and the base URL', async () => {
    await page.goto(`${backend.origin}/#/settings/codex`);
    const box = page.getByTestId('codex-settings');
    await box.getByTestId('codex-availability').getByText(/available · codex-cli 0\.177\.3/).waitFor();
    assert.match(await box.getByTestId('codex-path').textContent(), /tests\/fakes\/codex$/);
    // A program that exits 0 but is no Codex CLI is not taken for one.
    await box.getByLabel('Custom path').fill('/bin/true');
    await box.getByRole('button', { name: 'Check', exact: true }).click();
    await box.getByText('not a working Codex CLI').waitFor();
    await box.getByLabel('Custom path').fill('/nonexistent/codex');
    await box.getByRole('button', { name: 'Check', exact: true }).click();
    await box.getByText('not a working Codex CLI').waitFor();
    await box.getByLabel('Codex mode').selectOption('native');
    await box.getByRole('button', { name: 'Save mode' }).click();
    await page.getByText(/Configuration saved/).first().waitFor();
    const url = box.getByLabel('Codex base URL');
    assert.equal(await url.inputValue(), 'https://api.openai.com/v1');
    await url.fill('http://127.0.0.1:9/v1');
    await box.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('The base URL is saved.').first().waitFor();
    await page.reload();
    assert.equal(await eventually(async () => (await page.getByLabel('Codex base URL').inputValue()) === 'http://127.0.0.1:9/v1'), true);
    await page.setViewportSize({ width: 800, height: 600 });
    await shot(page, 'codex-settings-800x600');
    await page.setViewportSize({ width: 1280, height: 800 });
  });
});
