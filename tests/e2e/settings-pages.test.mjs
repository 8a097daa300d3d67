// Controls that do what they say: the environment editor keeps what is typed, the permission
// settings say what a run from here allows, and the SQL console says what it runs.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { closeApp, eventually, invokeIn, makeHome, missingPrerequisite, openApp, shot } from './harness.mjs';

const skip = missingPrerequisite();

describe('settings and database pages', { skip: skip ?? false }, () => {
  let home;
  let backend;
  let browser;
  let page;

  before(async () => {
    home = makeHome();
    ({ backend, browser, page } = await openApp(home));
    // A table of the user's own beside the program's.
    await invokeIn(page, 'storage_execute_sql', { query: 'CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)' });
  });

  after(() => closeApp({ home, backend, browser }));

  test('the environment editor: a new row takes the focus, and typed keys stay text', async () => {
    await page.goto(`${backend.origin}/#/settings/general`);
    const table = page.getByTestId('env-table');
    await table.waitFor();
    await page.getByRole('button', { name: 'Add variable' }).click();
    // Typed straight away, without clicking into the row: the name field has the focus.
    await page.keyboard.type('GREETING');
    await page.keyboard.press('Tab');
    await page.keyboard.type('hello wide world ? / ');
    assert.equal(await table.getByLabel('Variable name').last().inputValue(), 'GREETING');
    assert.equal(await table.getByLabel('Value of GREETING').inputValue(), 'hello wide world ? / ');
    assert.equal(await page.getByRole('dialog').count(), 0, 'a key opened a dialog');
    await page.getByText('unsaved', { exact: true }).waitFor();

    // Revert asks before dropping unsaved rows.
    await page.getByRole('button', { name: 'Revert', exact: true }).click();
    await page.getByRole('dialog', { name: 'Revert the environment' }).getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await table.getByLabel('Value of GREETING').inputValue(), 'hello wide world ? / ');
    await shot(page, 'settings-env-typed');

    // Thinking is written into the same file and read back: not while rows are unsaved.
    const apply = page.getByRole('button', { name: 'Apply', exact: true });
    assert.equal(await apply.isDisabled(), true);
    await page.getByTestId('env-unsaved').first().waitFor();

    await page.getByRole('button', { name: 'Save environment' }).click();
    const env = await eventually(async () => (await invokeIn(page, 'get_claude_settings')).body?.env?.GREETING);
    assert.equal(env, 'hello wide world ? / ');
    await page.getByLabel('Thinking enabled').check();
    await apply.click();
    await table.getByLabel('Value of MAX_THINKING_TOKENS').waitFor();
    assert.equal(await table.getByLabel('Value of GREETING').inputValue(), 'hello wide world ? / ');
  });

  test('permission settings say what a run from the pages allows', async () => {
    await page.goto(`${backend.origin}/#/settings/execution`);
    const meaning = page.getByTestId('mode-meaning');
    // The default skips every check: the mode is then not used, and the page says so.
    await meaning.getByText('Not used: all permission checks are skipped, so every tool runs.').waitFor();
    assert.equal(await page.getByLabel('Permission mode').isDisabled(), true);
    const presets = await page.locator('button[data-preset]').evaluateAll((els) => Object.fromEntries(els.map((e) => [e.dataset.preset, e.textContent])));
    assert.deepEqual(presets, { development: 'Development', safe: 'Read only', interactive: 'Read and edit', legacy: 'Skip all checks' });

    await page.locator('button[data-preset="interactive"]').click();
    await meaning.getByText(/any other tool is refused, since a run from here cannot ask/).waitFor();
    assert.equal(await page.getByLabel('Permission mode').isDisabled(), false);
    await shot(page, 'settings-permissions-worded');
  });

  test('hooks are saved only into the folder they were loaded from', async () => {
    const hooksOf = (name) => ({ Stop: [{ matcher: '', hooks: [{ type: 'command', command: `echo ${name}` }] }] });
    const folders = {};
    for (const name of ['alpha', 'beta']) {
      folders[name] = path.join(home.root, name);
      mkdirSync(path.join(folders[name], '.claude'), { recursive: true });
      writeFileSync(path.join(folders[name], '.claude', 'settings.local.json'), JSON.stringify({ model: name, hooks: hooksOf(name) }));
    }
    const before = readFileSync(path.join(folders.beta, '.claude', 'settings.local.json'), 'utf8');
    await page.goto(`${backend.origin}/#/settings/hooks`);
    await page.getByLabel('Scope').selectOption('local');
    const folder = page.getByPlaceholder('/path/to/project');
    const save = page.getByRole('button', { name: 'Save hooks' });
    const text = page.getByLabel('Hooks JSON');
    await folder.fill(folders.alpha);
    await page.getByRole('button', { name: 'Load', exact: true }).click();
    await eventually(async () => (await text.inputValue()).includes('echo alpha'));
    // Another folder named but not loaded: alpha's hooks are on show, and saving them there is refused.
    await folder.fill(folders.beta);
    await page.getByTestId('hooks-stale').waitFor();
    assert.equal(await save.isDisabled(), true);
    await shot(page, 'hooks-other-folder');
    await page.getByRole('button', { name: 'Load', exact: true }).click();
    assert.ok(await eventually(async () => (await text.inputValue()).includes('echo beta')));
    assert.equal(await save.isDisabled(), false);
    assert.equal(readFileSync(path.join(folders.beta, '.claude', 'settings.local.json'), 'utf8'), before);
  });

  test("a project's CLAUDE.md with unsaved text is not closed without asking", async () => {
    const folder = path.join(home.root, 'gamma');
    mkdirSync(folder, { recursive: true });
    writeFileSync(path.join(folder, 'CLAUDE.md'), 'rules\n');
    await page.goto(`${backend.origin}/#/settings/prompts`);
    await page.getByPlaceholder('/path/to/project').fill(folder);
    await page.getByRole('button', { name: 'Open root CLAUDE.md' }).click();
    const text = page.getByLabel(`${folder}/CLAUDE.md`);
    await eventually(async () => (await text.inputValue()) === 'rules\n');
    await text.fill('rules\nmore rules\n');
    // Another file of the folder is not opened over the unsaved text without asking either.
    mkdirSync(path.join(folder, 'sub'), { recursive: true });
    writeFileSync(path.join(folder, 'sub', 'CLAUDE.md'), 'sub rules\n');
    await page.getByRole('button', { name: 'Find files' }).click();
    await page.getByRole('button', { name: 'sub/CLAUDE.md', exact: true }).click();
    await page.getByRole('dialog', { name: 'Open another file' }).getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await text.inputValue(), 'rules\nmore rules\n');
    await page.getByRole('button', { name: 'Close', exact: true }).click();
    await page.getByRole('dialog', { name: 'Close the file' }).getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await text.inputValue(), 'rules\nmore rules\n');
    await page.getByRole('button', { name: 'Close', exact: true }).click();
    await page.getByRole('dialog', { name: 'Close the file' }).getByRole('button', { name: 'Drop changes' }).click();
    await text.waitFor({ state: 'detached' });
    assert.equal(readFileSync(path.join(folder, 'CLAUDE.md'), 'utf8'), 'rules\n');
  });

  test("a project's CLAUDE.md created here joins the list of its files", async () => {
    const folder = path.join(home.root, 'delta');
    mkdirSync(folder, { recursive: true });
    await page.goto(`${backend.origin}/#/settings/prompts`);
    await page.getByPlaceholder('/path/to/project').fill(folder);
    await page.getByRole('button', { name: 'Find files' }).click();
    await page.getByText('No CLAUDE.md files in this project.').waitFor();
    await page.getByRole('button', { name: 'Open root CLAUDE.md' }).click();
    await page.getByLabel(`${folder}/CLAUDE.md`).fill('new rules\n');
    await page.getByRole('button', { name: 'Save', exact: true }).last().click();
    await page.getByRole('button', { name: 'CLAUDE.md', exact: true }).waitFor();
    await page.getByText('No CLAUDE.md files in this project.').waitFor({ state: 'detached' });
    assert.equal(readFileSync(path.join(folder, 'CLAUDE.md'), 'utf8'), 'new rules\n');
  });

  test('the SQL console follows the chosen table and refuses several statements in words', async () => {
    await page.goto(`${backend.origin}/#/database`);
    await page.getByTestId('table-list').getByText('notes', { exact: true }).click();
    await page.getByRole('tab', { name: 'SQL console' }).click();
    const sql = page.getByLabel('SQL', { exact: true });
    assert.equal(await sql.inputValue(), 'SELECT * FROM "notes" LIMIT 20;');
    await page.getByTestId('table-list').getByText('usage_entries', { exact: true }).click();
    await page.getByRole('tab', { name: 'SQL console' }).click();
    // The console opens with the text it last had and then follows the newly chosen table.
    const want = 'SELECT * FROM "usage_entries" LIMIT 20;';
    assert.equal(await eventually(async () => ((await sql.inputValue()) === want ? want : null)), want);

    const cases = [
      // [text, refused]
      ["INSERT INTO notes (text) VALUES ('one'); INSERT INTO notes (text) VALUES ('two');", true],
      ["SELECT 'a;b' AS x; -- only a comment after the statement", false],
      ['SELECT 1; /* a comment */ ;  ', false],
    ];
    for (const [text, refused] of cases) {
      await sql.fill(text);
      await page.locator('main').getByRole('button', { name: /^Run/ }).click();
      if (refused) await page.getByRole('alert').getByText(/runs one statement at a time, and this text holds 2/).waitFor();
      else await page.getByTestId('sql-result').waitFor();
    }
    const rows = await invokeIn(page, 'storage_execute_sql', { query: 'SELECT COUNT(*) FROM notes' });
    assert.equal(rows.body.rows[0][0], 0, 'a refused text ran anyway');
  });
});

