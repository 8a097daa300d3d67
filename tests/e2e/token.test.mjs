// End-to-end: the launch token travels with the page's calls and its event socket, never in a
// cookie; a tab that never saw the start address loads the pages but cannot call anything.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { invokeIn, launchBrowser, makeHome, missingPrerequisite, shot, startBackend } from './harness.mjs';

const skip = missingPrerequisite();

describe('launch token', { skip: skip ?? false }, () => {
  let home;
  let backend;
  let browser;

  before(async () => {
    home = makeHome();
    backend = await startBackend({ home: home.home, data: home.data });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await backend?.stop();
    home?.cleanup();
  });

  test('the start address hands the token to the tab, which calls and listens without a cookie', async () => {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 800, height: 600 });
    await page.goto(backend.url);
    await page.getByText('Connected', { exact: true }).waitFor();
    assert.ok(!page.url().includes('token='), `address still carries the token: ${page.url()}`);
    assert.deepEqual(await browser.context.cookies(), [], 'no cookie may carry the token');
    const call = await invokeIn(page, 'get_provider_presets');
    assert.equal(call.status, 200);

    // A reload, and a navigation inside the tab, keep the token for the tab.
    await page.reload();
    await page.getByText('Connected', { exact: true }).waitFor();
    assert.equal((await invokeIn(page, 'get_provider_presets')).status, 200);

    // The same call without the header is refused, even from our own page.
    const bare = await page.evaluate(async () => {
      const r = await fetch('/ipc/get_provider_presets', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
      return r.status;
    });
    assert.equal(bare, 403);
    await shot(page, 'token-connected');
    await page.close();
  });

  test('a tab opened on the bare address loads the page but its calls are refused', async () => {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 800, height: 600 });
    const res = await page.goto(`${backend.origin}/#/providers`);
    assert.equal(res.status(), 200, 'the pages load without the token');
    await page.getByText(/refused the request/).first().waitFor();
    const status = await page.evaluate(async () => {
      const r = await fetch('/ipc/get_provider_presets', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Varnel-Token': sessionStorage.getItem('varnel-token') ?? '' },
        body: '{}',
      });
      return r.status;
    });
    assert.equal(status, 403);
    await shot(page, 'token-refused');
    await page.close();
  });
});
