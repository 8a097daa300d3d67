// End-to-end: the real headless backend serving the built pages, driven through chromium.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, makeHome, missingPrerequisite, shot, startBackend } from './harness.mjs';

const skip = missingPrerequisite();
if (skip) console.log(`# skipping backend e2e tests: ${skip}`);

const SECRET = 'sk-e2e-secret-token-123456';
const providers = [
  {
    id: 'local-a',
    name: 'Local Alpha',
    description: 'first endpoint',
    base_url: 'http://127.0.0.1:9/alpha',
    auth_token: SECRET,
    api_key: null,
    api_key_helper: null,
    model: 'alpha-model',
    enable_auto_api_key_helper: null,
  },
  {
    id: 'local-b',
    name: 'Local Beta',
    description: 'second endpoint',
    base_url: 'http://127.0.0.1:9/beta',
    auth_token: null,
    api_key: 'key-beta-abcdef123',
    api_key_helper: null,
    model: null,
    enable_auto_api_key_helper: null,
  },
];

describe('varnel in the browser', { skip: skip ?? false }, () => {
  let home;
  let backend;
  let browser;
  let page;

  before(async () => {
    home = makeHome();
    const claudeDir = path.join(home.home, '.claude');
    mkdirSync(claudeDir, { recursive: true });
    writeFileSync(path.join(claudeDir, 'providers.json'), JSON.stringify(providers, null, 2));
    backend = await startBackend({ home: home.home, data: home.data });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.goto(backend.url);
  });

  after(async () => {
    await browser?.close();
    await backend?.stop();
    home?.cleanup();
  });

  test('the page drops the token from its address and shows name and version', async () => {
    assert.ok(!page.url().includes('token='), `address still carries the token: ${page.url()}`);
    await page.getByText('Varnel', { exact: true }).first().waitFor();
    assert.equal((await page.getByTestId('app-version').textContent())?.trim(), 'v5.6.6');
  });

  test('the provider list shows each provider with its address and never a token in clear', async () => {
    await page.goto(`${backend.origin}/#/providers`);
    const table = page.getByTestId('provider-list');
    await table.waitFor();
    for (const p of providers) {
      const row = table.locator(`tr[data-provider-id="${p.id}"]`);
      await row.getByText(p.name).waitFor();
      await row.getByText(p.base_url).waitFor();
    }
    const text = await page.locator('body').innerText();
    assert.ok(!text.includes(SECRET), 'auth token shown in clear');
    assert.ok(!text.includes(providers[1].api_key), 'api key shown in clear');
    await shot(page, 'providers');
  });
});
