// End-to-end: the real headless backend serving the built pages, driven through chromium.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { closeApp, eventually, fakesDir, invokeIn, makeHome, missingPrerequisite, openApp, shot } from './harness.mjs';
import { projectIdOf, writeSessionLines } from './fixtures.mjs';

const skip = missingPrerequisite();
if (skip) console.log(`# skipping backend e2e tests: ${skip}`);
const isMock = (process.env.VARNEL_BIN ?? '').endsWith('mock-bridge.mjs');
const haveFakeClaude = isMock || existsSync(path.join(fakesDir, 'claude'));

const SECRET = 'sk-e2e-secret-token-123456';
const providers = [
  {
    id: 'local-a',
    name: 'Local Alpha',
    description: 'first endpoint',
    base_url: 'http://127.0.0.1:9/alpha',
    auth_token: SECRET,
    api_key: null,
    api_key_helper: null,
    model: 'alpha-model',
    enable_auto_api_key_helper: null,
  },
  {
    id: 'local-b',
    name: 'Local Beta',
    description: 'second endpoint',
    base_url: 'http://127.0.0.1:9/beta',
    auth_token: null,
    api_key: 'key-beta-abcdef123',
    api_key_helper: null,
    model: null,
    enable_auto_api_key_helper: null,
  },
];

const FIXTURE_SID = '11111111-2222-4333-8444-555555555555';

/** One session of one project: a question and two answers in January 2026, $1.75 and 2,000 tokens. */
function writeFixtureSession(claudeDir, projectDir) {
  const base = { sessionId: FIXTURE_SID, cwd: projectDir, isSidechain: false, userType: 'external', version: '2.1.351' };
  const lines = [
    {
      ...base,
      type: 'user',
      uuid: 'u-1',
      timestamp: '2026-01-15T10:00:00.000Z',
      message: { role: 'user', content: 'Fixture question about widgets' },
    },
    {
      ...base,
      type: 'assistant',
      uuid: 'a-1',
      parentUuid: 'u-1',
      requestId: 'req_1',
      costUSD: 1.25,
      timestamp: '2026-01-15T10:00:05.000Z',
      message: {
        id: 'msg_1',
        role: 'assistant',
        model: 'claude-fixture-model',
        content: [{ type: 'text', text: 'Fixture **answer** about widgets' }],
        usage: { input_tokens: 100, output_tokens: 200, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 },
      },
    },
    {
      ...base,
      type: 'assistant',
      uuid: 'a-2',
      parentUuid: 'a-1',
      requestId: 'req_2',
      costUSD: 0.5,
      timestamp: '2026-01-16T09:00:00.000Z',
      message: {
        id: 'msg_2',
        role: 'assistant',
        model: 'claude-fixture-model',
        content: [{ type: 'tool_use', id: 'toolu_1', name: 'Bash', input: { command: 'ls widgets' } }],
        usage: { input_tokens: 300, output_tokens: 400, cache_creation_input_tokens: 1000, cache_read_input_tokens: 0 },
      },
    },
  ];
  writeSessionLines(claudeDir, projectDir, FIXTURE_SID, lines);
}

