// End-to-end: a run started with the text or the JSON output format of the execution settings
// shows its answer, although neither format announces the session first.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { closeApp, invokeIn, makeHome, missingPrerequisite, openApp } from './harness.mjs';

const skip = missingPrerequisite() ?? ((process.env.VARNEL_BIN ?? '').endsWith('mock-bridge.mjs') ? 'needs the real backend' : null);

describe('Output formats of the execution settings', { skip: skip ?? false }, () => {
  let home, backend, browser, page, projectDir;

  before(async () => {
    home = makeHome();
    projectDir = path.join(home.root, 'work', 'formats');
    mkdirSync(projectDir, { recursive: true });
    ({ backend, browser, page } = await openApp(home, { viewport: { width: 800, height: 600 } }));
  });

  after(() => closeApp({ home, backend, browser }));

  for (const format of ['Text', 'Json']) {
    test(`a new session run with the ${format} format shows its answer`, async () => {
      const cfg = (await invokeIn(page, 'get_claude_execution_config')).body;
      assert.ok((await invokeIn(page, 'update_claude_execution_config', { config: { ...cfg, output_format: format } })).ok);
      await page.goto(`${backend.origin}/#/projects`);
      await page.getByLabel('Project folder for a new session').fill(projectDir);
      await page.getByRole('button', { name: 'New session in folder' }).click();
      await page.getByLabel('Prompt', { exact: true }).fill(`answer in ${format}`);
      await page.getByRole('button', { name: 'Send', exact: true }).click();
      await page.getByTestId('conversation').getByText(`Hello from fake claude: answer in ${format}`).first().waitFor();
    });
  }
});
