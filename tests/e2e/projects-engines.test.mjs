// Projects from the sessions of every engine: a folder used only with Codex and one used only with
// Gemini are listed beside Claude's projects, each naming its engines, and their sessions open from
// the project.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { closeApp, makeHome, missingPrerequisite, openApp, repoRoot, shot } from './harness.mjs';
import { projectIdOf, writeSession } from './fixtures.mjs';

const skip = missingPrerequisite();
const captured = path.join(repoRoot, 'tests', 'fixtures', 'real-cli');

describe('projects of every engine', { skip: skip ?? false }, () => {
  let home;
  let backend;
  let browser;
  let page;
  let codexOnly;
  let geminiOnly;

  before(async () => {
    home = makeHome();
    const work = path.join(home.root, 'work');
    const claudeOnly = path.join(work, 'claude-app');
    codexOnly = path.join(work, 'codex-app');
    geminiOnly = path.join(work, 'gemini-app');
    for (const d of [claudeOnly, codexOnly, geminiOnly]) mkdirSync(d, { recursive: true });
    writeSession(path.join(home.home, '.claude'), claudeOnly, { sid: '00000000-0000-4000-8000-000000000001', question: 'Claude question', time: '2026-01-01T00:00:00Z' });

    // A Codex rollout as the CLI writes it, run in the Codex-only folder.
    const day = path.join('.codex', 'sessions', '2026', '12', '17');
    const rollout = 'rollout-2026-12-17T19-02-07-01a28562-171b-7341-ad93-24c51100b6ff.jsonl';
    const text = readFileSync(path.join(captured, 'codex', 'home', day, rollout), 'utf8').replaceAll('/tmp/realcli/proj', codexOnly);
    mkdirSync(path.join(home.home, day), { recursive: true });
    writeFileSync(path.join(home.home, day, rollout), text);

    // A Gemini chat as the CLI writes it, under the short name projects.json gives the folder.
    const chats = path.join(home.home, '.gemini', 'tmp', 'gemini-app', 'chats');
    mkdirSync(chats, { recursive: true });
    const chat = 'session-2026-12-17T19-04-d4d14163.jsonl';
    copyFileSync(path.join(captured, 'gemini', 'home', '.gemini', 'tmp', 'proj', 'chats', chat), path.join(chats, chat));
    writeFileSync(path.join(home.home, '.gemini', 'projects.json'), JSON.stringify({ projects: { [geminiOnly]: 'gemini-app' } }));

    ({ backend, browser, page } = await openApp(home));
  });

  after(() => closeApp({ home, backend, browser }));

  const engines = (id) =>
    page.locator(`[data-project-id="${id}"] [data-testid="project-engines"] .badge`).allInnerTexts();

  test('lists Codex-only and Gemini-only folders with their engines', async () => {
    await page.goto(`${backend.origin}/#/projects`);
    const list = page.getByTestId('project-list');
    await list.locator(`[data-project-id="${projectIdOf(geminiOnly)}"]`).waitFor();
    assert.deepEqual((await list.locator('.list-item .title').allInnerTexts()).sort(), ['claude-app', 'codex-app', 'gemini-app']);
    assert.deepEqual(await engines(projectIdOf(codexOnly)), ['Codex']);
    assert.deepEqual(await engines(projectIdOf(geminiOnly)), ['Gemini']);
    await shot(page, 'projects-every-engine');
  });

  test("a Codex-only folder's sessions open from its project", async () => {
    await page.goto(`${backend.origin}/#/projects/p/${encodeURIComponent(projectIdOf(codexOnly))}`);
    await page.getByText('No Claude sessions in this folder yet.').waitFor();
    const row = page.getByTestId('codex-session-list').locator('a.session-link').first();
    await row.waitFor();
    await row.click();
    await page.waitForURL((u) => u.hash.startsWith('#/projects/c/'));
    assert.ok(decodeURIComponent(new URL(page.url()).hash).includes(codexOnly));
  });

  test("a Gemini-only folder's sessions open from its project", async () => {
    await page.goto(`${backend.origin}/#/projects/p/${encodeURIComponent(projectIdOf(geminiOnly))}`);
    const row = page.getByRole('list', { name: 'Gemini sessions' }).locator('.list-item').first();
    await row.waitFor();
    await row.click();
    await page.waitForURL((u) => u.hash.startsWith('#/projects/g/'));
    assert.ok(decodeURIComponent(new URL(page.url()).hash).includes(geminiOnly));
  });
});