describe('table browser rows it cannot find again', { skip: skip ?? false }, () => {
  let home;
  let backend;
  let browser;
  let page;

  before(async () => {
    home = makeHome();
    ({ backend, browser, page } = await openApp(home, { viewport: { width: 800, height: 600 } }));
    // No key: rows are found again by all their values, and `= NULL` matches nothing.
    await invokeIn(page, 'storage_execute_sql', { query: 'CREATE TABLE memo (title TEXT, body TEXT)' });
    await invokeIn(page, 'storage_execute_sql', { query: "INSERT INTO memo VALUES ('with null', NULL), ('full', 'text')" });
  });

  after(() => closeApp({ home, backend, browser }));

  test('a row with a NULL in its key offers no edit or delete that would change nothing', async () => {
    await page.goto(`${backend.origin}/#/database`);
    await page.getByTestId('table-list').getByText('memo', { exact: true }).click();
    const rows = page.getByTestId('rows');
    const stuck = rows.locator('tr', { hasText: 'with null' });
    await stuck.waitFor();
    assert.equal(await stuck.getByRole('button', { name: 'Delete' }).isDisabled(), true);
    assert.equal(await stuck.getByRole('button', { name: 'Edit' }).isDisabled(), true);
    assert.match(await stuck.locator('td[title]').last().getAttribute('title'), /body is NULL or BLOB\. Change it in the SQL console/);
    await shot(page, 'database-row-without-key');

    // A row whose values are all there is deleted, and only it.
    await rows.locator('tr', { hasText: 'full' }).getByRole('button', { name: 'Delete' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await rows.locator('tr', { hasText: 'full' }).waitFor({ state: 'detached' });
    const left = await invokeIn(page, 'storage_execute_sql', { query: 'SELECT title FROM memo' });
    assert.deepEqual(left.body.rows, [['with null']]);
  });

  test('the console says how to see rows a non-SELECT statement returns', async () => {
    await page.goto(`${backend.origin}/#/database`);
    await page.getByRole('tab', { name: 'SQL console' }).click();
    await page.getByLabel('SQL', { exact: true }).fill('PRAGMA table_info(memo)');
    await page.locator('main').getByRole('button', { name: /^Run/ }).click();
    await page.getByTestId('sql-rows-hint').getByText(/begins with SELECT/).waitFor();
  });

  test('an INSERT … RETURNING is a success that shows its rows', async () => {
    await page.goto(`${backend.origin}/#/database`);
    await page.getByRole('tab', { name: 'SQL console' }).click();
    await page.getByLabel('SQL', { exact: true }).fill("INSERT INTO app_settings (key, value) VALUES ('returned', 'r1') RETURNING key, value");
    await page.locator('main').getByRole('button', { name: /^Run/ }).click();
    await page.getByText('1 row affected').waitFor();
    await page.getByTestId('sql-result').getByText('r1').waitFor();
    const rows = await invokeIn(page, 'storage_execute_sql', { query: "SELECT value FROM app_settings WHERE key = 'returned'" });
    assert.deepEqual(rows.body.rows, [['r1']]);
  });

  test('a reset says what it keeps, keeps it, and leaves a table that still exists chosen', async () => {
    await invokeIn(page, 'storage_execute_sql', { query: "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('k', 'v')" });
    await page.goto(`${backend.origin}/#/database`);
    await page.getByTestId('table-list').getByText('app_settings', { exact: true }).click();
    await page.getByRole('button', { name: 'Reset…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Reset database' });
    await dialog.getByText(/usage history and tables of your own are kept/).waitFor();
    await dialog.getByRole('button', { name: 'Reset database' }).click();
    await page.getByTestId('table-list').getByText('app_settings', { exact: true }).waitFor({ state: 'detached' });
    await page.getByRole('tab', { name: 'Rows of memo' }).waitFor();
    await page.getByTestId('rows').getByText('with null').waitFor();
    await shot(page, 'database-after-reset');
  });
});
