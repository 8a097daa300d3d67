// End-to-end: a session's context meter, a manual compaction through the fake claude, the
// project's hook chains run after a run and after a compaction, and the Context settings.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { closeApp, makeHome, missingPrerequisite, openApp, shot } from './harness.mjs';
import { writeSessionLines } from './fixtures.mjs';

const skip = missingPrerequisite() ?? ((process.env.VARNEL_BIN ?? '').endsWith('mock-bridge.mjs') ? 'needs the real backend' : null);
const SID = '31111111-2222-4333-8444-555555555555';

describe('context meter, compaction and hook chains in the browser', { skip: skip ?? false }, () => {
  let home, backend, browser, page, projectDir, argsLog;

  before(async () => {
    home = makeHome();
    projectDir = path.join(home.root, 'work', 'compact-demo');
    mkdirSync(path.join(projectDir, '.claude'), { recursive: true });
    writeFileSync(
      path.join(projectDir, '.claude', 'settings.json'),
      JSON.stringify({
        hooks: {
          OnSessionEnd: [{ command: 'echo "run ended for $SESSION_ID"' }],
          OnContextCompact: [{ command: 'echo compacted-hook' }, { command: 'exit 2' }],
        },
      }),
    );
    const base = { sessionId: SID, cwd: projectDir, isSidechain: false, userType: 'external' };
    const lines = [
      { ...base, type: 'user', uuid: 'u1', timestamp: '2026-03-01T10:00:00.000Z', message: { role: 'user', content: 'Plan the work' } },
      {
        ...base,
        type: 'assistant',
        uuid: 'a1',
        parentUuid: 'u1',
        timestamp: '2026-03-01T10:00:02.000Z',
        message: { id: 'm1', role: 'assistant', model: 'claude-x', content: [{ type: 'text', text: 'A plan.' }] },
      },
    ];
    writeSessionLines(path.join(home.home, '.claude'), projectDir, SID, lines);
    argsLog = path.join(home.root, 'claude-args.jsonl');
    ({ backend, browser, page } = await openApp(home, { env: { FAKE_CLAUDE_ARGS_LOG: argsLog } }));
  });

  after(() => closeApp({ home, backend, browser }));

  test('a run fills the meter and runs the OnSessionEnd chain', async () => {
    await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(projectDir)}/${SID}`);
    await page.getByTestId('conversation').getByText('A plan.').waitFor();
    await page.getByTestId('prompt').fill('Go on');
    await page.getByTestId('send').click();
    await page.getByTestId('conversation').getByText('Hello from fake claude: Go on').waitFor();
    const chain = page.getByTestId('hook-chain');
    await chain.waitFor();
    assert.equal((await chain.textContent()).trim(), 'Hooks 1/1');
    await page.waitForFunction(() => !/–/.test(document.querySelector('[data-testid="context-tokens"]')?.textContent ?? '–'));
    await shot(page, 'session-context-meter');
    await chain.click();
    await page.getByTestId('hook-results').getByText(`run ended for ${SID}`).waitFor();
    await page.keyboard.press('Escape');
  });

  test('Compact now runs /compact on the session with the instructions and its hook chain', async () => {
    await page.getByTestId('compact-now').click();
    await page.getByRole('dialog').getByLabel('Custom instructions').fill('Keep the open tasks');
    await page.getByTestId('compact-confirm').click();
    await page.getByText('The session was compacted.').waitFor();
    const runs = readFileSync(argsLog, 'utf8')
      .trim()
      .split('\n')
      .map((l) => JSON.parse(l))
      .filter((r) => r.argv.at(-1) === '/compact');
    assert.equal(runs.length, 1);
    assert.deepEqual(runs[0].argv, ['--resume', SID, '/compact']);
    assert.match(runs[0].prompt, /Additional instructions: Keep the open tasks/);
    const chain = page.getByTestId('hook-chain');
    await page.waitForFunction(() => document.querySelector('[data-testid="hook-chain"]')?.textContent?.includes('1/2'));
    await chain.click();
    await page.getByTestId('hook-results').locator('pre', { hasText: 'compacted-hook' }).waitFor();
    await shot(page, 'hook-chain-results');
    await page.keyboard.press('Escape');
  });

  test('Settings: auto-compact configuration and the condition test', async () => {
    await page.goto(`${backend.origin}/#/settings/context`);
    const card = page.getByTestId('auto-compact-settings');
    await card.getByLabel('Compact at (%)').fill('70');
    // The interval is edited as a person types: emptied with Backspace, then a new number.
    const interval = card.getByLabel('At most every (s)');
    await interval.click();
    await interval.press('End');
    for (let i = 0; i < 3; i++) await interval.press('Backspace');
    await interval.pressSequentially('60');
    assert.equal(await interval.inputValue(), '60');
    await card.getByLabel('Strategy').selectOption('Aggressive');
    await card.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Auto-compact settings saved').waitFor();
    await page.reload();
    await page.getByTestId('auto-compact-settings').getByLabel('Compact at (%)').waitFor();
    assert.equal(await page.getByTestId('auto-compact-settings').getByLabel('Compact at (%)').inputValue(), '70');
    assert.equal(await page.getByTestId('auto-compact-settings').getByLabel('At most every (s)').inputValue(), '60');
    assert.match(await page.getByTestId('monitor-state').textContent(), /Monitor running/);

    const tester = page.getByTestId('hook-condition-tester');
    await tester.getByLabel('Condition').fill("event == 'OnTabSwitch'");
    await tester.getByLabel('Event').selectOption('OnTabSwitch');
    await tester.getByRole('button', { name: 'Test condition' }).click();
    assert.match(await tester.getByTestId('condition-answer').textContent(), /holds/);
    await page.setViewportSize({ width: 800, height: 600 });
    await shot(page, 'settings-context-800');
    await page.setViewportSize({ width: 1280, height: 800 });
  });
});
