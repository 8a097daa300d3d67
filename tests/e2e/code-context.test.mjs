// Code context at 800×600 with the real backend, its embedded code-index server and Node.js: the
// prompt box's "Add code context" shows the prompt with the project's relevant code and how many
// snippets were added, and puts it in the box; the Code index settings test the server, save the
// settings and pre-index a project with its progress.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { closeApp, invokeIn, makeHome, missingPrerequisite, openApp, repoRoot, shot } from './harness.mjs';

const isMock = (process.env.VARNEL_BIN ?? '').endsWith('mock-bridge.mjs');
const skip = missingPrerequisite() ?? (isMock ? 'needs the real backend' : null);
const fixture = path.join(repoRoot, 'tests', 'unit', 'code_index', 'server', 'fixture');

/** Whether an element lies wholly inside the 800×600 window. */
async function inWindow(locator) {
  const box = await locator.boundingBox();
  return box && box.x >= -1 && box.y >= -1 && box.x + box.width <= 801 && box.y + box.height <= 601;
}

describe('code context', { skip: skip ?? false }, () => {
  let home;
  let backend;
  let browser;
  let page;
  let projectDir;
  const problems = [];

  before(async () => {
    home = makeHome();
    projectDir = path.join(home.root, 'work', 'shop');
    mkdirSync(projectDir, { recursive: true });
    cpSync(fixture, projectDir, { recursive: true });
    ({ backend, browser, page } = await openApp(home, {
      viewport: { width: 800, height: 600 },
      watch: (p) => p.on('pageerror', (e) => problems.push(e.message)),
    }));
  });

  after(() => closeApp({ home, backend, browser }));

  test('"Add code context" shows the prompt with the relevant code, and puts it in the prompt box', async () => {
    await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(projectDir)}/new`);
    const prompt = 'Make getUserName handle a missing display name';
    await page.getByTestId('prompt').fill(prompt);
    const button = page.getByTestId('add-code-context');
    assert.ok(await inWindow(button), 'the button is inside the window');
    await button.click();

    const count = page.getByTestId('code-context-count');
    await count.waitFor({ timeout: 30000 });
    assert.match(await count.textContent(), /^\d+ code snippets? added/);
    const enhanced = page.getByTestId('code-context-prompt');
    const text = await enhanced.inputValue();
    assert.ok(text.startsWith(`${prompt}\n\n--- 项目上下文 (来自 zorvik 语义搜索) ---\nPath: src/userProfile.ts\n`), text);
    assert.ok(text.includes('return profile.displayName.trim();'));
    const use = page.getByTestId('code-context-use');
    assert.ok(await inWindow(use), 'the dialog fits the window');
    await shot(page, 'code-context-800x600');

    // The user may edit the text before taking it.
    await enhanced.fill(`${text}\n\nKeep the change small.`);
    await use.click();
    const box = await page.getByTestId('prompt').inputValue();
    assert.ok(box.includes('Path: src/userProfile.ts') && box.endsWith('Keep the change small.'), box);
    assert.equal(await page.getByTestId('send').isEnabled(), true);
  });

  test('a prompt without searchable words says why nothing was added', async () => {
    await page.getByTestId('prompt').fill('the and or');
    await page.getByTestId('add-code-context').click();
    await page.getByTestId('code-context-error').getByText('No keywords could be extracted from prompt').waitFor();
    await page.getByRole('button', { name: 'Close', exact: true }).first().click();
    assert.equal(await page.getByTestId('prompt').inputValue(), 'the and or');
  });

  test('settings: the server is tested, its settings saved, and a project pre-indexed with progress', async () => {
    await page.goto(`${backend.origin}/#/settings/codeindex`);
    const settings = page.getByTestId('code-index-settings');
    await settings.waitFor();
    await page.getByTestId('zorvik-test').click();
    await page.getByTestId('zorvik-available').getByText('Available').waitFor({ timeout: 30000 });
    await page.getByTestId('zorvik-server-path').getByText(path.join(home.home, '.zorvik', 'zorvik-mcp-server.cjs')).waitFor();

    await page.getByLabel('Snippets per search').fill('5');
    await page.getByLabel('Remote token').fill('secret-value');
    assert.equal(await page.getByLabel('Remote token').getAttribute('type'), 'password');
    await page.getByTestId('zorvik-save').click();
    await page.getByText('Code-index settings saved').waitFor();
    const saved = await invokeIn(page, 'load_zorvik_config');
    assert.deepEqual(saved.body, { baseUrl: '', token: 'secret-value', batchSize: 5, maxLinesPerBlob: 800 });

    // A folder that does not exist ends the pre-index at once, and the button can be used again.
    const pre = page.getByTestId('zorvik-preindex');
    const status = page.getByTestId('zorvik-preindex-status');
    await page.locator('#zv-project').fill(path.join(home.root, 'no-such-project'));
    await pre.click();
    await status.getByText(/^Indexing failed: Project path does not exist: /).waitFor();

    await page.locator('#zv-project').fill(projectDir);
    await pre.scrollIntoViewIfNeeded();
    assert.ok(await inWindow(pre), `the pre-index button can be reached: ${JSON.stringify(await pre.boundingBox())}`);
    await pre.click();
    await status.getByText(/^Indexed/).waitFor({ timeout: 30000 });
    await status.scrollIntoViewIfNeeded();
    await shot(page, 'code-index-settings-800x600');
  });

  test('no page threw', () => {
    assert.deepEqual(problems, []);
  });
});
