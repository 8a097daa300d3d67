// End-to-end: Gemini from the pages. Settings saves the Gemini configuration (key masked) and
// GEMINI.md; a project's Gemini sessions sit beside its Claude sessions; a new Gemini session runs
// the fake gemini in an untrusted folder, offers to trust it for the run, streams the answer,
// lists and reopens the session, and a hanging run is cancelled.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { closeApp, eventually, invokeIn, makeHome, missingPrerequisite, openApp, shot } from './harness.mjs';

const skip = missingPrerequisite() ?? ((process.env.VARNEL_BIN ?? '').endsWith('mock-bridge.mjs') ? 'needs the real backend' : null);

describe('Gemini in the browser', { skip: skip ?? false }, () => {
  let home, backend, browser, page, projectDir;

  before(async () => {
    home = makeHome();
    projectDir = path.join(home.root, 'work', 'gem-demo');
    mkdirSync(projectDir, { recursive: true });
    // A Claude session makes the folder a listed project.
    const dir = path.join(home.home, '.claude', 'projects', projectDir.replace(/[\\/]/g, '-'));
    mkdirSync(dir, { recursive: true });
    const line = { type: 'user', sessionId: '31111111-2222-4333-8444-555555555555', cwd: projectDir, uuid: 'u1', timestamp: '2026-02-01T10:00:00.000Z', message: { role: 'user', content: 'Claude hello' } };
    writeFileSync(path.join(dir, '31111111-2222-4333-8444-555555555555.jsonl'), JSON.stringify(line) + '\n');
    ({ backend, browser, page } = await openApp(home, { env: { FAKE_GEMINI_UNTRUSTED: '1' } }));
  });

  after(() => closeApp({ home, backend, browser }));

  test('Settings keeps the Gemini configuration and GEMINI.md', async () => {
    await page.goto(`${backend.origin}/#/settings/gemini`);
    const settings = page.getByTestId('gemini-settings');
    await settings.waitFor();
    // Key and address come from the Providers page unless set here; the card says so and links it.
    await page.getByTestId('gemini-provider-in-use').getByRole('link', { name: 'Providers' }).waitFor();
    await page.getByLabel('Sign-in').selectOption('api_key');
    await page.getByLabel('Approval mode').selectOption('yolo');
    const key = page.getByLabel('API key');
    await key.fill('gm-secret-key-123456');
    assert.equal(await key.getAttribute('type'), 'password');
    await page.getByRole('button', { name: 'Add variable' }).click();
    await page.getByLabel('Variable 1 name').fill('GOOGLE_GEMINI_BASE_URL');
    await page.getByLabel('Variable 1 value').fill('http://127.0.0.1:9/');
    // A model of one's own, beside the listed ones.
    await page.getByLabel('Default model', { exact: true }).selectOption({ label: 'Custom model…' });
    await page.getByLabel('Default model: custom model id').fill('gemini-custom-1');
    await page.getByRole('button', { name: 'Save Gemini settings' }).click();
    const saved = await eventually(async () => {
      const r = await invokeIn(page, 'get_gemini_config');
      return r.ok && r.body.apiKey === 'gm-secret-key-123456' ? r.body : null;
    });
    assert.deepEqual(saved, {
      authMethod: 'api_key',
      defaultModel: 'gemini-custom-1',
      approvalMode: 'yolo',
      apiKey: 'gm-secret-key-123456',
      googleCloudProject: null,
      env: { GOOGLE_GEMINI_BASE_URL: 'http://127.0.0.1:9/' },
    });

    await page.getByLabel('Default Gemini API address').fill('http://127.0.0.1:9/relay');
    await page.locator('section', { hasText: 'Default API address' }).getByRole('button', { name: 'Save' }).click();
    await eventually(async () => {
      const r = await invokeIn(page, 'storage_read_table', { tableName: 'app_settings', page: 1, pageSize: 50, searchQuery: 'gemini_default_base_url' });
      return r.ok && r.body.rows.some((row) => row.value === 'http://127.0.0.1:9/relay');
    });

    await page.getByLabel('GEMINI.md').fill('Answer briefly.');
    await page.locator('section', { hasText: 'System prompt (~/.gemini/GEMINI.md)' }).getByRole('button', { name: 'Save' }).click();
    await eventually(() => {
      try {
        return readFileSync(path.join(home.home, '.gemini', 'GEMINI.md'), 'utf8') === 'Answer briefly.';
      } catch {
        return false;
      }
    });
    // Unsaved GEMINI.md edits are not dropped by leaving the tab without a word.
    await page.getByLabel('GEMINI.md').fill('Answer briefly. Unsaved.');
    await page.getByRole('tab', { name: 'Codex' }).click();
    await page.getByRole('dialog').getByText('Drop the unsaved changes?').waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
    assert.match(page.url(), /#\/settings\/gemini$/);
    assert.equal(await page.getByLabel('GEMINI.md').inputValue(), 'Answer briefly. Unsaved.');
    await page.getByLabel('GEMINI.md').fill('Answer briefly.');
    await page.getByTestId('gemini-path').filter({ hasText: '/gemini' }).waitFor();
    await shot(page, 'gemini-settings');
  });

  test('an address change just before the page listens for it still opens the Gemini tab', async () => {
    // On a busy machine the address can change after the first render read it and before the page
    // listens for changes: here the change is made at that very moment.
    const early = await browser.context.newPage();
    try {
      await early.addInitScript(() => {
        const add = window.addEventListener.bind(window);
        let moved = false;
        window.addEventListener = (type, ...rest) => {
          if (type !== 'hashchange' || moved) return add(type, ...rest);
          // The address moves now; the page's listener is only there once that change was told.
          moved = true;
          location.hash = '#/settings/gemini';
          add('hashchange', () => add(type, ...rest), { once: true });
        };
      });
      await early.goto(backend.url);
      await early.getByTestId('gemini-settings').waitFor();
    } finally {
      await early.close();
    }
  });

  test('a new Gemini session asks to trust the folder, streams, lists and reopens', async () => {
    await page.goto(`${backend.origin}/#/projects/p/${encodeURIComponent(projectDir.replace(/[\\/]/g, '-'))}`);
    const list = page.getByTestId('gemini-sessions');
    await list.getByText('No Gemini sessions in this folder.').waitFor();
    await list.getByRole('button', { name: 'New Gemini session' }).click();
    await page.getByTestId('gemini-session').waitFor();
    await page.getByLabel('Extra folders').fill(path.join(home.root, 'work'));
    await page.getByTestId('prompt').fill('Explain the build');
    await page.getByTestId('send').click();

    const trust = page.getByTestId('gemini-untrusted');
    await trust.waitFor();
    assert.match(await trust.innerText(), /does not trust the folder/);
    await trust.getByRole('button', { name: 'Trust for this session' }).click();
    await page.getByTestId('conversation').getByText('Hello from fake gemini: Explain the build').waitFor();
    await page.getByTestId('run-state').filter({ hasText: 'idle' }).waitFor();
    // The prompt that was refused shows once; the session's trust holds for the next prompt.
    assert.equal(await page.getByTestId('conversation').getByText('Explain the build', { exact: true }).count(), 1);
    await page.getByTestId('prompt').fill('And the tests');
    await page.getByTestId('send').click();
    await page.getByTestId('conversation').getByText('Hello from fake gemini: And the tests').waitFor();
    await page.getByTestId('run-state').filter({ hasText: 'idle' }).waitFor();
    assert.equal(await page.getByTestId('gemini-untrusted').count(), 0);
    await eventually(() => /#\/projects\/g\/.+\/[0-9a-f-]{36}$/.test(page.url()));
    await shot(page, 'gemini-session');

    await page.goBack();
    const row = page.getByTestId('gemini-sessions').locator('li', { hasText: 'Explain the build' });
    await row.waitFor();
    assert.match(await row.innerText(), /Gemini/);
    // A keyboard user opens it as well: the row takes focus and Enter opens it.
    await row.press('Enter');
    await page.getByTestId('conversation').getByText('Hello from fake gemini: Explain the build').waitFor();
    await page.getByTestId('conversation').getByText('Explain the build', { exact: true }).first().waitFor();
    assert.match(await page.locator('article.msg[data-role="assistant"] .msg-head').first().innerText(), /gemini/i);
  });

  test('retries of the API show as progress, without terminal colour codes', async () => {
    const cfg = (await invokeIn(page, 'get_gemini_config')).body;
    await invokeIn(page, 'update_gemini_config', { config: { ...cfg, env: { ...cfg.env, FAKE_GEMINI_MODE: 'retry', GEMINI_CLI_TRUST_WORKSPACE: 'true' } } });
    await page.getByTestId('prompt').fill('Try again');
    await page.getByTestId('send').click();
    await page.getByTestId('conversation').getByText('Gemini API: retrying after HTTP 500, attempt 3').waitFor();
    await page.getByTestId('run-state').filter({ hasText: 'idle' }).waitFor();
    assert.ok(!(await page.locator('body').innerText()).includes('[33m'));
    await invokeIn(page, 'update_gemini_config', { config: cfg });
  });

  test('a running Gemini prompt is cancelled from the page, at 800x600', async () => {
    await page.setViewportSize({ width: 800, height: 600 });
    const cfg = (await invokeIn(page, 'get_gemini_config')).body;
    await invokeIn(page, 'update_gemini_config', { config: { ...cfg, env: { ...cfg.env, FAKE_GEMINI_MODE: 'hang', GEMINI_CLI_TRUST_WORKSPACE: 'true' } } });
    await page.getByTestId('prompt').fill('Wait forever');
    await page.getByTestId('send').click();
    await page.getByTestId('run-state').filter({ hasText: 'running' }).waitFor();
    const cancel = page.getByTestId('cancel');
    assert.ok(await cancel.isVisible());
    await cancel.click();
    await page.getByTestId('conversation').getByText('Run cancelled.').waitFor();
    await page.getByTestId('run-state').filter({ hasText: 'idle' }).waitFor();
    await shot(page, 'gemini-cancelled-800x600');
  });

  test('a cancel asked before the run has announced its id cancels that run once the id comes', async () => {
    // The page learns the run's id from its init event; the frames from that event on are held
    // back until the cancel has been clicked, so the cancel surely comes first.
    const held = [];
    let holding = false;
    let released = false;
    let toPage = null;
    const page2 = await browser.context.newPage();
    await page2.routeWebSocket(/\/ipc\/events/, (ws) => {
      const server = ws.connectToServer();
      toPage = ws;
      ws.onMessage((m) => server.send(m));
      server.onMessage((m) => {
        if (!released && typeof m === 'string' && (holding || JSON.parse(m).event === 'gemini-session-init')) {
          holding = true;
          held.push(m);
        } else ws.send(m);
      });
    });
    const release = () => {
      released = true;
      for (const m of held.splice(0)) toPage.send(m);
    };
    try {
      // A new tab takes the launch token from the start address, then opens the session.
      await page2.goto(backend.url);
      await page2.goto(page.url());
      await page2.getByTestId('conversation').getByText('Hello from fake gemini: Explain the build').waitFor();
      await page2.getByTestId('prompt').fill('Wait for the cancel');
      await page2.getByTestId('send').click();
      await page2.getByTestId('run-state').filter({ hasText: 'running' }).waitFor();
      assert.ok(await eventually(() => held.length > 0), 'the run never announced its id');
      await page2.getByTestId('cancel').click();
      await page2.getByTestId('cancel').filter({ hasText: 'Cancelling' }).waitFor();
      release();
      await page2.getByTestId('conversation').getByText('Run cancelled.').waitFor();
      await page2.getByTestId('run-state').filter({ hasText: 'idle' }).waitFor();
    } finally {
      await page2.close();
    }
  });
});
