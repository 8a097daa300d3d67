// End-to-end: a session whose id holds characters that mean something in an address ("&", "+",
// "=", "#") opens in its own window on that very session; the window (which has no title bar)
// closes from its own button.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { writeSession } from './fixtures.mjs';
import { closeApp, eventually, invokeIn, makeHome, missingPrerequisite, openApp, shot } from './harness.mjs';

const skip = missingPrerequisite() ?? ((process.env.VARNEL_BIN ?? '').endsWith('mock-bridge.mjs') ? 'needs the real backend' : null);

describe('Session windows of sessions with unusual ids', { skip: skip ?? false }, () => {
  let home, backend, browser, page, projectDir;
  const odd = 'a+b&session_id=other#x';

  before(async () => {
    home = makeHome();
    projectDir = path.join(home.root, 'work', 'oddids');
    mkdirSync(projectDir, { recursive: true });
    const claudeDir = path.join(home.home, '.claude');
    writeSession(claudeDir, projectDir, { sid: odd, question: 'The odd one', time: '2026-02-01T10:00:00.000Z' });
    writeSession(claudeDir, projectDir, { sid: 'other', question: 'Not this one', time: '2026-02-01T09:00:00.000Z' });
    ({ backend, browser, page } = await openApp(home, { viewport: { width: 800, height: 600 } }));
  });

  after(() => closeApp({ home, backend, browser }));

  test('the window shows the session it was opened for and is known by its label', async () => {
    await page.goto(`${backend.origin}/#/projects`);
    await page.getByTestId('project-list').getByText('oddids', { exact: true }).click();
    const row = page.getByTestId('session-list').locator('tr', { hasText: 'The odd one' });
    const [popup] = await Promise.all([page.context().waitForEvent('page'), row.getByRole('button', { name: 'Window' }).click()]);
    await popup.waitForLoadState();
    assert.equal(new URL(popup.url()).searchParams.get('session_id'), odd);
    await popup.getByTestId('conversation').locator('[data-role="user"]').getByText('The odd one').waitFor();
    await shot(popup, 'session-window-odd-id');
    // The window is listed under one label, and its own Close button (it has no title bar) closes it.
    const labels = await eventually(async () => {
      const r = await invokeIn(page, 'list_session_windows');
      return r.ok && r.body.length === 1 ? r.body : null;
    });
    assert.ok(labels, 'the session window is not listed once');
    const closed = popup.waitForEvent('close');
    await popup.getByRole('button', { name: 'Close window' }).click();
    await closed;
    const gone = await eventually(async () => {
      const r = await invokeIn(page, 'list_session_windows');
      return r.ok && r.body.length === 0;
    });
    assert.ok(gone, 'the closed window is still listed');
  });
});
