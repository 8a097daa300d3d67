// End-to-end: the Providers page's Codex, Gemini and Claude tabs against the real headless
// backend, the CLIs' files in a throw-away HOME, and a local HTTP server for connection tests.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { closeApp, eventually, invokeIn, makeHome, missingPrerequisite, openApp, shot } from './harness.mjs';

const skip = missingPrerequisite();
const isMock = (process.env.VARNEL_BIN ?? '').endsWith('mock-bridge.mjs');

const USER_KEY = 'sk-user-own-key-777777';
const NEW_KEY = 'sk-codex-proxy-key-424242';
const GEMINI_KEY = 'gm-key-secret-31337';

describe('providers of every engine in the browser', { skip: skip ?? (isMock ? 'not in the stand-in bridge' : false) }, () => {
  let home;
  let backend;
  let browser;
  let page;
  let server;
  let serverBase;
  const seen = [];
  const codexDir = () => path.join(home.home, '.codex');
  const read = (...p) => readFileSync(path.join(home.home, ...p), 'utf8');

  before(async () => {
    home = makeHome();
    // The user's own Codex setup: a setting of theirs and a key no saved provider holds.
    mkdirSync(codexDir(), { recursive: true });
    writeFileSync(path.join(codexDir(), 'config.toml'), 'model = "o3"\ncheck_for_update_on_startup = false\n');
    writeFileSync(path.join(codexDir(), 'auth.json'), JSON.stringify({ OPENAI_API_KEY: USER_KEY }));
    // Answers every request with 401, as an endpoint does for a key it does not know.
    server = http.createServer((req, res) => {
      seen.push({ url: req.url, auth: req.headers.authorization ?? null });
      res.writeHead(401, { 'Content-Type': 'application/json' }).end('{}');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    serverBase = `http://127.0.0.1:${server.address().port}`;
    ({ backend, browser, page } = await openApp(home));
  });

  after(async () => {
    await closeApp({ backend, browser });
    await new Promise((r) => server?.close(r));
    home?.cleanup();
  });

  const openTab = async (name) => {
    await page.goto(`${backend.origin}/#/providers`);
    await page.getByRole('tab', { name }).click();
    await page.locator(`[data-engine="${name.toLowerCase()}"]`).waitFor();
  };

  test('codex: a provider is added, switched to after saving the user\'s own key, tested, and cleared', async () => {
    await openTab('Codex');
    await page.getByRole('button', { name: 'Add provider' }).click();
    const form = page.getByRole('dialog');
    await form.getByLabel('Id', { exact: true }).fill('proxy');
    await form.getByLabel('Name', { exact: true }).fill('Codex Proxy');
    await form.getByLabel('API key').fill(NEW_KEY);
    // The key is hidden until the form's own switch shows it.
    assert.equal(await form.getByLabel('API key').getAttribute('type'), 'password');
    await form.getByLabel('Show secrets').check();
    assert.equal(await form.getByLabel('API key').getAttribute('type'), 'text');
    await form.getByLabel('Show secrets').uncheck();
    await form
      .getByLabel('config.toml')
      .fill(`model_provider = "proxy"\nmodel = "gpt-5"\n\n[model_providers.proxy]\nname = "Proxy"\nbase_url = "${serverBase}/v1"\nenv_key = "OPENAI_API_KEY"\nwire_api = "responses"\n`);
    await shot(page, 'codex-provider-form');
    await form.getByRole('button', { name: 'Save' }).click();
    const row = page.getByTestId('provider-list').locator('tr[data-provider-id="proxy"]');
    await row.getByText('Codex Proxy').waitFor();
    await row.getByText(`${serverBase}/v1`).waitFor();
    assert.ok(!(await page.locator('body').innerText()).includes(NEW_KEY), 'key shown in clear');

    // The user's key is held by no provider: the switch offers to keep it first.
    await row.getByRole('button', { name: 'Use' }).click();
    const offer = page.getByRole('dialog');
    await offer.getByTestId('unsaved-warning').waitFor();
    await shot(page, 'codex-save-first-offer');
    await offer.getByRole('button', { name: 'Save as provider, then switch' }).click();
    await row.getByText('current').waitFor();

    const saved = (await invokeIn(page, 'get_codex_provider_presets')).body.find((p) => p.id.startsWith('saved-'));
    assert.ok(saved, 'the user\'s settings were saved as a provider');
    assert.equal(saved.auth.OPENAI_API_KEY, USER_KEY);
    assert.match(saved.config, /model = "o3"/);

    const toml = read('.codex', 'config.toml');
    assert.match(toml, /check_for_update_on_startup = false/);
    assert.match(toml, new RegExp(`base_url = "${serverBase}/v1"`));
    assert.match(toml, /model = "gpt-5"/);
    assert.deepEqual(JSON.parse(read('.codex', 'auth.json')), { OPENAI_API_KEY: NEW_KEY });

    // The current view shows the files, secrets masked until asked for.
    const current = page.getByRole('region', { name: 'Current Codex provider' });
    await current.getByText(`${serverBase}/v1`).first().waitFor();
    await current.getByText('auth.json', { exact: true }).click();
    const authView = current.getByTestId('codex-auth-json');
    assert.ok(!(await authView.innerText()).includes(NEW_KEY));
    await current.getByLabel('Show secrets').check();
    await authView.getByText(NEW_KEY).waitFor();
    await current.getByText('config.toml', { exact: true }).click();
    await current.getByTestId('codex-config-toml').getByText('model = "gpt-5"').waitFor();
    await shot(page, 'codex-switched');

    // A 401 is reachable, but not a working key.
    await row.getByRole('button', { name: 'Test connection' }).click();
    const testDialog = page.getByRole('dialog');
    assert.equal(await testDialog.getByLabel('Base URL').inputValue(), `${serverBase}/v1`);
    await testDialog.getByRole('button', { name: 'Run test' }).click();
    await testDialog.getByTestId('connection-result').getByText('Reachable, but the key was refused (401 Unauthorized).').waitFor();
    assert.deepEqual(seen.at(-1), { url: '/v1/models', auth: `Bearer ${NEW_KEY}` });
    await shot(page, 'codex-connection-test');
    await testDialog.getByRole('button', { name: 'Done' }).click();

    // Clearing asks first; it removes only what the switch wrote, after keeping copies of both files.
    await page.getByRole('button', { name: 'Clear current' }).click();
    const confirm = page.getByRole('dialog');
    assert.equal(await confirm.getByTestId('unsaved-warning').count(), 0);
    await confirm.getByRole('button', { name: 'Clear', exact: true }).click();
    await current.getByText('— (official)').first().waitFor();
    assert.equal(read('.codex', 'config.toml'), 'check_for_update_on_startup = false\n');
    assert.deepEqual(JSON.parse(read('.codex', 'auth.json')), {});
    const kept = readdirSync(codexDir()).filter((f) => f.includes('.bak-'));
    assert.equal(kept.length, 2, `kept copies: ${kept}`);
  });

  test('codex: cancelling the clear changes nothing; one key is put into auth.json', async () => {
    await openTab('Codex');
    await page.getByTestId('provider-list').locator('tr[data-provider-id="proxy"]').getByRole('button', { name: 'Use' }).click();
    await page.getByTestId('provider-list').locator('tr[data-provider-id="proxy"]').getByText('current').waitFor();
    await page.getByRole('button', { name: 'Clear current' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
    assert.ok(existsSync(path.join(codexDir(), 'auth.json')));

    await page.getByLabel('API key for auth.json').fill('sk-synced-key-9999');
    await page.getByRole('button', { name: 'Set key in auth.json' }).click();
    await page.locator('.toast').getByText('API key synced to Codex auth.json').waitFor();
    assert.equal(await eventually(() => JSON.parse(read('.codex', 'auth.json')).OPENAI_API_KEY === 'sk-synced-key-9999'), true);
  });

  test('gemini: an API-key provider is switched to and cleared back to OAuth', async () => {
    await openTab('Gemini');
    await page.getByRole('button', { name: 'Add provider' }).click();
    const form = page.getByRole('dialog');
    await form.getByLabel('Id', { exact: true }).fill('gproxy');
    await form.getByLabel('Name', { exact: true }).fill('Gemini Proxy');
    await form.getByLabel('API key').fill(GEMINI_KEY);
    await form.getByLabel('Base URL').fill(serverBase);
    await form.getByLabel('Other variables').fill('BAD NAME=1');
    await form.getByText('Not a NAME=value line').waitFor();
    await form.getByLabel('Other variables').fill('EXTRA_NOTE=two words # not a comment');
    await form.getByRole('button', { name: 'Save' }).click();
    const row = page.getByTestId('provider-list').locator('tr[data-provider-id="gproxy"]');
    await row.getByRole('button', { name: 'Use' }).click();
    await row.getByText('current').waitFor();
    const current = page.getByRole('region', { name: 'Current Gemini provider' });
    await current.getByText('API key (gemini-api-key)').waitFor();
    const env = read('.gemini', '.env');
    assert.match(env, new RegExp(`^GEMINI_API_KEY=${GEMINI_KEY}$`, 'm'));
    assert.match(env, /^EXTRA_NOTE='two words # not a comment'$/m);
    assert.equal(JSON.parse(read('.gemini', 'settings.json')).security.auth.selectedType, 'gemini-api-key');
    await shot(page, 'gemini-switched');

    await row.getByRole('button', { name: 'Test connection' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Run test' }).click();
    await page.getByTestId('connection-result').getByText('Reachable, but the key was refused (401 Unauthorized).').waitFor();
    assert.equal(seen.at(-1).url, '/v1beta/models');
    await page.getByRole('dialog').getByRole('button', { name: 'Done' }).click();

    await page.getByRole('button', { name: 'Clear current' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Clear', exact: true }).click();
    // Clearing chooses no sign-in for the CLI: a fixed OAuth choice would make it ignore run keys.
    await current.getByText('— (official)').waitFor();
    assert.ok(!read('.gemini', '.env').includes(GEMINI_KEY));
    assert.equal(JSON.parse(read('.gemini', 'settings.json')).security.auth.selectedType, undefined);
  });

  test('claude: the address check says it sent nothing, and a clear offers to keep an unsaved key', async () => {
    const claudeDir = path.join(home.home, '.claude');
    mkdirSync(claudeDir, { recursive: true });
    writeFileSync(
      path.join(claudeDir, 'providers.json'),
      JSON.stringify([{ id: 'c1', name: 'Claude Local', description: 'd', base_url: `${serverBase}/api`, auth_token: null, api_key: 'k-local-1234567', api_key_helper: null, model: null, enable_auto_api_key_helper: null }]),
    );
    writeFileSync(path.join(claudeDir, 'settings.json'), JSON.stringify({ env: { ANTHROPIC_API_KEY: USER_KEY, ANTHROPIC_BASE_URL: 'https://own.example' } }));
    await openTab('Claude');
    const row = page.getByTestId('provider-list').locator('tr[data-provider-id="c1"]');
    const before = seen.length;
    await row.getByRole('button', { name: 'Check address' }).click();
    const toast = page.locator('.toast').filter({ hasText: 'No request was sent' });
    await toast.getByText(`Claude Code would call ${serverBase}/api/v1/messages`).waitFor();
    assert.ok(!/success|passed|reachable/i.test(await toast.innerText()));
    assert.equal(seen.length, before, 'the address check sent a request');

    await page.getByRole('button', { name: 'Clear current' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('an API key and the base URL https://own.example').waitFor();
    await shot(page, 'claude-clear-offer');
    await dialog.getByRole('button', { name: 'Save as provider, then clear' }).click();
    await page.getByTestId('current-provider').getByText('official default').waitFor();
    const list = (await invokeIn(page, 'get_provider_presets')).body;
    const saved = list.find((p) => p.id.startsWith('saved-'));
    assert.equal(saved.api_key, USER_KEY);
    assert.equal(saved.base_url, 'https://own.example');
    assert.equal(JSON.parse(read('.claude', 'settings.json')).env.ANTHROPIC_API_KEY, undefined);
  });

  test('claude: two providers on one address with different keys are told apart and switched', async () => {
    const claudeDir = path.join(home.home, '.claude');
    mkdirSync(claudeDir, { recursive: true });
    const entry = (id, key) => ({ id, name: `Key ${id}`, description: 'd', base_url: `${serverBase}/api`, auth_token: null, api_key: key, api_key_helper: null, model: 'claude-sonnet', enable_auto_api_key_helper: null });
    writeFileSync(path.join(claudeDir, 'providers.json'), JSON.stringify([entry('k1', 'sk-first-111111'), entry('k2', 'sk-second-222222')]));
    writeFileSync(path.join(claudeDir, 'settings.json'), JSON.stringify({ env: { KEEP: 'mine' } }));
    await page.reload();
    await openTab('Claude');
    const row = (id) => page.getByTestId('provider-list').locator(`tr[data-provider-id="${id}"]`);
    const env = () => JSON.parse(read('.claude', 'settings.json')).env;
    for (const [id, key] of [['k1', 'sk-first-111111'], ['k2', 'sk-second-222222']]) {
      await row(id).getByRole('button', { name: 'Use' }).click();
      await page.locator('.toast').filter({ hasText: `Switched Claude to Key ${id}` }).waitFor();
      await row(id).getByText('current').waitFor();
      assert.equal(env().ANTHROPIC_API_KEY, key);
      // The other key on the same address is not current and can be used.
      const other = id === 'k1' ? 'k2' : 'k1';
      assert.equal(await row(other).getByText('current').count(), 0);
      assert.ok(await row(other).getByRole('button', { name: 'Use' }).isEnabled());
    }
    await shot(page, 'claude-two-keys');
    assert.equal(env().API_TIMEOUT_MS, '600000');
    // Clearing takes away what the switches added and leaves the user's own entry.
    await page.getByRole('button', { name: 'Clear current' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Clear', exact: true }).click();
    await page.locator('.toast').filter({ hasText: 'Claude provider settings cleared' }).waitFor();
    assert.deepEqual(env(), { KEEP: 'mine' });
    // No toast of the page was in another language.
    assert.ok(!/[\u4e00-\u9fff]/.test(await page.locator('.toasts').innerText()));
  });

  test('every provider tab is usable at 800x600', async () => {
    // A base URL as long as a proxy path can be: its row still shows its buttons.
    const longUrl = `https://proxy.example.com/${'segment/'.repeat(16)}v1`;
    const added = await invokeIn(page, 'add_gemini_provider_config', {
      config: { id: 'long-url', name: 'Long', description: null, websiteUrl: null, category: null, env: { GOOGLE_GEMINI_BASE_URL: longUrl, GEMINI_API_KEY: 'k' }, isOfficial: null, isPartner: null, createdAt: null },
    });
    assert.equal(added.ok, true, JSON.stringify(added.body));
    await page.setViewportSize({ width: 800, height: 600 });
    try {
      for (const tab of ['Claude', 'Codex', 'Gemini']) {
        await openTab(tab);
        const use = page.getByTestId('provider-list').locator('tbody tr').first().getByRole('button', { name: 'Delete' });
        await use.scrollIntoViewIfNeeded();
        assert.ok(await use.isVisible(), `${tab}: the last column cannot be reached`);
        await shot(page, `providers-${tab.toLowerCase()}-800x600`);
      }
      // The list fits its card: nothing to scroll sideways for.
      const [wide, room] = await page.getByTestId('provider-list').evaluate((t) => [t.parentElement.scrollWidth, t.parentElement.clientWidth]);
      assert.ok(wide <= room, `the Gemini list is ${wide} px wide in ${room} px`);
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });
});
