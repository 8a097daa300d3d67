// End-to-end: the Extensions page creates and lists a skill; a conversation message is translated
// through a local chat-completions server once translation is set up in Settings.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { closeApp, eventually, invokeIn, makeHome, missingPrerequisite, openApp, shot } from './harness.mjs';
import { writeSessionLines } from './fixtures.mjs';

const skip = missingPrerequisite() ?? ((process.env.VARNEL_BIN ?? '').endsWith('mock-bridge.mjs') ? 'needs the real backend' : null);

const SID = '21111111-2222-4333-8444-555555555555';

function writeSession(claudeDir, projectDir) {
  const base = { sessionId: SID, cwd: projectDir, isSidechain: false, userType: 'external' };
  const lines = [
    { ...base, type: 'user', uuid: 'u1', timestamp: '2026-02-01T10:00:00.000Z', message: { role: 'user', content: 'Say hello' } },
    {
      ...base,
      type: 'assistant',
      uuid: 'a1',
      parentUuid: 'u1',
      timestamp: '2026-02-01T10:00:02.000Z',
      message: { id: 'm1', role: 'assistant', model: 'claude-x', content: [{ type: 'text', text: 'Hello there, friend' }] },
    },
  ];
  writeSessionLines(claudeDir, projectDir, SID, lines);
}

describe('extensions and translation in the browser', { skip: skip ?? false }, () => {
  let home, backend, browser, page, server, projectDir;
  const requests = [];

  before(async () => {
    home = makeHome();
    projectDir = path.join(home.root, 'work', 'trans-demo');
    mkdirSync(projectDir, { recursive: true });
    writeSession(path.join(home.home, '.claude'), projectDir);
    server = http.createServer((req, res) => {
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        requests.push({ url: req.url, auth: req.headers.authorization, body: JSON.parse(body || '{}') });
        res.writeHead(200, { 'Content-Type': 'application/json' });
        const long = (body.includes('Refactor the login handler') ? '请重构登录处理程序，并在每一步之后运行测试。' : '').repeat(120);
        res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: long || '你好，朋友' } }] }));
      });
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    ({ backend, browser, page } = await openApp(home));
  });

  after(async () => {
    await closeApp({ backend, browser });
    server?.close();
    home?.cleanup();
  });

  test('a new skill is created from its template and listed', async () => {
    await page.goto(`${backend.origin}/#/extensions`);
    await page.getByRole('tab', { name: 'Skills' }).click();
    await page.getByTestId('new-extension').click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('Name').fill('review-helper');
    await dialog.getByLabel('Description').fill('Reviews a change');
    await dialog.getByLabel('Instructions').fill('Read the diff first.');
    await dialog.getByTestId('create-extension').click();
    const row = page.getByTestId('extension-list').getByRole('row', { name: /review-helper/ });
    await row.waitFor();
    assert.match(await row.textContent(), /Reviews a change/);
    await row.getByRole('button', { name: 'View' }).click();
    const content = await page.getByTestId('extension-content').textContent();
    assert.match(content, /## Instructions\n\nRead the diff first\./);
    await shot(page, 'extensions-skill');
    await page.keyboard.press('Escape');
  });

  test('a message is translated after translation is set up', async () => {
    await page.goto(`${backend.origin}/#/settings/translation`);
    const card = page.getByTestId('translation-settings');
    await card.getByLabel('Enable translation').check();
    await card.getByLabel('Base URL').fill(`http://127.0.0.1:${server.address().port}/v1`);
    await card.getByLabel('API key').fill('sk-local-test');
    // The time limit is edited as a person types: emptied with Backspace, then a new number.
    const timeout = card.getByLabel('Time limit (s)');
    await timeout.click();
    await timeout.press('End');
    await timeout.press('Backspace');
    await timeout.press('Backspace');
    await timeout.pressSequentially('45');
    assert.equal(await timeout.inputValue(), '45');
    await card.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Translation configuration updated successfully').waitFor();
    assert.equal((await invokeIn(page, 'get_translation_config')).body.timeout_seconds, 45);
    await shot(page, 'settings-translation');

    await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(projectDir)}/${SID}`);
    const msg = page.getByTestId('conversation').locator('[data-role="assistant"]').first();
    await msg.getByText('Hello there, friend').waitFor();
    await msg.getByRole('button', { name: 'Translate' }).click();
    await msg.getByTestId('translation').getByText('你好，朋友').waitFor();
    assert.match(await msg.getByTestId('translation-lang').textContent(), /English → Chinese/);
    await eventually(() => requests.length === 1);
    assert.equal(requests[0].url, '/v1/chat/completions');
    assert.equal(requests[0].auth, 'Bearer sk-local-test');
    assert.equal(requests[0].body.messages[1].content, 'Hello there, friend');
    await shot(page, 'conversation-translated');

    // The same text again is answered from the cache: the server sees nothing new.
    await msg.getByRole('button', { name: 'Close' }).click();
    await msg.getByRole('button', { name: 'Translate' }).click();
    await msg.getByTestId('translation').waitFor();
    assert.equal(requests.length, 1);
 
    // A long translation of the prompt at 800×600: the pop-up's buttons stay in the window.
    await page.setViewportSize({ width: 800, height: 600 });
    await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(projectDir)}/new`);
    await page.getByTestId('prompt').fill('Refactor the login handler and run the tests after each step');
    await page.getByRole('button', { name: 'Translate' }).click();
    const use = page.getByRole('button', { name: 'Use translation' });
    await use.waitFor();
    const box = await use.boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= 600, `"Use translation" lies in the window: ${JSON.stringify(box)}`);
    await shot(page, 'prompt-translation-800x600');
    await use.click();
    assert.ok((await page.getByTestId('prompt').inputValue()).startsWith('请重构登录处理程序'));
  });
});
