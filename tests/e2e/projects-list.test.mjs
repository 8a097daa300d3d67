// The project list as a user meets it: most recently used first (by the newest session, not by the
// times of folders and files), a deleted folder marked before any run, hidden projects by their path,
// and the folder browser starting at home.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { closeApp, eventually, invokeIn, makeHome, missingPrerequisite, openApp, shot } from './harness.mjs';
import { projectIdOf, writeSession } from './fixtures.mjs';

const skip = missingPrerequisite();
const ODD_SID = "it's odd; touch x";

describe('the project list', { skip: skip ?? false }, () => {
  let home;
  let backend;
  let browser;
  let page;
  const dirs = {};

  before(async () => {
    home = makeHome();
    const claudeDir = path.join(home.home, '.claude');
    const future = new Date(Date.now() + 86400_000);
    // name: time of its newest session; "oldest" has a session file touched later than any other,
    // which must not make it look recent.
    const table = [
      ['oldest', '2025-03-01T10:00:00Z', future],
      ['newest', '2026-03-05T18:30:00Z'],
      ['middle', '2025-11-20T08:15:00Z'],
      ['gone', '2025-06-01T12:00:00Z'],
    ];
    let n = 0;
    for (const [name, time, mtime] of table) {
      dirs[name] = path.join(home.root, 'work', name);
      mkdirSync(dirs[name], { recursive: true });
      writeSession(claudeDir, dirs[name], { sid: `00000000-0000-4000-8000-00000000000${n++}`, question: `Question in ${name}`, time, mtime });
    }
    // A second, older session in "newest": the newest of the two counts.
    writeSession(claudeDir, dirs.newest, { sid: '00000000-0000-4000-8000-000000000009', question: 'Older question', time: '2024-01-01T00:00:00Z' });
    // A session file whose name is no plain word (older than the folder's other session).
    writeSession(claudeDir, dirs.oldest, { sid: ODD_SID, question: 'Oddly named session', time: '2024-06-01T00:00:00Z', mtime: new Date('2024-06-01T00:00:00Z') });
    rmSync(dirs.gone, { recursive: true });
    ({ backend, browser, page } = await openApp(home));
  });

  after(() => closeApp({ home, backend, browser }));

  const names = () => page.getByTestId('project-list').locator('.list-item .title').allInnerTexts();

  test('is ordered by the newest session, whose time it shows', async () => {
    await page.goto(`${backend.origin}/#/projects`);
    const list = page.getByTestId('project-list');
    await list.getByText('folder missing').waitFor();
    // Every project's newest session read.
    await page.waitForFunction(() => document.querySelectorAll('[data-project-id][data-activity="read"]').length === 4);
    assert.deepEqual(await names(), ['newest', 'middle', 'gone', 'oldest']);
    await list.getByText('newest', { exact: true }).click();
    // While the project's sessions load the header shows "…".
    const last = await eventually(async () => {
      const t = await page.getByTestId('last-activity').innerText();
      return t.endsWith('…') ? null : t;
    });
    const expected = await page.evaluate(() => {
      const d = new Date('2026-03-05T18:30:05Z');
      const p = (x) => String(x).padStart(2, '0');
      return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
    });
    assert.equal(last, `Last activity ${expected}`);
    await shot(page, 'projects-ordered');
  });

  test('a deleted folder is marked, and a run there is refused before Claude is asked', async () => {
    await page.goto(`${backend.origin}/#/projects/p/${encodeURIComponent(projectIdOf(dirs.gone))}`);
    await page.getByTestId('folder-missing').waitFor();
    await page.getByTestId('session-list').getByText('Question in gone').click();
    await page.getByTestId('folder-missing').getByText('does not exist any more').waitFor();
    await shot(page, 'project-folder-missing');
    await page.getByTestId('prompt').fill('Anything');
    await page.getByTestId('send').click();
    await page.getByRole('status').getByText(/does not exist any more, so Claude cannot run in it/).waitFor();
    assert.equal(await page.getByTestId('conversation').getByText('Anything').count(), 0, 'the prompt was sent');
    assert.equal(await page.getByTestId('prompt').inputValue(), 'Anything', 'the prompt was lost');
  });

  test('hidden projects are listed by their path, and Browse starts at home', async () => {
    await page.goto(`${backend.origin}/#/projects/p/${encodeURIComponent(projectIdOf(dirs.middle))}`);
    await page.getByRole('button', { name: 'Hide' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Hide' }).click();
    await page.getByRole('button', { name: 'Hidden projects' }).click();
    const hidden = page.getByRole('region', { name: 'Hidden projects' });
    await hidden.getByText(dirs.middle, { exact: true }).waitFor();
    assert.deepEqual(await names(), ['newest', 'gone', 'oldest']);
    await shot(page, 'projects-hidden');
    await hidden.getByRole('button', { name: 'Restore' }).click();

    await page.getByRole('button', { name: 'Browse…' }).click();
    const folder = page.getByRole('dialog').getByLabel('Folder', { exact: true });
    await folder.waitFor();
    assert.equal(await folder.inputValue(), home.home);
    await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
    assert.ok((await invokeIn(page, 'list_projects')).body.some((p) => p.path === dirs.middle), 'restoring failed');
  });

  test('the resume command keeps an odd session id one shell word', async () => {
    await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(dirs.oldest)}/${encodeURIComponent(ODD_SID)}`);
    const copy = page.getByRole('button', { name: 'Copy resume command' });
    await copy.waitFor();
    assert.ok((await copy.getAttribute('title')).endsWith(`&& claude --resume 'it'\\''s odd; touch x'`), await copy.getAttribute('title'));
  });
});