describe('varnel in the browser', { skip: skip ?? false }, () => {
  let home;
  let backend;
  let browser;
  let page;
  let projectDir;

  before(async () => {
    home = makeHome();
    const claudeDir = path.join(home.home, '.claude');
    mkdirSync(claudeDir, { recursive: true });
    writeFileSync(path.join(claudeDir, 'providers.json'), JSON.stringify(providers, null, 2));
    projectDir = path.join(home.root, 'work', 'demo');
    mkdirSync(path.join(projectDir, 'src'), { recursive: true });
    writeFileSync(path.join(projectDir, 'src', 'widget.ts'), 'export const widget = 1;\n');
    writeFixtureSession(claudeDir, projectDir);
    ({ backend, browser, page } = await openApp(home, { watch }));
  });

  // Uncaught exceptions and content-security-policy refusals of every page, checked at the end.
  const problems = [];
  const watch = (p) => {
    p.on('pageerror', (e) => problems.push(`${p.url()}: ${e.message}`));
    p.on('console', (m) => {
      if (m.type() === 'error' && /Content.Security.Policy|Refused to/i.test(m.text())) problems.push(`${p.url()}: ${m.text()}`);
    });
  };

  after(() => closeApp({ home, backend, browser }));

  test('the page drops the token from its address and shows name and version', async () => {
    assert.ok(!page.url().includes('token='), `address still carries the token: ${page.url()}`);
    await page.getByText('Varnel', { exact: true }).first().waitFor();
    assert.equal((await page.getByTestId('app-version').textContent())?.trim(), 'v5.6.6');
    await page.keyboard.press('Alt+3');
    await page.getByRole('heading', { name: 'Usage' }).waitFor();
    assert.match(page.url(), /#\/usage$/);
  });

  test('providers: listed without secrets in clear, and switching makes one current', async () => {
    await page.goto(`${backend.origin}/#/providers`);
    const table = page.getByTestId('provider-list');
    await table.waitFor();
    for (const p of providers) {
      const row = table.locator(`tr[data-provider-id="${p.id}"]`);
      await row.getByText(p.name).waitFor();
      await row.getByText(p.base_url).waitFor();
    }
    const text = await page.locator('body').innerText();
    assert.ok(!text.includes(SECRET), 'auth token shown in clear');
    assert.ok(!text.includes(providers[1].api_key), 'api key shown in clear');
    await shot(page, 'providers');

    const beta = table.locator('tr[data-provider-id="local-b"]');
    await beta.getByRole('button', { name: 'Use' }).click();
    await beta.getByText('current').waitFor();
    assert.equal(await table.locator('tr[data-provider-id="local-a"]').getByText('current').count(), 0);
    await page.getByTestId('current-provider').getByText(providers[1].base_url).waitFor();
    const cur = await invokeIn(page, 'get_current_provider_config');
    assert.equal(cur.body.anthropic_base_url, providers[1].base_url);
    await shot(page, 'providers-switched');

    await page.getByRole('button', { name: 'Clear current' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Clear', exact: true }).click();
    await page.getByTestId('current-provider').getByText('official default').waitFor();
    assert.equal(await table.getByText('current', { exact: true }).count(), 0);
    await beta.getByRole('button', { name: 'Use' }).click();
    await beta.getByText('current').waitFor();
  });

  test('providers: added, edited and deleted through the form', async () => {
    await page.goto(`${backend.origin}/#/providers`);
    await page.getByRole('button', { name: 'Add provider' }).click();
    const form = page.getByRole('dialog');
    await form.getByLabel('Id', { exact: true }).fill('local-c');
    await form.getByLabel('Name', { exact: true }).fill('Local Gamma');
    await form.getByLabel('Description').fill('third endpoint');
    await form.getByLabel('Base URL').fill('http://127.0.0.1:9/gamma');
    await form.getByLabel('Auth token', { exact: true }).fill('gamma-token-secret-999');
    await shot(page, 'provider-form');
    await form.getByRole('button', { name: 'Save' }).click();
    const row = page.getByTestId('provider-list').locator('tr[data-provider-id="local-c"]');
    await row.getByText('Local Gamma').waitFor();
    assert.ok(!(await page.locator('body').innerText()).includes('gamma-token-secret-999'));

    await row.getByRole('button', { name: 'Edit' }).click();
    await form.getByLabel('Name', { exact: true }).fill('Local Gamma Two');
    await form.getByRole('button', { name: 'Save' }).click();
    await row.getByText('Local Gamma Two').waitFor();
    const stored = await invokeIn(page, 'get_provider_config', { id: 'local-c' });
    if (stored.ok) assert.equal(stored.body.auth_token, 'gamma-token-secret-999');

    await row.getByRole('button', { name: 'Delete' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await row.waitFor({ state: 'detached' });
  });

  test('projects: a fixture session opens as a conversation', async () => {
    await page.goto(`${backend.origin}/#/projects`);
    await page.getByTestId('project-list').getByText('demo', { exact: true }).click();
    const sessions = page.getByTestId('session-list');
    await sessions.waitFor();
    await shot(page, 'projects');
    await sessions.getByText('Fixture question about widgets').click();
    const conv = page.getByTestId('conversation');
    await conv.locator('[data-role="user"]').getByText('Fixture question about widgets').waitFor();
    await conv.locator('[data-role="assistant"] strong', { hasText: 'answer' }).waitFor();
    await conv.locator('[data-tool="Bash"]').waitFor();
    await shot(page, 'session-history');
  });

  test('usage: the date-range view shows the fixture totals and a bar per day', async () => {
    await page.goto(`${backend.origin}/#/usage`);
    await page.getByLabel('From').fill('2026-01-01');
    await page.getByLabel('To').fill('2026-01-31');
    await page.getByRole('button', { name: 'Apply' }).click();
    await page.getByTestId('total-cost').getByText('$1.75').waitFor();
    await page.getByTestId('total-tokens').getByText('2,000').waitFor();
    const bars = page.getByTestId('daily-chart').locator('rect.bar');
    await page.getByTestId('daily-chart').locator('rect[data-date="2026-01-16"]').waitFor();
    assert.equal(await bars.count(), 2);
    await shot(page, 'usage');

    await page.getByRole('tab', { name: 'By model' }).click();
    const model = page.getByTestId('model-table').locator('tr', { hasText: 'claude-fixture-model' });
    await model.getByText('$1.75').waitFor();
    await page.getByRole('tab', { name: 'By project' }).click();
    await page.getByTestId('project-usage').locator('tr', { hasText: projectDir }).waitFor();
    await shot(page, 'usage-projects');
  });

  test('session: a prompt streams an answer and lands in the history', { skip: haveFakeClaude ? false : 'tests/fakes/claude does not exist yet' }, async () => {
    const prompt = `Say hello from the browser test ${Date.now()}`;
    await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(projectDir)}/new`);
    await page.getByTestId('prompt').fill(prompt);
    await page.getByTestId('send').click();
    const conv = page.getByTestId('conversation');
    await conv.locator('[data-role="assistant"]').getByText(`Hello from fake claude: ${prompt}`).waitFor({ timeout: 20000 });
    await page.getByTestId('run-state').getByText('idle').waitFor({ timeout: 20000 });
    assert.equal(await page.getByTestId('prompt').inputValue(), '', 'the sent prompt stays in the box');
    await shot(page, 'session-streamed');

    // The page now shows the session from its file: the prompt is part of the history.
    await page.getByRole('button', { name: 'Reload' }).click();
    await conv.locator('[data-role="user"]').getByText(prompt).waitFor();
    const sid = decodeURIComponent(page.url().split('/').pop());
    assert.match(sid, /^[0-9a-f-]{8,}$/i, `no session id in ${page.url()}`);
    const history = await invokeIn(page, 'load_session_history', { sessionId: sid, projectId: projectIdOf(projectDir) });
    assert.ok(history.ok, JSON.stringify(history.body));
    assert.ok(JSON.stringify(history.body).includes(prompt), 'prompt not in the session file');
  });

  test('session: a run that fails at once shows why and gives the prompt back', async (t) => {
    if (!haveFakeClaude || isMock) return t.skip('needs the fake claude');
    const settings = (await invokeIn(page, 'get_claude_settings')).body ?? {};
    await invokeIn(page, 'save_claude_settings', { settings: { ...settings, env: { ...(settings.env ?? {}), FAKE_CLAUDE_MODE: 'fail' } } });
    try {
      await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(projectDir)}/new`);
      await page.getByTestId('session-title').getByText('New session').waitFor();
      await page.getByTestId('prompt').fill('This one will fail');
      await page.getByTestId('send').click();
      await page.getByTestId('conversation').locator('[data-role="error"]').getByText('fake failure').waitFor({ timeout: 20000 });
      await page.getByTestId('run-state').getByText('idle').waitFor({ timeout: 20000 });
      assert.equal(await page.getByTestId('prompt').inputValue(), 'This one will fail');
      await shot(page, 'session-failed');
    } finally {
      await invokeIn(page, 'save_claude_settings', { settings });
    }
  });

  test('session: a flood of output arrives whole', async (t) => {
    if (!haveFakeClaude || isMock) return t.skip('needs the fake claude');
    const settings = (await invokeIn(page, 'get_claude_settings')).body ?? {};
    const env = { ...(settings.env ?? {}), FAKE_CLAUDE_MODE: 'flood', FAKE_CLAUDE_LINES: '3000' };
    await invokeIn(page, 'save_claude_settings', { settings: { ...settings, env } });
    try {
      await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(projectDir)}/new`);
      await page.getByTestId('session-title').getByText('New session').waitFor();
      await page.getByTestId('prompt').fill('Flood me');
      await page.getByTestId('send').click();
      // The live view must hold every line at some moment (after the run the page shows the session file,
      // which the fake does not fill with the flood).
      await page.waitForFunction(
        () => {
          const blocks = [...document.querySelectorAll('[data-testid="conversation"] .block')].map((b) => b.textContent?.trim());
          return ['flood line 0', 'flood line 1234', 'flood line 2999'].every((t) => blocks.filter((b) => b === t).length === 1);
        },
        null,
        { polling: 'raf', timeout: 60000 },
      );
      await page.getByTestId('run-state').getByText('idle').waitFor({ timeout: 60000 });
    } finally {
      await invokeIn(page, 'save_claude_settings', { settings });
    }
  });

  test('session: a hanging run can be cancelled', { skip: haveFakeClaude ? false : 'tests/fakes/claude does not exist yet' }, async () => {
    // Claude runs get the env of settings.json: it switches the fake into its hanging mode.
    const settings = (await invokeIn(page, 'get_claude_settings')).body ?? {};
    const withHang = { ...settings, env: { ...(settings.env ?? {}), FAKE_CLAUDE_MODE: 'hang' } };
    assert.ok((await invokeIn(page, 'save_claude_settings', { settings: withHang })).ok);
    try {
      await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(projectDir)}/new`);
      await page.getByTestId('session-title').getByText('New session').waitFor();
      await page.getByTestId('prompt').fill('Wait forever');
      await page.getByTestId('send').click();
      await page.getByTestId('run-state').getByText('running').waitFor();
      await page.getByTestId('conversation').getByText('Session started').waitFor({ timeout: 20000 });
      await shot(page, 'session-hanging');

      // Leave the session, find it among the running ones, and come back to it.
      await page.goto(`${backend.origin}/#/running`);
      const row = page.getByTestId('running-list').locator('tr', { hasText: 'Wait forever' });
      await row.waitFor();
      await shot(page, 'running');
      await row.getByRole('link', { name: 'Open' }).click();
      await page.getByTestId('run-state').getByText('running').waitFor();
      await page.getByTestId('conversation').getByText('Session started').waitFor();
      await page.getByTestId('cancel').click();
      await page.getByTestId('run-state').getByText('idle').waitFor({ timeout: 20000 });
      await page.getByTestId('conversation').getByText('Run cancelled.').waitFor();
      const emptied = await eventually(async () => {
        const r = await invokeIn(page, 'list_running_claude_sessions');
        return r.ok && Array.isArray(r.body) && r.body.length === 0;
      });
      assert.ok(emptied, 'the cancelled run is still listed as running');
      await shot(page, 'session-cancelled');
    } finally {
      await invokeIn(page, 'save_claude_settings', { settings });
    }
  });

  test('session: rewinding code and conversation to a prompt drops it, restores the files and offers its text again', async (t) => {
    if (!haveFakeClaude) return t.skip('tests/fakes/claude does not exist yet');
    const probe = await invokeIn(page, 'get_prompt_list', { sessionId: FIXTURE_SID, projectId: projectIdOf(projectDir) });
    if (!probe.ok && /not found$/.test(String(probe.body)) && String(probe.body).startsWith('Command')) return t.skip('prompt checkpoints are not in this build');
    await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(projectDir)}/new`);
    const conv = page.getByTestId('conversation');
    for (const p of ['First prompt to keep', 'Second prompt to undo']) {
      await page.getByTestId('prompt').fill(p);
      await page.getByTestId('send').click();
      await conv.locator('[data-role="assistant"]').getByText(`Hello from fake claude: ${p}`).waitFor({ timeout: 20000 });
      await page.getByTestId('run-state').getByText('idle').waitFor({ timeout: 20000 });
    }
    // Work done after the second prompt is undone with the conversation ("both"); the stand-in has no git.
    const widget = path.join(projectDir, 'src', 'widget.ts');
    const original = readFileSync(widget, 'utf8');
    if (!isMock) writeFileSync(widget, 'export const widget = 2;\n');
    await page.getByRole('button', { name: 'Prompts' }).click();
    const panel = page.getByRole('complementary', { name: 'Prompts' });
    const second = panel.locator('li', { hasText: 'Second prompt to undo' });
    await second.getByRole('button', { name: 'Rewind…' }).click();
    const dialog = page.getByRole('dialog');
    const mode = isMock ? 'Conversation only' : 'Both';
    await dialog.getByRole('button', { name: mode, exact: true }).and(page.locator(':enabled')).waitFor();
    await shot(page, 'rewind-dialog');
    await dialog.getByRole('button', { name: mode, exact: true }).click();
    if (!isMock) await page.getByRole('dialog', { name: 'Rewind code' }).getByRole('button', { name: 'Rewind' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    assert.equal(readFileSync(widget, 'utf8'), original);
    await conv.locator('[data-role="user"]').getByText('First prompt to keep').waitFor();
    await conv.locator('[data-role="user"]').getByText('Second prompt to undo').waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('prompt').inputValue(), 'Second prompt to undo');
    await shot(page, 'session-rewound');
  });

  test('files: a folder is chosen by browsing, and a found file is mentioned in the prompt', { skip: isMock ? 'not in the stand-in bridge' : false }, async () => {
    await page.goto(`${backend.origin}/#/projects`);
    await page.getByLabel('Project folder for a new session').fill(path.dirname(projectDir));
    await page.getByRole('button', { name: 'Browse…' }).click();
    await page.getByRole('dialog').getByRole('list', { name: 'Folders' }).getByText('demo').click();
    await page.getByRole('dialog').getByLabel('Folder').and(page.locator(`[value="${projectDir}"]`)).waitFor();
    await page.getByRole('button', { name: 'Use this folder' }).click();
    assert.equal(await page.getByLabel('Project folder for a new session').inputValue(), projectDir);
    await page.getByRole('button', { name: 'New session in folder' }).click();

    await page.getByRole('button', { name: 'Files', exact: true }).click();
    const files = page.getByRole('complementary', { name: 'Files' });
    await files.getByTestId('file-list').getByText('src').waitFor();
    await files.getByLabel('Search files').fill('widg');
    await files.getByTestId('file-list').getByText('src/widget.ts').click();
    assert.equal(await page.getByTestId('prompt').inputValue(), '@src/widget.ts ');
    await shot(page, 'session-files');
  });

  test('projects: hiding a project moves it to the hidden list, restoring brings it back', { skip: isMock ? 'not in the stand-in bridge' : false }, async () => {
    await page.goto(`${backend.origin}/#/projects`);
    const list = page.getByTestId('project-list');
    await list.getByText('demo', { exact: true }).click();
    await page.getByRole('button', { name: 'Hide', exact: true }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Hide' }).click();
    await list.getByText('demo', { exact: true }).waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Hidden projects' }).click();
    const hidden = page.getByRole('region', { name: 'Hidden projects' });
    await hidden.getByText(projectDir, { exact: true }).waitFor();
    await shot(page, 'projects-hidden');
    await hidden.getByRole('button', { name: 'Restore' }).click();
    await list.getByText('demo', { exact: true }).waitFor();
    await hidden.getByText('No hidden projects.').waitFor();
  });

  test('session window: opening a session in its own window shows its history there', async (t) => {
    const probe = await invokeIn(page, 'list_session_windows');
    if (!probe.ok && /not found/.test(String(probe.body))) return t.skip('session window commands are not in this build');
    await page.goto(`${backend.origin}/#/projects`);
    await page.getByTestId('project-list').getByText('demo', { exact: true }).click();
    const row = page.getByTestId('session-list').locator(`tr[data-session-id="${FIXTURE_SID}"]`);
    const [popup] = await Promise.all([page.context().waitForEvent('page'), row.getByRole('button', { name: 'Window' }).click()]);
    await popup.waitForLoadState();
    const url = new URL(popup.url());
    assert.equal(url.searchParams.get('window'), 'session');
    assert.equal(url.searchParams.get('session_id'), FIXTURE_SID);
    assert.equal(url.searchParams.get('project_path'), projectDir);
    await popup.getByTestId('conversation').locator('[data-role="user"]').getByText('Fixture question about widgets').waitFor();
    const labels = await eventually(async () => {
      const r = await invokeIn(page, 'list_session_windows');
      return r.ok && r.body.includes(`session-window-${FIXTURE_SID}`) ? r.body : null;
    });
    assert.ok(labels, 'the session window is not known to the backend');
    await shot(popup, 'session-window');
    await popup.close();
  });

  test('database: the SQL console shows results, and a failing statement keeps the text', async () => {
    await page.goto(`${backend.origin}/#/database`);
    await page.getByRole('tab', { name: 'SQL console' }).click();
    const sql = page.getByLabel('SQL');
    await sql.fill("SELECT 'alpha' AS name, 41 + 1 AS answer");
    await page.getByRole('button', { name: 'Run (Ctrl+Enter)' }).click();
    const result = page.getByTestId('sql-result');
    await result.getByText('answer').waitFor();
    await result.getByText('42', { exact: true }).waitFor();
    // A result of unbounded length is cut at the console's row limit, and the page says so.
    await sql.fill('SELECT x FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c)');
    await sql.press('Control+Enter');
    await page.getByTestId('sql-cut').getByText('The result was cut after 10000 rows').waitFor();
    const broken = 'SELEKT nothing';
    await sql.fill(broken);
    await sql.press('Control+Enter');
    await page.getByRole('alert').waitFor();
    assert.equal(await sql.inputValue(), broken);
    await shot(page, 'database-sql-error');
  });

  test('settings: thinking mode and execution limits are written through', async () => {
    await page.goto(`${backend.origin}/#/settings/general`);
    await page.getByLabel('Thinking enabled').check();
    await page.getByLabel('Thinking tokens').fill('12345');
    await page.getByRole('button', { name: 'Apply' }).click();
    const env = await eventually(async () => {
      const r = await invokeIn(page, 'get_claude_settings');
      return r.body?.env?.MAX_THINKING_TOKENS === '12345' ? r.body.env : null;
    });
    assert.ok(env, 'MAX_THINKING_TOKENS was not written');

    await page.goto(`${backend.origin}/#/settings/execution`);
    await page.getByLabel('Timeout (seconds)').fill('90');
    await page.getByLabel('Deny WebFetch').check();
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    const cfg = await eventually(async () => {
      const r = await invokeIn(page, 'get_claude_execution_config');
      return r.body?.timeout_seconds === 90 ? r.body : null;
    });
    assert.ok(cfg, 'the timeout was not saved');
    assert.deepEqual(cfg.permissions.disallowed_tools, ['WebFetch']);
  });

  test('database: a row is inserted, edited and deleted through the forms', { skip: isMock ? 'not in the stand-in bridge' : false }, async () => {
    await page.goto(`${backend.origin}/#/database`);
    await page.getByTestId('table-list').getByText('app_settings').click();
    await page.getByRole('button', { name: 'Insert row' }).click();
    const form = page.getByRole('dialog');
    await form.getByLabel('key').fill('e2e_key');
    await form.getByLabel('value').fill('first value');
    await form.getByRole('button', { name: 'Insert' }).click();
    const rows = page.getByTestId('rows');
    const row = rows.locator('tr', { hasText: 'e2e_key' });
    await row.getByText('first value').waitFor();

    await row.getByRole('button', { name: 'Edit' }).click();
    await form.getByLabel('value').fill('second value');
    await form.getByRole('button', { name: 'Save' }).click();
    await row.getByText('second value').waitFor();
    const check = await invokeIn(page, 'storage_execute_sql', { query: "SELECT value FROM app_settings WHERE key = 'e2e_key'" });
    assert.deepEqual(check.body.rows, [['second value']]);

    await page.getByLabel('Search rows').fill('e2e');
    await page.getByRole('button', { name: 'Search', exact: true }).click();
    // The rows shown before the search stay until its answer arrives.
    await eventually(async () => (await rows.locator('tbody tr').count()) === 1);
    assert.equal(await rows.locator('tbody tr').count(), 1);

    await row.getByRole('button', { name: 'Delete' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await page.getByText('No row matches.').waitFor();
  });

  test('settings: hooks per scope and the system prompt are saved and read back', async () => {
    const hooks = { PreToolUse: [{ matcher: 'Bash', hooks: [{ type: 'command', command: 'true' }] }] };
    await page.goto(`${backend.origin}/#/settings/hooks`);
    const editor = page.getByLabel('Hooks JSON');
    await editor.fill('{ not json');
    await page.getByText('Not valid JSON yet').waitFor();
    assert.ok(await page.getByRole('button', { name: 'Save hooks' }).isDisabled());
    await editor.fill(JSON.stringify(hooks));
    await page.getByRole('button', { name: 'Save hooks' }).click();
    const saved = await eventually(async () => {
      const r = await invokeIn(page, 'get_hooks_config', { scope: 'user' });
      return r.ok && r.body?.PreToolUse ? r.body : null;
    });
    assert.deepEqual(saved, hooks);

    await page.getByLabel('Scope').selectOption('project');
    await page.getByPlaceholder('/path/to/project').fill(projectDir);
    await page.getByRole('button', { name: 'Load' }).click();
    await editor.waitFor();
    assert.deepEqual(JSON.parse(await editor.inputValue()), {});

    await page.goto(`${backend.origin}/#/settings/prompts`);
    const prompt = page.getByLabel('System prompt (~/.claude/CLAUDE.md)');
    await prompt.fill('Always answer in haiku.');
    await page.getByRole('button', { name: 'Save' }).first().click();
    const stored = await eventually(async () => (await invokeIn(page, 'get_system_prompt')).body === 'Always answer in haiku.');
    assert.ok(stored, 'the system prompt was not written');
  });

  test('every view opens without breaking the page', async () => {
    const views = ['running', 'settings/general', 'settings/execution', 'settings/hooks', 'settings/prompts', 'settings/cli', 'database'];
    for (const v of views) {
      await page.goto(`${backend.origin}/#/${v}`);
      await page.locator('h1').first().waitFor();
      await page.locator('.spinner').first().waitFor({ state: 'detached', timeout: 5000 }).catch(() => {});
      await shot(page, `view-${v.replace('/', '-')}`);
    }
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.goto(`${backend.origin}/#/projects/s/${encodeURIComponent(projectDir)}/${FIXTURE_SID}`);
    await page.getByTestId('conversation').locator('[data-role="assistant"]').first().waitFor();
    await shot(page, 'dark-session');
    await page.goto(`${backend.origin}/#/usage`);
    await page.getByRole('button', { name: 'All time' }).click();
    await page.getByTestId('daily-chart').waitFor();
    await shot(page, 'dark-usage');
    await page.emulateMedia({ colorScheme: null });
  });

  test('session windows: listed in the Running view, told of settings changes, and closed from there', async (t) => {
    const probe = await invokeIn(page, 'list_session_windows');
    if (!probe.ok && /not found/.test(String(probe.body))) return t.skip('session window commands are not in this build');
    await page.goto(`${backend.origin}/#/projects`);
    await page.getByTestId('project-list').getByText('demo', { exact: true }).click();
    const srow = page.getByTestId('session-list').locator(`tr[data-session-id="${FIXTURE_SID}"]`);
    const [popup] = await Promise.all([page.context().waitForEvent('page'), srow.getByRole('button', { name: 'Window' }).click()]);
    await popup.getByTestId('conversation').locator('[data-role="user"]').first().waitFor();

    const label = `session-window-${FIXTURE_SID}`;
    await page.goto(`${backend.origin}/#/running`);
    const row = page.getByTestId('window-list').locator(`tr[data-window-label="${label}"]`);
    await row.waitFor();
    await row.getByRole('button', { name: 'Focus' }).click();

    // A settings change in the main page reaches the session window once, however many copies arrive.
    await page.goto(`${backend.origin}/#/settings/general`);
    await page.getByLabel('Thinking enabled').uncheck();
    await page.getByRole('button', { name: 'Apply' }).click();
    const note = popup.getByRole('status').getByText('Settings changed in the main window (thinking)');
    await note.waitFor();
    assert.equal(await note.count(), 1);
    await shot(popup, 'session-window-told');

    await page.goto(`${backend.origin}/#/running`);
    await row.waitFor();
    await shot(page, 'running-windows');
    const closed = popup.waitForEvent('close');
    await row.getByRole('button', { name: 'Close' }).click();
    await closed;
    await row.waitFor({ state: 'detached' });
    const gone = await eventually(async () => {
      const r = await invokeIn(page, 'list_session_windows');
      return r.ok && !r.body.includes(label);
    });
    assert.ok(gone, 'the closed window is still listed');
  });

  test('settings: the Codex instructions need a Codex folder, then are saved and read back', { skip: isMock ? 'not in the stand-in bridge' : false }, async () => {
    const title = 'Codex instructions (~/.codex/AGENTS.md)';
    const codexDir = path.join(home.home, '.codex');
    await page.goto(`${backend.origin}/#/settings/prompts`);
    const card = page.locator('section', { has: page.getByRole('heading', { name: title }) });
    await card.getByRole('alert').getByText('Codex is not set up here').waitFor();
    assert.ok(!existsSync(codexDir), 'reading the Codex instructions created the folder');

    mkdirSync(codexDir);
    await page.reload();
    const editor = card.getByLabel(title);
    await editor.waitFor();
    assert.equal(await editor.inputValue(), '');
    await editor.fill('Prefer small commits.\nExplain each change.');
    await card.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('status').getByText('Codex instructions saved').waitFor();
    assert.equal(readFileSync(path.join(codexDir, 'AGENTS.md'), 'utf8'), 'Prefer small commits.\nExplain each change.');
    await page.reload();
    await editor.waitFor();
    assert.equal(await editor.inputValue(), 'Prefer small commits.\nExplain each change.');
    // The Claude system prompt beside it is a different file.
    assert.notEqual((await invokeIn(page, 'get_system_prompt')).body, 'Prefer small commits.\nExplain each change.');
    await shot(page, 'settings-codex-prompt');
  });

  test('checkpoints: a folder without git is initialised from the project view, and the Prompts panel counts the session\'s code changes', async (t) => {
    if (!haveFakeClaude || isMock) return t.skip('needs the fake claude and git');
    const plainDir = path.join(home.root, 'work', 'plain');
    mkdirSync(plainDir, { recursive: true });
    writeFileSync(path.join(plainDir, 'notes.txt'), 'one\ntwo\nthree\n');
    const sid = '22222222-3333-4444-8555-666666666666';
    const base = { sessionId: sid, cwd: plainDir, isSidechain: false, userType: 'external', version: '2.1.351' };
    const lines = [
      { ...base, type: 'user', uuid: 'p-1', timestamp: '2026-02-01T10:00:00.000Z', message: { role: 'user', content: 'Plain folder question' } },
      {
        ...base,
        type: 'assistant',
        uuid: 'p-2',
        parentUuid: 'p-1',
        timestamp: '2026-02-01T10:00:02.000Z',
        message: { id: 'msg_p', role: 'assistant', model: 'claude-fixture-model', content: [{ type: 'text', text: 'Plain answer' }], usage: { input_tokens: 1, output_tokens: 1 } },
      },
    ];
    writeSessionLines(path.join(home.home, '.claude'), plainDir, sid, lines);

    await page.goto(`${backend.origin}/#/projects`);
    await page.getByTestId('project-list').getByText('plain', { exact: true }).click();
    const offer = page.getByRole('region', { name: 'Git checkpoints' });
    await offer.waitFor();
    await shot(page, 'project-git-offer');
    await offer.getByRole('button', { name: 'Initialise git' }).click();
    await offer.waitFor({ state: 'detached' });
    assert.ok(existsSync(path.join(plainDir, '.git')), 'no repository was created');

    // The CLI itself cannot be started from here: the page offers its command for a terminal instead.
    assert.equal(await page.getByRole('button', { name: 'Open in Claude Code' }).count(), 0);
    await page.getByRole('button', { name: 'Copy terminal command' }).click();
    await page.getByRole('button', { name: 'Copied' }).waitFor();

    await page.getByTestId('session-list').getByText('Plain folder question').click();
    await page.getByTestId('prompt').fill('Edit the notes');
    await page.getByTestId('send').click();
    await page.getByTestId('conversation').locator('[data-role="assistant"]').getByText('Hello from fake claude: Edit the notes').waitFor({ timeout: 20000 });
    await page.getByTestId('run-state').getByText('idle').waitFor({ timeout: 20000 });
    // The prompt's checkpoint is completed (git's commit after the run) once the run has ended, not
    // with it: the folder's own commit below waits for it, as a person's would, and takes no lock of it.
    const completed = await eventually(async () => {
      const r = await invokeIn(page, 'get_unified_prompt_list', { sessionId: sid, projectId: projectIdOf(plainDir) });
      return r.ok && r.body.some((p) => p.source === 'project' && p.gitCommitAfter);
    });
    assert.ok(completed, "the prompt's checkpoint was never completed");

    // Work committed after the prompt's checkpoint: two lines added, one removed, in one file.
    writeFileSync(path.join(plainDir, 'notes.txt'), 'one\nTWO\nthree\nfour\n');
    const git = (...args) => execFileSync('git', ['-c', 'user.name=e2e', '-c', 'user.email=e2e@example.invalid', ...args], { cwd: plainDir, env: { ...process.env, HOME: home.home } });
    git('commit', '-q', '-am', 'edit notes');
    await page.getByRole('button', { name: 'Prompts' }).click();
    const changes = page.getByRole('complementary', { name: 'Prompts' }).getByTestId('code-changes');
    await changes.getByText('+2').waitFor();
    assert.match(await changes.innerText(), /\+2\s+−1 in 1 file\b/);
    await shot(page, 'prompts-code-changes');
  });

  test('no page threw or was refused by its content-security policy', () => {
    assert.deepEqual(problems, []);
  });
});
