// End-to-end: rows that are chosen by a click (a database table, a folder in the folder picker)
// are reached with the keyboard and chosen with Enter; a dialog takes the keyboard focus when it
// opens and gives it back when it closes; tabs follow the arrow keys.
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

  test('the settings tabs follow the arrow keys', async () => {
    await page.goto(`${backend.origin}/#/settings`);
    const tabs = page.getByRole('tablist').first().getByRole('tab');
    const first = tabs.nth(0);
    await first.focus();
    await page.keyboard.press('ArrowRight');
    await eventually(async () => (await tabs.nth(1).getAttribute('aria-selected')) === 'true');
    assert.equal(await tabs.nth(1).evaluate((el) => el === document.activeElement), true);
    await page.keyboard.press('ArrowLeft');
    await eventually(async () => (await first.getAttribute('aria-selected')) === 'true');
    assert.equal(await first.getAttribute('tabindex'), '0');
  });

  test('the project list shows a focus ring when the keyboard moves into it', async () => {
    await page.goto(`${backend.origin}/#/projects`);
    await page.getByLabel('Filter projects').focus();
    await page.keyboard.press('ArrowDown');
    const list = page.getByTestId('project-list');
    assert.equal(await list.evaluate((el) => el === document.activeElement), true);
    const outline = await list.evaluate((el) => getComputedStyle(el).outlineStyle);
    assert.notEqual(outline, 'none');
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

  test('a dialog takes the focus when it opens and gives it back when it closes', async () => {
    for (const [route, opener] of [['#/projects', 'Browse…'], ['#/mcp', 'Import…']]) {
      await page.goto(`${backend.origin}/${route}`);
      await page.reload();  // no dialog left open by an earlier test
      const button = page.getByRole('button', { name: opener });
      await button.focus();
      await button.press('Enter');
      const dialog = page.getByRole('dialog');
      await dialog.waitFor();
      assert.equal(await dialog.evaluate((el) => el.contains(document.activeElement)), true, `${opener} left the focus outside`);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await button.evaluate((el) => el === document.activeElement), true, `${opener} did not give the focus back`);
    }
  });
});
