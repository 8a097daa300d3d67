// The window's smallest size, 800×600: every page and every tab of it stays usable. The sidebar folds
// into a rail, every table's last column can be scrolled to and is not covered, and the prompt box
// leaves the conversation most of the height. Screenshots in light and dark for a human to look at.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { closeApp, invokeIn, makeHome, missingPrerequisite, openApp, shot } from './harness.mjs';
import { projectIdOf, writeSession } from './fixtures.mjs';

const skip = missingPrerequisite();
const SID = 'aaaaaaaa-1111-4222-8333-444444444444';

/**
 * For every table on the page: its last column is scrolled into view and checked to be inside the
 * window, not cut off by a box that cannot scroll, and not covered by anything drawn over it.
 * Returns the problems found, as text.
 */
async function unreachableColumns(page) {
  const tables = page.locator('main table');
  const n = await tables.count();
  const problems = [];
  for (let i = 0; i < n; i++) {
    const table = tables.nth(i);
    if (!(await table.isVisible())) continue;
    const cell = table.locator('tr').first().locator('th, td').last();
    if ((await cell.count()) === 0) continue;
    await cell.scrollIntoViewIfNeeded();
    const problem = await cell.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const name = `${el.closest('table').dataset.testid ?? 'table'} last column "${el.textContent.trim().slice(0, 20)}"`;
      if (r.width < 1 || r.height < 1) return `${name} has no size`;
      if (r.right > innerWidth + 1 || r.left < -1 || r.bottom > innerHeight + 1 || r.top < -1) return `${name} lies outside the window (${Math.round(r.left)}..${Math.round(r.right)})`;
      // A box that hides its overflow without scrolling cuts the column off for good.
      for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
        const cs = getComputedStyle(a);
        const box = a.getBoundingClientRect();
        if (cs.overflowX !== 'hidden' && cs.overflowX !== 'clip') continue;
        // Measured from the box's own unscrolled origin: the user cannot scroll such a box.
        const right = r.right - box.left - a.clientLeft + a.scrollLeft;
        if (right > a.clientWidth + 1) return `${name} is cut off by a box that does not scroll`;
      }
      const hit = document.elementFromPoint(r.left + Math.min(r.width / 2, 8), r.top + r.height / 2);
      if (!hit || !(el === hit || el.contains(hit))) return `${name} is covered by ${hit?.className || hit?.tagName}`;
      return null;
    });
    if (problem) problems.push(problem);
  }
  return problems;
}

