// The prompt box says what a run will do: the active provider's model is its default, git checkpoint
// commits are shown with their switch, a missing CLI leads to its settings, an API error is reported
// once, and task lists and diffs in the history read as such.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { closeApp, eventually, invokeIn, launchBrowser, makeHome, missingPrerequisite, openApp, shot, startBackend } from './harness.mjs';
import { writeSession } from './fixtures.mjs';

const skip = missingPrerequisite();
const SID = 'bbbbbbbb-1111-4222-8333-444444444444';

const provider = {
  id: 'haiku-endpoint',
  name: 'Haiku endpoint',
  description: 'a provider with its own model',
  base_url: 'http://127.0.0.1:9/haiku',
  auth_token: 'token-for-the-prompt-box-test',
  api_key: null,
  api_key_helper: null,
  model: 'claude-haiku-4-5',
  enable_auto_api_key_helper: null,
};

const DIFF = ['diff --git a/w.ts b/w.ts', '--- a/w.ts', '+++ b/w.ts', '@@ -1,2 +1,2 @@', '-export const w = 1;', '+export const w = 2;', ' // end'].join('\n');

describe('the prompt box', { skip: skip ?? false }, () => {
  let home;
  let backend;
  let browser;
  let page;
  let projectDir;
  let argsLog;

  before(async () => {
    home = makeHome();
    const claudeDir = path.join(home.home, '.claude');
    projectDir = path.join(home.root, 'work', 'box');
    mkdirSync(projectDir, { recursive: true });
    writeSession(claudeDir, projectDir, {
      sid: SID,
      question: 'Plan the widget change',
      time: '2026-02-01T10:00:00Z',
      content: [
        {
          type: 'tool_use',
          id: 'toolu_todo',
          name: 'TodoWrite',
          input: {
            todos: [
              { content: 'Read the widget', status: 'completed', activeForm: 'Reading the widget' },
              { content: 'Change the widget', status: 'in_progress', activeForm: 'Changing the widget' },
              { content: 'Run the tests', status: 'pending', activeForm: 'Running the tests' },
            ],
          },
        },
        { type: 'tool_use', id: 'toolu_diff', name: 'Bash', input: { command: 'git diff' } },
      ],
    });
    // The result of the Bash call, as the CLI writes it.
    const file = path.join(claudeDir, 'projects', projectDir.replace(/[\\/]/g, '-'), `${SID}.jsonl`);
    const result = { type: 'user', sessionId: SID, cwd: projectDir, uuid: 'r-1', timestamp: '2026-02-01T10:00:07Z', message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_diff', content: DIFF }] } };
    mkdirSync(path.dirname(file), { recursive: true });
    const { appendFileSync } = await import('node:fs');
    appendFileSync(file, JSON.stringify(result) + '\n');
    argsLog = path.join(home.root, 'claude-args.jsonl');
    ({ backend, browser, page } = await openApp(home, { env: { FAKE_CLAUDE_ARGS_LOG: argsLog } }));
    await invokeIn(page, 'add_provider_config', { config: provider });
    const switched = await invokeIn(page, 'switch_provider_config', { config: provider });
    assert.ok(switched.ok, JSON.stringify(switched.body));
  });

  after(() => closeApp({ home, backend, browser }));

  test("the active provider's model is the default, and the run uses it", async () => {
    await page.evaluate(() => localStorage.setItem('varnel.model', 'sonnet'));
    await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(projectDir)}/new`);
    const model = page.getByLabel('Model', { exact: true });
    await page.getByTestId('provider-model').getByText('provider', { exact: true }).waitFor();
    assert.equal(await model.inputValue(), 'claude-haiku-4-5');
    await page.getByTestId('prompt').fill('Which model answers?');
    await page.getByTestId('send').click();
    await page.getByTestId('conversation').locator('[data-role="assistant"]').getByText('Hello from fake claude: Which model answers?').waitFor({ timeout: 20000 });
    const runs = readFileSync(argsLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l)).filter((r) => r.prompt !== null);
    const argv = runs.at(-1).argv;
    assert.equal(argv[argv.indexOf('--model') + 1], 'claude-haiku-4-5');

    // A model typed by the user is used, and the difference is shown.
    await model.fill('opus');
    await page.getByTestId('provider-model').getByText('provider: claude-haiku-4-5').waitFor();
    await shot(page, 'prompt-box-provider-model');
  });

  test('the token count stays after a cancelled run', async () => {
    // Still on the session of the first test, whose run left a token count.
    const tokens = page.getByTestId('context-tokens');
    await page.waitForFunction(() => /^[1-9]/.test(document.querySelector('[data-testid="context-tokens"]')?.textContent ?? ''));
    const before = (await tokens.innerText()).split(' / ')[0];
    // Claude runs get the env of settings.json: it switches the fake into its hanging mode.
    const settings = (await invokeIn(page, 'get_claude_settings')).body ?? {};
    const withHang = { ...settings, env: { ...(settings.env ?? {}), FAKE_CLAUDE_MODE: 'hang' } };
    assert.ok((await invokeIn(page, 'save_claude_settings', { settings: withHang })).ok);
    try {
      await page.getByTestId('prompt').fill('Wait for ever');
      await page.getByTestId('send').click();
      await page.getByTestId('run-state').getByText('running').waitFor();
      await page.getByTestId('cancel').click();
      await page.getByTestId('run-state').getByText('idle').waitFor({ timeout: 20000 });
      await page.getByTestId('conversation').getByText('Run cancelled.').waitFor();
      // The count is read again after the run; it must not fall back to nothing or 0.
      await page.locator('[data-testid="context-stats"][data-read="yes"]').waitFor();
      assert.equal((await tokens.innerText()).split(' / ')[0], before);
    } finally {
      await invokeIn(page, 'save_claude_settings', { settings });
    }
  });

  test('checkpoint commits are shown, explained and switched in the prompt box', async () => {
    await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(projectDir)}/${SID}`);
    const box = page.getByTestId('checkpoint-switch');
    await box.waitFor();
    assert.match(await box.getAttribute('title'), /committed to its current git branch, under your git name/);
    const check = box.getByRole('checkbox');
    assert.equal(await check.isChecked(), true);
    await check.uncheck();
    assert.ok(await eventually(async () => (await invokeIn(page, 'get_claude_execution_config')).body.disable_rewind_git_operations === true));
    await check.check();
    assert.ok(await eventually(async () => (await invokeIn(page, 'get_claude_execution_config')).body.disable_rewind_git_operations === false));
  });

  test('a task list reads as a checklist, and a diff in a result is coloured', async () => {
    await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(projectDir)}/${SID}`);
    const conv = page.getByTestId('conversation');
    const todo = conv.locator('[data-tool="TodoWrite"]');
    await todo.locator('summary').getByText('1 of 3 done').click();
    const items = todo.getByTestId('todo-list').locator('li');
    assert.deepEqual(await items.evaluateAll((els) => els.map((e) => `${e.dataset.status}: ${e.textContent.replace(/^\W+/, '')}`)), [
      'completed: Read the widget',
      'in_progress: Changing the widget',
      'pending: Run the tests',
    ]);
    await conv.locator('[data-tool="Bash"] summary').click();
    const added = conv.locator('[data-tool="Bash"] .hljs-addition');
    await added.waitFor();
    const colours = await conv.locator('[data-tool="Bash"]').evaluate((el) => {
      const c = (sel) => getComputedStyle(el.querySelector(sel)).color;
      return { add: c('.hljs-addition'), del: c('.hljs-deletion'), plain: getComputedStyle(el.querySelector('pre')).color };
    });
    assert.notEqual(colours.add, colours.plain);
    assert.notEqual(colours.del, colours.plain);
    assert.notEqual(colours.add, colours.del);
    await shot(page, 'prompt-box-todo-diff');
  });
});

describe('runs that cannot work', { skip: skip ?? false }, () => {
  let home;
  let browser;
  const backends = [];

  before(async () => {
    home = makeHome();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    for (const b of backends) await b.stop();
    home?.cleanup();
  });

  test('without the CLI, the first page says so and leads to its settings; so does a failed send', async () => {
    // No fake CLI on the search path, and none in the home folder.
    const backend = await startBackend({ home: home.home, data: home.data, env: { PATH: '/usr/bin:/bin' } });
    backends.push(backend);
    const page = await browser.context.newPage();
    await page.goto(backend.url);
    const notice = page.getByTestId('cli-missing');
    await notice.getByText('Claude Code was not found.').waitFor();
    await shot(page, 'first-run-cli-missing');
    await notice.getByRole('link', { name: 'Settings → Claude CLI' }).click();
    await page.getByTestId('claude-path').waitFor();
    assert.match(page.url(), /#\/settings\/cli$/);

    const dir = path.join(home.root, 'work', 'nocli');
    mkdirSync(dir, { recursive: true });
    await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(dir)}/new`);
    // A run that cannot start, in a folder whose checkpoints were declined: no question first.
    await invokeIn(page, 'set_checkpoint_folder_consent', { projectPath: dir, consent: 'declined' });
    await page.getByTestId('prompt').fill('Hello?');
    await page.getByTestId('send').click();
    const note = page.getByTestId('cli-problem');
    await note.waitFor();
    await note.getByRole('link', { name: 'Settings → Claude CLI' }).waitFor();
    await page.close();
  });

  test('an API error is reported once, without an internal model label', async () => {
    const backend = await startBackend({ home: home.home, data: home.data, env: { FAKE_CLAUDE_MODE: 'api-error' } });
    backends.push(backend);
    const page = await browser.context.newPage();
    await page.goto(backend.url);
    const dir = path.join(home.root, 'work', 'apierr');
    mkdirSync(dir, { recursive: true });
    await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(dir)}/new`);
    // A run that cannot start, in a folder whose checkpoints were declined: no question first.
    await invokeIn(page, 'set_checkpoint_folder_consent', { projectPath: dir, consent: 'declined' });
    await page.getByTestId('prompt').fill('Fail, please');
    await page.getByTestId('send').click();
    const conv = page.getByTestId('conversation');
    await conv.locator('[data-role="error"]').first().waitFor({ timeout: 20000 });
    await page.getByTestId('run-state').getByText('idle').waitFor({ timeout: 20000 });
    const errors = await conv.locator('[data-role="error"]').allInnerTexts();
    assert.equal(errors.length, 1, errors.join('\n----\n'));
    assert.match(errors[0], /401/);
    assert.equal(await conv.getByText('<synthetic>').count(), 0);
    await shot(page, 'api-error-once');
    await page.close();
  });
});
