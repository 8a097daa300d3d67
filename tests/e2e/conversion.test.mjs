// End-to-end: a Claude session converted to Codex opens in the Codex view, and converted back it
// opens in the Claude view.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { closeApp, makeHome, missingPrerequisite, openApp, shot } from './harness.mjs';
import { writeSessionLines } from './fixtures.mjs';

const skip = missingPrerequisite() ?? ((process.env.VARNEL_BIN ?? '').endsWith('mock-bridge.mjs') ? 'needs the real backend' : null);
const SID = '41111111-2222-4333-8444-555555555555';

describe('session conversion in the browser', { skip: skip ?? false }, () => {
  let home, backend, browser, page, projectDir;

  before(async () => {
    home = makeHome();
    projectDir = path.join(home.root, 'work', 'convert-demo');
    mkdirSync(projectDir, { recursive: true });
    const base = { sessionId: SID, cwd: projectDir, isSidechain: false, userType: 'external' };
    const lines = [
      { ...base, type: 'user', uuid: 'u1', timestamp: '2026-04-01T10:00:00.000Z', message: { role: 'user', content: 'List the widgets' } },
      {
        ...base,
        type: 'assistant',
        uuid: 'a1',
        parentUuid: 'u1',
        timestamp: '2026-04-01T10:00:02.000Z',
        message: {
          id: 'm1',
          role: 'assistant',
          model: 'claude-x',
          content: [
            { type: 'text', text: 'Listing them now.' },
            { type: 'tool_use', id: 'toolu_1', name: 'Bash', input: { command: 'ls widgets' } },
          ],
        },
      },
      {
        ...base,
        type: 'user',
        uuid: 'u2',
        parentUuid: 'a1',
        timestamp: '2026-04-01T10:00:03.000Z',
        message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_1', content: 'gear\nsprocket' }] },
      },
      {
        ...base,
        type: 'assistant',
        uuid: 'a2',
        parentUuid: 'u2',
        timestamp: '2026-04-01T10:00:04.000Z',
        message: { id: 'm2', role: 'assistant', model: 'claude-x', content: [{ type: 'text', text: 'There are two widgets.' }] },
      },
    ];
    writeSessionLines(path.join(home.home, '.claude'), projectDir, SID, lines);
    ({ backend, browser, page } = await openApp(home));
  });

  after(() => closeApp({ home, backend, browser }));

  test('Claude to Codex and back', async () => {
    await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(projectDir)}/${SID}`);
    await page.getByTestId('conversation').getByText('There are two widgets.').waitFor();
    await page.getByTestId('convert-session').click();
    // While the question is open nothing is being converted yet, and the button says so.
    await page.getByRole('dialog').getByRole('button', { name: 'Convert' }).waitFor();
    assert.equal(await page.getByTestId('convert-session').textContent(), 'Convert to Codex');
    await page.getByRole('dialog').getByRole('button', { name: 'Convert' }).click();

    // The new Codex session opens in the Codex view with the conversation drawn.
    await page.waitForFunction(() => location.hash.startsWith('#/projects/c/'));
    const codexId = decodeURIComponent(page.url().split('/').pop());
    assert.match(codexId, /^[0-9a-f-]{36}$/);
    const conv = page.locator('[data-engine="codex"]').getByTestId('conversation');
    await conv.getByText('There are two widgets.').waitFor();
    await conv.getByText('List the widgets').waitFor();
    await shot(page, 'converted-to-codex');

    // And back: a new Claude session opens in the Claude view.
    await page.getByTestId('convert-session').click();
    await page.getByRole('dialog').getByRole('button', { name: 'Convert' }).click();
    await page.waitForFunction(() => location.hash.startsWith('#/projects/s/'));
    const claudeId = decodeURIComponent(page.url().split('/').pop());
    assert.notEqual(claudeId, SID);
    const back = page.getByTestId('conversation');
    await back.getByText('There are two widgets.').waitFor();
    await back.locator('[data-tool="bash"]').waitFor();
    await shot(page, 'converted-back-to-claude');
  });
});