describe('the pages at 800×600', { skip: skip ?? false }, () => {
  let home;
  let backend;
  let browser;
  let page;
  let projectDir;

  before(async () => {
    home = makeHome();
    const claudeDir = path.join(home.home, '.claude');
    projectDir = path.join(home.root, 'work', 'a-project-with-a-rather-long-folder-name');
    mkdirSync(projectDir, { recursive: true });
    writeSession(claudeDir, projectDir, {
      sid: SID,
      question: 'Explain in detail how the widget factory builds its widgets, and list every file that takes part in it',
      time: '2026-02-10T09:00:00Z',
    });
    // A provider with long values, so that the providers table has a row to reach.
    const provider = {
      id: 'a-provider-with-a-long-id',
      name: 'A provider with a long name',
      description: 'an endpoint described at some length for the table',
      base_url: 'http://127.0.0.1:9/a/rather/long/path/to/the/endpoint',
      auth_token: 'token-of-the-small-window-test',
      api_key: null,
      api_key_helper: null,
      model: 'claude-sonnet-4-5-20250929',
      enable_auto_api_key_helper: null,
    };
    writeFileSync(path.join(claudeDir, 'providers.json'), JSON.stringify([provider], null, 2));
    ({ backend, browser, page } = await openApp(home, { viewport: { width: 800, height: 600 } }));
    // A row in the database so that its tables show data.
    await invokeIn(page, 'storage_execute_sql', {
      query: `INSERT OR REPLACE INTO app_settings (key, value) VALUES ('a_rather_long_setting_key_for_the_test', '${'x'.repeat(200)}')`,
    });
  });

  after(() => closeApp({ home, backend, browser }));

  const settle = async () => {
    await page.locator('h1, [data-testid="session-title"]').first().waitFor();
    await page.locator('.spinner').first().waitFor({ state: 'detached', timeout: 5000 }).catch(() => {});
  };

  test('the sidebar folds into a rail and opens over the page', async () => {
    const width = await page.locator('nav.sidebar').evaluate((el) => el.getBoundingClientRect().width);
    assert.ok(width <= 60, `the sidebar is ${width}px wide`);
    await page.getByRole('button', { name: 'Show the menu' }).click();
    await page.locator('nav.sidebar').getByText('Settings').click();
    await page.getByRole('heading', { name: 'Settings', exact: true }).waitFor();
    assert.ok((await page.locator('nav.sidebar').evaluate((el) => el.getBoundingClientRect().width)) <= 60, 'the menu stays open after choosing');
  });

  for (const scheme of ['light', 'dark']) {
    test(`every page and tab keeps its tables reachable (${scheme})`, async () => {
      await page.emulateMedia({ colorScheme: scheme });
      const problems = [];
      await page.goto(`${backend.origin}/#/projects`);
      const items = await page.locator('nav.sidebar .nav-item').evaluateAll((els) => els.map((e) => e.getAttribute('data-route')));
      assert.ok(items.length >= 6, `only ${items.length} pages in the menu`);
      const routes = items.map((r) => `#/${r}`);
      routes.splice(1, 0, `#/projects/p/${encodeURIComponent(projectIdOf(projectDir))}`);
      const label = (r) => (r.startsWith('#/projects/p/') ? '#/project' : r);
      for (const r of routes) {
        await page.goto(`${backend.origin}/${r}`);
        await settle();
        const tabs = page.locator('main [role="tab"]');
        const count = Math.max(1, await tabs.count());
        for (let t = 0; t < count; t++) {
          if ((await tabs.count()) > t) {
            await tabs.nth(t).click();
            await settle();
          }
          const where = `${label(r)}${(await tabs.count()) > t ? ` tab ${(await tabs.nth(t).innerText()).trim()}` : ''}`;
          if (r === '#/database' && where.includes('SQL')) {
            await page.locator('main').getByRole('button', { name: /^Run/ }).click();
            await page.getByTestId('sql-result').waitFor();
          }
          for (const p of await unreachableColumns(page)) problems.push(`${where}: ${p}`);
          const name = `small-${scheme}-${where.replace(/^#\//, '').replace(/[^a-z0-9]+/gi, '-').slice(0, 60)}`;
          await shot(page, name);
        }
      }
      assert.deepEqual(problems, []);
    });
  }

  test('the rewind dialog says in words why a CLI prompt rewinds its conversation only', async () => {
    await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(projectDir)}/${SID}`);
    await page.getByRole('button', { name: 'Prompts' }).click();
    await page.getByRole('complementary', { name: 'Prompts' }).getByRole('button', { name: 'Rewind…' }).first().click();
    const why = page.getByRole('dialog').getByTestId('rewind-why');
    await why.getByText(/typed in the CLI, not sent from here/).waitFor();
    assert.equal(await page.getByRole('dialog').getByRole('button', { name: 'Code only' }).isDisabled(), true);
    await shot(page, 'small-rewind-cli-prompt');
    await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
  });

  test('the usage chart labels its gridlines with their own values', async () => {
    await page.goto(`${backend.origin}/#/usage`);
    await page.getByRole('button', { name: 'All time' }).click();
    const chart = page.getByTestId('daily-chart');
    await chart.locator('rect.bar').first().waitFor();
    // One small day (a fraction of a cent): each label is one more equal step up the axis.
    for (const metric of ['Cost', 'Tokens']) {
      await page.getByRole('tab', { name: metric, exact: true }).click();
      await page.getByRole('heading', { name: `Daily ${metric.toLowerCase()}` }).waitFor();
      const labels = await chart.locator('text[text-anchor="end"]').allTextContents();
      const values = labels.map((t) => Number(t.replace(/[$,]/g, '')));
      const step = values[1];
      assert.ok(step > 0, `${metric}: ${labels}`);
      values.forEach((v, i) => assert.ok(Math.abs(v - i * step) <= step * 1e-9, `${metric} axis reads ${labels.join(' ')}`));
    }
  });

  test('the prompt box leaves the conversation most of the height', async () => {
    await page.emulateMedia({ colorScheme: 'light' });
    await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(projectDir)}/${SID}`);
    await page.getByTestId('conversation').locator('[data-role="assistant"]').first().waitFor();
    await shot(page, 'small-session');
    const composer = await page.locator('form.composer').boundingBox();
    assert.ok(composer.height <= 120, `the prompt box is ${composer.height}px high`);
    // The model's name is shown whole, beside the suggestion list's arrow.
    const model = page.getByLabel('Model', { exact: true });
    for (const name of ['sonnet', 'claude-sonnet-4-5-20250929']) {
      await model.fill(name);
      assert.equal(await model.evaluate((el) => el.scrollWidth - el.clientWidth), 0, `the model field cuts "${name}" off`);
    }
    const send = await page.getByTestId('send').boundingBox();
    assert.ok(send.x + send.width <= 800 && send.y + send.height <= 600, 'the send button is outside the window');
    await shot(page, 'small-session');
    await page.emulateMedia({ colorScheme: 'dark' });
    await shot(page, 'small-session-dark');
    await page.emulateMedia({ colorScheme: null });
  });
});
