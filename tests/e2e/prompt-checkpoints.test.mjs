// Prompts whose run starts without a session id get their checkpoint like resumed ones: the first
// prompt of a new session and a prompt that continues the folder's latest session. After their run
// changed a file, the Prompts panel offers to rewind their code and doing so restores the file. The
// project, whose folder name holds hyphens and a dot, is listed under its true path. Text typed
// while a run is starting stays in the prompt box.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { closeApp, eventually, invokeIn, makeHome, missingPrerequisite, openApp, shot } from './harness.mjs';

const isMock = (process.env.VARNEL_BIN ?? '').endsWith('mock-bridge.mjs');
const skip = missingPrerequisite() ?? (isMock ? 'git checkpoints are not in the stand-in bridge' : null);

/** The session's prompt list once its prompt #(count - 1) holds the commit after its run. */
function completedPrompts(page, sessionId, projectId, count) {
  return eventually(async () => {
    const r = await invokeIn(page, 'get_unified_prompt_list', { sessionId, projectId });
    return r.ok && r.body.length === count && r.body[count - 1].gitCommitAfter ? r.body : null;
  });
}

describe('checkpoints of prompts sent without a session id', { skip: skip ?? false }, () => {
  let home;
  let backend;
  let browser;
  let page;
  let projectDir;

  before(async () => {
    home = makeHome();
    projectDir = path.join(home.root, 'work', 'my-first.app');
    mkdirSync(projectDir, { recursive: true });
    writeFileSync(path.join(projectDir, 'notes.txt'), 'original\n');
    writeFileSync(path.join(home.root, 'gitconfig'), '');
    ({ backend, browser, page } = await openApp(home, {
      env: { GIT_CONFIG_GLOBAL: path.join(home.root, 'gitconfig'), GIT_CONFIG_NOSYSTEM: '1' },
      viewport: { width: 800, height: 600 },
      answerCheckpoints: false,
    }));
  });

  after(() => closeApp({ home, backend, browser }));

  test('a folder whose checkpoints were declined never becomes a repository, and is not asked again', async () => {
    const plain = path.join(home.root, 'work', 'no-checkpoints');
    mkdirSync(plain, { recursive: true });
    writeFileSync(path.join(plain, 'a.txt'), 'mine\n');
    await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(plain)}/new`);
    await page.getByTestId('prompt').fill('say hello');
    await page.getByTestId('send').click();
    await page.getByRole('dialog', { name: 'Checkpoints for this folder?' }).getByRole('button', { name: 'Run without checkpoints' }).click();
    const conv = page.getByTestId('conversation');
    await conv.getByText('Hello from fake claude: say hello', { exact: true }).waitFor({ timeout: 20000 });
    await page.getByTestId('run-state').getByText('idle').waitFor({ timeout: 20000 });
    assert.equal(existsSync(path.join(plain, '.git')), false);
    await page.getByTestId('prompt').fill('say hello again');
    await page.getByTestId('send').click();
    await conv.getByText('Hello from fake claude: say hello again', { exact: true }).waitFor({ timeout: 20000 });
    await page.getByTestId('run-state').getByText('idle').waitFor({ timeout: 20000 });
    assert.equal(await page.getByRole('dialog').count(), 0);
    assert.equal(existsSync(path.join(plain, '.git')), false);
  });

  test('text typed while a run is starting stays in the prompt box as the next prompt', async () => {
    const plain = path.join(home.root, 'work', 'no-checkpoints');
    await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(plain)}/new`);
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let seen;
    const started = new Promise((resolve) => (seen = resolve));
    await page.route('**/ipc/execute_claude_code', async (route) => {
      seen();
      await held;
      await route.continue();
    });
    try {
      await page.getByTestId('prompt').fill('say hello first');
      await page.getByTestId('send').click();
      await started;
      await page.getByTestId('prompt').fill('the next prompt');
      release();
      await page.getByTestId('conversation').getByText('Hello from fake claude: say hello first', { exact: true }).waitFor({ timeout: 20000 });
      await page.getByTestId('run-state').getByText('idle').waitFor({ timeout: 20000 });
      assert.equal(await page.getByTestId('prompt').inputValue(), 'the next prompt');
    } finally {
      release();
      await page.unroute('**/ipc/execute_claude_code');
    }
  });

  test('the first prompt of a new session is rewound in code, and its project lists under its true path', async () => {
    const notes = path.join(projectDir, 'notes.txt');
    await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(projectDir)}/new`);
    await page.getByTestId('prompt').fill('WRITE notes.txt changed by the first prompt');
    await page.getByTestId('send').click();
    // The folder is no git repository: the page asks before it becomes one.
    const ask = page.getByRole('dialog', { name: 'Checkpoints for this folder?' });
    await ask.waitFor();
    await shot(page, 'checkpoint-consent');
    await ask.getByRole('button', { name: 'Use checkpoints' }).click();
    const conv = page.getByTestId('conversation');
    await conv.locator('[data-role="assistant"]').getByText('Wrote notes.txt.').waitFor({ timeout: 20000 });
    await page.getByTestId('run-state').getByText('idle').waitFor({ timeout: 20000 });
    assert.equal(readFileSync(notes, 'utf8'), 'changed by the first prompt\n');
    // The page completed the checkpoint: it holds the commits before and after the run.
    const sid = decodeURIComponent(page.url().split('/').pop());
    const projectId = projectDir.replace(/[^A-Za-z0-9]/g, '-');
    const list = await completedPrompts(page, sid, projectId, 1);
    assert.ok(list, 'the first prompt was not completed');
    assert.match(list[0].gitCommitBefore, /^[0-9a-f]{40}$/);
    assert.match(list[0].gitCommitAfter, /^[0-9a-f]{40}$/);
    assert.notEqual(list[0].gitCommitAfter, list[0].gitCommitBefore);

    await page.getByRole('button', { name: 'Prompts' }).click();
    const panel = page.getByRole('complementary', { name: 'Prompts' });
    // At 800 wide a prompt's line (number, source, checkpoint, Rewind…) fits the panel: nothing to scroll sideways.
    await panel.locator('li', { hasText: 'WRITE notes.txt' }).locator('.badge.ok').waitFor();
    assert.equal(await panel.evaluate((el) => el.scrollWidth - el.clientWidth), 0, 'the prompts panel scrolls sideways');
    await panel.locator('li', { hasText: 'WRITE notes.txt' }).getByRole('button', { name: 'Rewind…' }).click();
    const dialog = page.getByRole('dialog');
    const codeOnly = dialog.getByRole('button', { name: 'Code only', exact: true });
    await codeOnly.and(page.locator(':enabled')).waitFor();
    await shot(page, 'first-prompt-rewind');
    await codeOnly.click();
    await page.getByRole('dialog', { name: 'Rewind code' }).getByRole('button', { name: 'Rewind' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    assert.equal(readFileSync(notes, 'utf8'), 'original\n');

    await page.goto(`${backend.origin}/#/projects`);
    const item = page.getByTestId('project-list').locator('li', { hasText: 'my-first.app' });
    await item.waitFor();
    assert.equal(await item.locator('.meta').getAttribute('title'), projectDir);
  });
  test('a prompt continuing the latest session is rewound in code too', async () => {
    const notes = path.join(projectDir, 'notes.txt');
    const projectId = projectDir.replace(/[^A-Za-z0-9]/g, '-');
    await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(projectDir)}/new`);
    await page.getByRole('combobox', { name: 'Run mode' }).selectOption('continue');
    await page.getByTestId('prompt').fill('WRITE notes.txt changed by continuing');
    await page.getByTestId('send').click();
    const conv = page.getByTestId('conversation');
    // The page starts empty; once the run ended it shows the whole continued session.
    await conv.locator('[data-role="assistant"]').getByText('Wrote notes.txt.').first().waitFor({ timeout: 20000 });
    await page.getByTestId('run-state').getByText('idle').waitFor({ timeout: 20000 });
    assert.equal(readFileSync(notes, 'utf8'), 'changed by continuing\n');
    const sid = decodeURIComponent(page.url().split('/').pop());
    const list = await completedPrompts(page, sid, projectId, 2);
    assert.ok(list, 'the continued prompt was not completed');
    assert.equal(list[1].source, 'project');

    await page.getByRole('button', { name: 'Prompts' }).click();
    const panel = page.getByRole('complementary', { name: 'Prompts' });
    await panel.locator('li', { hasText: 'changed by continuing' }).getByRole('button', { name: 'Rewind…' }).click();
    const dialog = page.getByRole('dialog');
    const codeOnly = dialog.getByRole('button', { name: 'Code only', exact: true });
    await codeOnly.and(page.locator(':enabled')).waitFor();
    await codeOnly.click();
    await page.getByRole('dialog', { name: 'Rewind code' }).getByRole('button', { name: 'Rewind' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    assert.equal(readFileSync(notes, 'utf8'), 'original\n');
  });
});
