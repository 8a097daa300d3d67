// One project whose sessions lie under two folders of ~/.claude/projects: an older CLI kept the '.'
// of the path in the folder name, today's turns it into '-'. The list shows one project with both
// sessions; the older folder's session opens with its messages (in the page and in its own window),
// and deleting both deletes each in its own folder.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, renameSync } from 'node:fs';
import path from 'node:path';
import { closeApp, eventually, makeHome, missingPrerequisite, openApp, shot } from './harness.mjs';
import { projectIdOf, writeSession } from './fixtures.mjs';

const skip = missingPrerequisite() ?? ((process.env.VARNEL_BIN ?? '').endsWith('mock-bridge.mjs') ? 'not in the stand-in bridge' : undefined);
const OLD_SID = '00000000-0000-4000-8000-0000000000a1';
const NEW_SID = '00000000-0000-4000-8000-0000000000a2';

describe('a project under an older and a newer folder name', { skip: skip ?? false }, () => {
  let home;
  let backend;
  let browser;
  let page;
  let dir;
  let oldFile;
  let newFile;

  before(async () => {
    home = makeHome();
    const claudeDir = path.join(home.home, '.claude');
    dir = path.join(home.root, 'work', 'my.app');
    mkdirSync(dir, { recursive: true });
    // writeSession names the folder the older way ('/' -> '-', '.' kept).
    oldFile = writeSession(claudeDir, dir, { sid: OLD_SID, question: 'Question kept in the old folder', time: '2025-04-01T10:00:00Z' });
    assert.ok(projectIdOf(dir).includes('.'));
    // Today's naming: every character but ASCII letters and digits becomes '-'.
    newFile = path.join(claudeDir, 'projects', dir.replace(/[^A-Za-z0-9-]/g, '-'), `${NEW_SID}.jsonl`);
    mkdirSync(path.dirname(newFile), { recursive: true });
    renameSync(writeSession(claudeDir, dir, { sid: NEW_SID, question: 'Question in the new folder', time: '2025-05-01T10:00:00Z' }), newFile);
    ({ backend, browser, page } = await openApp(home));
  });

  after(() => closeApp({ home, backend, browser }));

  test('lists both sessions, opens the old folder one here and in its window, and deletes each in its folder', async () => {
    await page.goto(`${backend.origin}/#/projects`);
    const list = page.getByTestId('project-list');
    await list.getByText('my.app', { exact: true }).click();
    const sessions = page.getByTestId('session-list');
    await sessions.locator(`tr[data-session-id="${OLD_SID}"]`).waitFor();
    await sessions.locator(`tr[data-session-id="${NEW_SID}"]`).waitFor();

    await sessions.getByText('Question kept in the old folder').click();
    const conversation = page.getByTestId('conversation');
    await conversation.getByText('Answer to: Question kept in the old folder').waitFor();
    await shot(page, 'session-from-old-folder');
    await page.goBack();

    // Opened by its path and id alone (as the running list opens a session), it is found in its folder.
    await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(dir)}/${OLD_SID}`);
    await conversation.getByText('Answer to: Question kept in the old folder').waitFor();
    assert.equal(await page.getByTestId('conversation').getByRole('alert').count(), 0);
    await page.goBack();

    // Its own window shows the same messages.
    const row = sessions.locator(`tr[data-session-id="${OLD_SID}"]`);
    const [popup] = await Promise.all([page.context().waitForEvent('page'), row.getByRole('button', { name: 'Window' }).click()]);
    await popup.getByTestId('conversation').getByText('Answer to: Question kept in the old folder').waitFor();
    await popup.close();

    await page.getByLabel('Select all sessions').check();
    await page.getByRole('button', { name: 'Delete 2 selected' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete', exact: true }).click();
    await page.getByText('No sessions in this project.').or(page.getByText('Successfully deleted 2 sessions')).first().waitFor();
    await eventually(() => !existsSync(oldFile) && !existsSync(newFile));
  });
});
