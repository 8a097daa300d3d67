// End-to-end: Codex prompts sent from the page get git checkpoints, and the Prompts panel rewinds
// the code of a later prompt, warning first about a prompt that has no checkpoint.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { closeApp, eventually, invokeIn, makeHome, missingPrerequisite, openApp, shot } from './harness.mjs';

const skip = missingPrerequisite() ?? ((process.env.VARNEL_BIN ?? '').endsWith('mock-bridge.mjs') ? 'needs the real backend' : null);

describe('Codex checkpoints in the browser', { skip: skip ?? false }, () => {
  let home, backend, browser, page, projectDir;

  before(async () => {
    home = makeHome();
    projectDir = path.join(home.root, 'work', 'codex-rewind');
    mkdirSync(projectDir, { recursive: true });
    writeFileSync(path.join(projectDir, 'notes.txt'), 'one\n');
    ({ backend, browser, page } = await openApp(home));
  });

  after(() => closeApp({ home, backend, browser }));

  const idle = () => eventually(async () => (await page.getByTestId('run-state').textContent()) === 'idle');

  test('two prompts, then the code of the second is rewound', async () => {
    await page.goto(`${backend.origin}/#/projects/c/${encodeURIComponent(projectDir)}/new`);
    await page.getByTestId('prompt').fill('first change');
    await page.getByTestId('send').click();
    const conv = page.getByTestId('conversation');
    await conv.getByText('Hello from fake codex: first change').waitFor();
    assert.equal(await idle(), true);
    // The first prompt's checkpoint is completed (the commit after its run) once the run has ended,
    // not with it: the folder changes again only after that commit, as it would for a person.
    const thread = decodeURIComponent(page.url().split('/').pop());
    const firstDone = await eventually(async () => {
      const r = await invokeIn(page, 'get_codex_prompt_list', { sessionId: thread });
      return r.ok && r.body.length === 1 && r.body[0].gitCommitAfter !== null;
    });
    assert.equal(firstDone, true);

    // What the second run finds and changes.
    writeFileSync(path.join(projectDir, 'notes.txt'), 'two\n');
    await page.getByTestId('prompt').fill('second change');
    await page.getByTestId('send').click();
    await conv.getByText('Hello from fake codex: second change').waitFor();
    assert.equal(await idle(), true);

    await page.getByRole('button', { name: 'Prompts' }).click();
    const panel = page.getByRole('complementary', { name: 'Prompts' });
    const items = panel.locator('li');
    await eventually(async () => (await items.count()) === 2);
    // Both prompts carry their checkpoint (a commit badge) and come from this application.
    assert.equal(await panel.locator('.badge.ok.mono').count(), 2);
    await shot(page, 'codex-prompts-panel');
    // At 800x600 every prompt's Rewind button lies inside the panel, not cut off at its edge.
    await page.setViewportSize({ width: 800, height: 600 });
    const edge = await panel.boundingBox();
    for (const b of await panel.getByRole('button', { name: 'Rewind…' }).all()) {
      const box = await b.boundingBox();
      assert.ok(box.x + box.width <= edge.x + edge.width, `Rewind button ends at ${box.x + box.width}, panel at ${edge.x + edge.width}`);
    }
    await shot(page, 'codex-prompts-panel-800x600');
    await page.setViewportSize({ width: 1280, height: 800 });

    await items.nth(1).getByRole('button', { name: 'Rewind…' }).click();
    const dialog = page.getByRole('dialog', { name: /Rewind to prompt #1/ });
    await dialog.getByRole('button', { name: 'Code only' }).waitFor();
    assert.equal(await dialog.locator('.note-warn').count(), 0);
    await dialog.getByRole('button', { name: 'Code only' }).click();
    await page.getByRole('dialog', { name: 'Rewind code' }).getByRole('button', { name: 'Rewind' }).click();
    await page.getByText('Rewound to prompt #1').waitFor();
    // Back to the folder as it was before the second prompt ran.
    assert.equal(readFileSync(path.join(projectDir, 'notes.txt'), 'utf8'), 'one\n');

    // Conversation only to the first prompt: its line and all after it leave the session.
    await items.first().getByRole('button', { name: 'Rewind…' }).click();
    await page.getByRole('dialog', { name: /Rewind to prompt #0/ }).getByRole('button', { name: 'Conversation only' }).click();
    await page.getByText('Rewound to prompt #0').waitFor();
    await eventually(async () => (await conv.getByText('Hello from fake codex: first change').count()) === 0);
  });
});
