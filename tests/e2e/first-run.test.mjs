// End-to-end: a first start on a machine where none of the three CLIs is on the search path. Each
// engine's page says what is missing and where to set it instead of failing silently.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { closeApp, fakesDir, makeHome, missingPrerequisite, openApp, shot } from './harness.mjs';

const skip = missingPrerequisite() ?? ((process.env.VARNEL_BIN ?? '').endsWith('mock-bridge.mjs') ? 'needs the real backend' : null);

describe('First run without any CLI', { skip: skip ?? false }, () => {
  let home, backend, browser, page, projectDir;

  before(async () => {
    home = makeHome();
    projectDir = path.join(home.root, 'work', 'bare');
    mkdirSync(projectDir, { recursive: true });
    ({ backend, browser, page } = await openApp(home, { env: { PATH: '/usr/bin:/bin' }, viewport: { width: 800, height: 600 } }));
  });

  after(() => closeApp({ home, backend, browser }));

  // [engine, address of a new session, start of the backend's reason, settings tab]
  const engines = [
    ['Codex', (dir) => `#/projects/c/${encodeURIComponent(dir)}/new`, 'Failed to spawn codex', 'codex'],
    ['Gemini', (dir) => `#/projects/g/${encodeURIComponent(dir)}/new`, 'Gemini CLI not found', 'gemini'],
  ];
  test('on a fresh install Clear succeeds, and the missing-CLI notice goes once a working path is accepted', async () => {
    await page.goto(`${backend.origin}/#/settings/cli`);
    const notice = page.getByTestId('cli-missing');
    await notice.waitFor();
    // Nothing stored yet is nothing to clear, not a failure.
    await page.getByRole('button', { name: 'Clear custom path' }).click();
    await page.locator('.toast').filter({ hasText: 'Custom Claude path cleared' }).waitFor();
    assert.equal(await page.locator('.toast-error').count(), 0);
    await page.locator('#cli-custom').fill(path.join(fakesDir, 'claude'));
    await page.getByRole('button', { name: 'Use this path' }).click();
    await page.locator('.toast').filter({ hasText: 'Custom Claude path saved' }).waitFor();
    await notice.waitFor({ state: 'detached' });
  });

  for (const [name, address, reason, tab] of engines) {
    test(`a ${name} prompt that cannot start says why and points to Settings → ${name}`, async () => {
      await page.goto(`${backend.origin}/${address(projectDir)}`);
      await page.getByTestId('prompt').fill('hello there');
      await page.getByTestId('send').click();
      const note = page.getByTestId('cli-problem');
      await note.waitFor();
      assert.equal(await note.getByRole('link', { name: `Settings → ${name}` }).getAttribute('href'), `#/settings/${tab}`);
      await page.getByTestId('conversation').getByText(new RegExp(reason)).first().waitFor();
      await shot(page, `first-run-${tab}`);
    });
  }
});
