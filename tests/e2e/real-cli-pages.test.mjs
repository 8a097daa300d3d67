// End-to-end: the session files today's CLIs wrote (tests/fixtures/real-cli: Claude Code 2.1.351,
// codex-cli 0.177.3, gemini-cli 0.72.0), moved into a project folder of a throw-away home, through
// the pages at 800x600: the project's three session lists, every session's history, and a Codex
// session converted to Claude.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { closeApp, makeHome, missingPrerequisite, openApp, repoRoot, shot } from './harness.mjs';
import { projectIdOf } from './fixtures.mjs';

const skip = missingPrerequisite() ?? ((process.env.VARNEL_BIN ?? '').endsWith('mock-bridge.mjs') ? 'needs the real backend' : null);
const fixtures = path.join(repoRoot, 'tests', 'fixtures', 'real-cli');
const CAPTURED = '/tmp/realcli/proj'; // the folder the captures were made in
const sha256 = (t) => createHash('sha256').update(t).digest('hex');

// Copies every file of `from` into `to`, the captured folder (and its hash) replaced by `proj`.
function copyMoved(from, to, proj, pick = () => true) {
  mkdirSync(to, { recursive: true });
  for (const f of readdirSync(from).filter(pick)) {
    const text = readFileSync(path.join(from, f), 'utf8').split(CAPTURED).join(proj).split(sha256(CAPTURED)).join(sha256(proj));
    writeFileSync(path.join(to, f), text);
  }
}

// [page kind, session id, texts the page shows]
const SESSIONS = [
  ['s', '333feb81-3824-4ebe-a481-0b2c590c3dd9', ['say hello a third time', 'Hello! This is the fake Anthropic server saying hello.']],
  ['s', 'e5e66848-7bb6-4144-8310-2a05f651703e', ['TOOLTEST: run echo tool-ok with Bash', 'I will run a command.', 'The command printed: tool-ok']],
  ['s', 'a401b5f4-927b-4510-9dd2-076389afdc1f', ['say hello', 'Failed to authenticate. API Error: 401 fake failure 401']],
  ['c', '01a28562-171b-7341-ad93-24c51100b6ff', ['say hello again', 'Hello! This is the fake OpenAI server saying hello.']],
  ['c', '01a28562-2a78-7381-b637-e961269d37b4', ['TOOLTEST: run echo tool-ok', 'exit 0']],
  ['c', '01a28562-283f-7492-906e-35c0bfd6ff73', ['bwrap: execvp codex-linux-sandbox: No such file or directory', 'exit 1']],
  ['g', 'd4d14163-f4d4-429d-a5f2-0477535ac583', ['say hello again', 'Hello! This is the fake Gemini server saying hello.']],
  ['g', '4140fffd-eda3-4ab7-af0d-a397067d8bfd', ['TOOLTEST: run echo tool-ok', 'Shell']],
];
// What no page may show: the CLIs' injected context, made-up labels and unreadable values.
const NEVER = ['[object Object]', '<environment_context>', '<session_context>', '<skills_instructions>', '<synthetic>', 'undefined'];

describe("today's CLI session files through the pages", { skip: skip ?? false }, () => {
  let home, backend, browser, page, proj;

  before(async () => {
    home = makeHome();
    proj = path.join(home.root, 'work', 'proj');
    mkdirSync(proj, { recursive: true });
    const claudeDir = path.join(home.home, '.claude', 'projects', projectIdOf(proj));
    for (const h of ['home', 'home-err']) copyMoved(path.join(fixtures, 'claude', h, '.claude', 'projects', '-tmp-realcli-proj'), claudeDir, proj);
    for (const h of ['home', 'home-sandbox'])
      copyMoved(path.join(fixtures, 'codex', h, '.codex', 'sessions', '2026', '12', '17'), path.join(home.home, '.codex', 'sessions', '2026', '12', '17'), proj);
    // Today's layout (the short name of projects.json), with the refused run in the older one (the path's hash).
    const gemini = path.join(home.home, '.gemini');
    const chats = path.join(fixtures, 'gemini', 'home', '.gemini', 'tmp', 'proj', 'chats');
    const refused = (f) => f.includes('75c71273');
    copyMoved(chats, path.join(gemini, 'tmp', 'proj', 'chats'), proj, (f) => !refused(f));
    copyMoved(chats, path.join(gemini, 'tmp', sha256(proj), 'chats'), proj, refused);
    writeFileSync(path.join(gemini, 'projects.json'), JSON.stringify({ projects: { [proj]: 'proj' } }));
    ({ backend, browser, page } = await openApp(home, { viewport: { width: 800, height: 600 }, env: { TZ: 'UTC' } }));
  });

  after(() => closeApp({ home, backend, browser }));

  const pageText = () => page.evaluate(() => document.querySelector('main')?.innerText ?? document.body.innerText);
  const assertClean = (text, where) => {
    for (const bad of NEVER) assert.ok(!text.includes(bad), `${where} shows ${bad}`);
  };

  test('the project lists every session of the three engines with its first prompt and model', async () => {
    await page.goto(`${backend.origin}/#/projects/p/${encodeURIComponent(projectIdOf(proj))}`);
    const claude = page.getByTestId('session-list');
    await claude.getByText('TOOLTEST: run echo tool-ok with Bash').waitFor();
    assert.equal(await claude.locator('tbody tr').count(), 4);
    assert.equal(await claude.getByText('claude-sonnet-5-5').count(), 3);
    const codex = page.getByTestId('codex-sessions');
    await codex.getByText('01a28562-283f-7492-906e-35c0bfd6ff73').waitFor();
    assert.equal(await codex.getByText('gpt-5').count(), 3);
    const gemini = page.getByTestId('gemini-sessions');
    await gemini.getByText('TOOLTEST: run echo tool-ok').waitFor();
    // The refused run ends in `$rewindTo` its own prompt: no prompt is left.
    await gemini.getByText('(no prompt)').waitFor();
    assertClean(await pageText(), 'the project page');
    await shot(page, 'real-cli-project');
  });

  test('every session shows its prompts, answers, tool calls and errors, and nothing injected or raw', async () => {
    for (const [kind, sid, texts] of SESSIONS) {
      await page.goto(`${backend.origin}/#/projects/${kind}/${encodeURIComponent(proj)}/${sid}`);
      for (const t of texts) await page.getByText(t, { exact: false }).first().waitFor();
      assertClean(await pageText(), sid);
      await shot(page, `real-cli-${kind}-${sid.slice(0, 13)}`);
    }
  });

  test('a Codex session converted to Claude opens with its prompt, without the Codex rules', async () => {
    await page.goto(`${backend.origin}/#/projects/c/${encodeURIComponent(proj)}/01a28562-2a78-7381-b637-e961269d37b4`);
    await page.getByTestId('convert-session').click();
    await page.getByRole('dialog').getByRole('button', { name: 'Convert' }).click();
    await page.waitForFunction(() => location.hash.startsWith('#/projects/s/'));
    const conv = page.getByTestId('conversation');
    await conv.getByText('The command printed:', { exact: false }).waitFor();
    await conv.locator('[data-tool="bash"] summary').getByText('echo tool-ok').waitFor();
    assert.equal(await conv.locator('[data-role="user"]').first().innerText().then((t) => t.includes('TOOLTEST: run echo tool-ok')), true);
    assertClean(await pageText(), 'the converted session');
    await shot(page, 'real-cli-converted-to-claude');
  });
});
