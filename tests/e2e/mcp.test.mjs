// End-to-end: the MCP page manages Claude Code's MCP servers through the fake `claude mcp` run in
// the project picked on the page: adding a program server, a remote one and one from JSON, testing,
// removing (a name in two scopes one scope at a time), importing, exporting, resetting the
// project's choices, serving, and editing the project's .mcp.json; the list stays usable at 800×600.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { closeApp, makeHome, missingPrerequisite, openApp, shot } from './harness.mjs';

const skip = missingPrerequisite() ?? ((process.env.VARNEL_BIN ?? '').endsWith('mock-bridge.mjs') ? 'needs the real backend' : null);

/** A loopback port with nothing listening on it. */
async function closedPort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

describe('the MCP page', { skip: skip ?? false }, () => {
  let home, backend, browser, page, projectDir;

  before(async () => {
    home = makeHome();
    projectDir = path.join(home.root, 'work', 'mcp-proj');
    mkdirSync(projectDir, { recursive: true });
    ({ backend, browser, page } = await openApp(home));
  });

  after(() => closeApp({ home, backend, browser }));

  const row = (name) => page.getByTestId('mcp-list').locator(`tr[data-server="${name}"]`);
  const pickProject = async () => {
    await page.getByLabel('Project folder').fill(projectDir);
    await page.getByRole('button', { name: 'Use', exact: true }).click();
  };
  const toast = (text) => page.locator('.toast').filter({ hasText: text }).first();

  async function addServer(fill) {
    await page.getByTestId('mcp-add').click();
    const dialog = page.getByRole('dialog', { name: 'Add MCP server' });
    await fill(dialog);
    await dialog.getByTestId('mcp-add-submit').click();
    return dialog;
  }

  test('servers are added, listed with scope, type and status, tested and removed', async () => {
    await page.goto(`${backend.origin}/#/mcp`);
    await page.getByText('No MCP servers yet').waitFor();
    await pickProject();

    await addServer(async (d) => {
      await d.getByLabel('Name').fill('echo');
      await d.getByLabel('Command').fill('claude');
      await d.getByLabel('Arguments').fill('mcp\nserve');
      await d.getByLabel('Environment').fill('API_KEY=sk-e2e-secret');
    });
    await toast('Added stdio MCP server echo with command: claude mcp serve').waitFor();
    const port = await closedPort();
    await addServer(async (d) => {
      await d.getByLabel('Name').fill('web');
      await d.getByLabel('Type').selectOption('http');
      await d.getByLabel('URL').fill(`http://127.0.0.1:${port}/mcp`);
      await d.getByLabel('Headers').fill('Authorization: Bearer e2e');
    });
    await toast('Added HTTP MCP server web').waitFor();
    await addServer(async (d) => {
      await d.getByLabel('Name').fill('dead');
      await d.getByLabel('Type').selectOption('json');
      await d.getByLabel('Configuration').fill('{"type":"stdio","command":"false"}');
    });
    await toast('Added stdio MCP server dead').waitFor();

    // The CLI's refusal is shown in the dialog, which stays open.
    const dup = await addServer(async (d) => {
      await d.getByLabel('Name').fill('echo');
      await d.getByLabel('Command').fill('node');
    });
    assert.match(await dup.getByTestId('mcp-add-failure').textContent(), /MCP server echo already exists in local config/);
    await dup.getByRole('button', { name: 'Cancel' }).click();

    await row('echo').getByText('Connected').waitFor();
    await row('echo').getByTestId('mcp-scope').getByText('local').waitFor();
    // Local scope went to the picked project, not to the folder Varnel runs in.
    const stored = JSON.parse(readFileSync(path.join(home.home, '.claude.json'), 'utf8')).projects;
    assert.deepEqual(Object.keys(stored), [projectDir]);
    assert.deepEqual(Object.keys(stored[projectDir].mcpServers).sort(), ['dead', 'echo', 'web']);
    assert.match(await row('web').textContent(), /http.*http:\/\/127\.0\.0\.1:\d+\/mcp.*Failed to connect/);
    assert.match(await row('dead').textContent(), /stdio.*false.*Failed to connect — CONNECTION_CLOSED/);
    await shot(page, 'mcp-servers');

    await row('echo').getByRole('button', { name: 'Test' }).click();
    await toast('Connection to echo successful').waitFor();
    await row('dead').getByRole('button', { name: 'Test' }).click();
    await toast('Connection to dead failed: Failed to connect').waitFor();

    await row('echo').getByRole('button', { name: 'Details' }).click();
    const details = JSON.parse(await page.getByTestId('mcp-details').textContent());
    assert.deepEqual([details.scope, details.command, details.args], ['local', 'claude', ['mcp', 'serve']]);
    await page.keyboard.press('Escape');
    await row('web').getByTestId('mcp-scope').getByText('local').waitFor();
    await row('web').getByRole('button', { name: 'Details' }).click();
    assert.deepEqual(JSON.parse(await page.getByTestId('mcp-details').textContent()).headers, { Authorization: '[REDACTED]' });
    await page.keyboard.press('Escape');

    // "dead" in the user scope too: the CLI's warning shows, and each Remove takes one scope.
    await addServer(async (d) => {
      await d.getByLabel('Name').fill('dead');
      await d.getByLabel('Scope').selectOption('user');
      await d.getByLabel('Command').fill('true');
    });
    await page.getByTestId('mcp-diagnostics').getByText('Server "dead" is defined in multiple scopes').waitFor();
    await shot(page, 'mcp-two-scopes');
    for (const scope of ['local', 'user']) {
      await row('dead').getByTestId('mcp-scope').getByText(scope).waitFor();
      await row('dead').getByRole('button', { name: 'Remove' }).click();
      const confirm = page.getByRole('dialog', { name: 'Remove MCP server' });
      await confirm.getByText(`(${scope} scope)`).waitFor();
      await confirm.getByRole('button', { name: 'Remove' }).click();
      await toast(`Removed dead from the ${scope} scope`).waitFor();
    }
    await row('dead').waitFor({ state: 'detached' });
    await page.getByTestId('mcp-diagnostics').waitFor({ state: 'detached' });

    // At the smallest window size the row's buttons can still be reached.
    await page.setViewportSize({ width: 800, height: 600 });
    const remove = row('web').getByRole('button', { name: 'Remove' });
    await remove.scrollIntoViewIfNeeded();
    const box = await remove.boundingBox();
    assert.ok(box && box.x + box.width <= 800 && box.y + box.height <= 600, `the Remove button lies at ${JSON.stringify(box)}`);
    await shot(page, 'mcp-servers-small');
    // So can every field and the button of the add dialog.
    await page.getByTestId('mcp-add').click();
    const dialog = page.getByRole('dialog', { name: 'Add MCP server' });
    for (const what of ['Environment', 'Name']) await dialog.getByLabel(what).waitFor();
    const submit = await dialog.getByTestId('mcp-add-submit').boundingBox();
    assert.ok(submit && submit.x + submit.width <= 800 && submit.y + submit.height <= 600, `the Add button lies at ${JSON.stringify(submit)}`);
    await shot(page, 'mcp-add-small');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  test('servers are imported from Claude configuration and exported, choices reset, Claude Code served', async () => {
    mkdirSync(path.join(home.home, '.claude'), { recursive: true });
    writeFileSync(
      path.join(home.home, '.claude', 'settings.json'),
      JSON.stringify({ mcpServers: { imp: { command: 'claude', args: ['mcp', 'serve'] }, remote: { url: 'http://127.0.0.1:1/x' } } }),
    );
    await page.goto(`${backend.origin}/#/mcp`);
    await pickProject();
    await page.getByRole('button', { name: 'Import…' }).click();
    const dialog = page.getByRole('dialog', { name: 'Import MCP servers' });
    // The scope's long option texts do not push the choice out of the dialog.
    const [box, select] = [await dialog.boundingBox(), await dialog.getByLabel('Scope').boundingBox()];
    assert.ok(select.x + select.width <= box.x + box.width, `the scope choice lies inside the dialog: ${JSON.stringify({ box, select })}`);
    await dialog.getByLabel('Scope').selectOption('user');
    await dialog.getByTestId('mcp-import-run').click();
    const result = await dialog.getByTestId('mcp-import-result').textContent();
    assert.match(result, /1 imported, 1 failed/);
    assert.match(result, /remote: Missing command field/);
    await dialog.getByRole('button', { name: 'Done' }).click();
    await row('imp').getByTestId('mcp-scope').getByText('user').waitFor();

    await page.getByRole('button', { name: 'Export' }).click();
    const exported = JSON.parse(await page.getByTestId('mcp-export').textContent());
    assert.deepEqual(exported.mcpServers.imp, { args: ['mcp', 'serve'], command: 'claude', env: {}, type: 'stdio' });
    await page.keyboard.press('Escape');

    // The project's own approvals go with the reset; its other settings stay.
    const localSettings = path.join(projectDir, '.claude', 'settings.local.json');
    mkdirSync(path.dirname(localSettings), { recursive: true });
    writeFileSync(localSettings, JSON.stringify({ enabledMcpjsonServers: ['shared'], permissions: { allow: ['Read'] } }));
    await page.getByRole('button', { name: 'Reset project choices' }).click();
    await page.getByRole('dialog', { name: 'Reset project choices' }).getByRole('button', { name: 'Reset' }).click();
    await toast(`Project choices of ${projectDir} reset`).waitFor();
    assert.deepEqual(JSON.parse(readFileSync(localSettings, 'utf8')), { permissions: { allow: ['Read'] } });

    await page.getByRole('button', { name: 'Serve Claude Code' }).click();
    await toast('Claude Code MCP server started').waitFor();
  });

  test("a project's .mcp.json is edited and keeps the members it does not know", async () => {
    await page.goto(`${backend.origin}/#/mcp`);
    await pickProject();
    await page.getByRole('tab', { name: 'Project .mcp.json' }).click();
    const editor = page.getByTestId('mcp-json-editor');
    assert.deepEqual(JSON.parse(await editor.inputValue()), { mcpServers: {} });
    const config = {
      mcpServers: {
        local: { command: 'node', args: ['server.js'], env: { A: '1' } },
        remote: { type: 'http', url: 'http://127.0.0.1:9/mcp', headers: { 'X-Key': 'k' } },
      },
    };
    await editor.fill(JSON.stringify(config, null, 2));
    await page.getByTestId('mcp-json-save').click();
    await toast('Project MCP configuration saved').waitFor();
    await page.getByTestId('mcp-project-servers').getByText('http://127.0.0.1:9/mcp').waitFor();
    const saved = JSON.parse(readFileSync(path.join(projectDir, '.mcp.json'), 'utf8'));
    assert.deepEqual(saved, config);
    await shot(page, 'mcp-project');
  });
});
