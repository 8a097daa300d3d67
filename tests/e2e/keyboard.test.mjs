// End-to-end: rows that are chosen by a click (a database table, a folder in the folder picker)
// are reached with the keyboard and chosen with Enter.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { closeApp, eventually, makeHome, missingPrerequisite, openApp } from './harness.mjs';

const skip = missingPrerequisite();

describe('Clickable rows by keyboard', { skip: skip ?? false }, () => {
  let home, backend, browser, page;

  before(async () => {
    home = makeHome();
    mkdirSync(path.join(home.home, 'alpha'), { recursive: true });
    ({ backend, browser, page } = await openApp(home, { viewport: { width: 800, height: 600 } }));
  });

  after(() => closeApp({ home, backend, browser }));

  test('a table of the database is chosen with Enter', async () => {
    await page.goto(`${backend.origin}/#/database`);
    const row = page.getByTestId('table-list').locator('li', { hasText: 'usage_entries' });
    await row.press('Enter');
    await page.getByRole('tab', { name: 'Rows of usage_entries' }).waitFor();
    assert.equal(await row.evaluate((el) => el === document.activeElement), true);
  });

  test('a folder of the folder picker is entered with Space', async () => {
    await page.goto(`${backend.origin}/#/projects`);
    await page.getByRole('button', { name: 'Browse…' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('Folders').locator('li', { hasText: 'alpha' }).press(' ');
    const folder = dialog.getByLabel('Folder', { exact: true });
    const entered = await eventually(async () => (await folder.inputValue()) === path.join(home.home, 'alpha'));
    assert.ok(entered, 'the folder was not entered');
  });
});
