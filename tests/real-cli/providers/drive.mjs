// Switches providers through Varnel's bridge and checks that today's CLIs read what it wrote:
// Codex runs on the config.toml that a switch merged into the user's own file, and Gemini sends
// exactly the key that a switch quoted into ~/.gemini/.env (blanks, quotes, '#' and a backslash).
// Usage: node drive.mjs BRIDGE_URL TOKEN HOME PROJECT_DIR CODEX_API_BASE KEY_LOGGER_BASE KEY_LOG
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { connect } from '../bridge.mjs';

const [, , base, token, home, project, codexApi, loggerBase, keyLog] = process.argv;
const bridge = await connect(base, token);
const { call } = bridge;
const logged = () => readFileSync(keyLog, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));

// ---- Codex: the user's own config.toml, merged with a provider, is what the CLI runs on.
writeFileSync(
  path.join(home, '.codex', 'config.toml'),
  `# the user's own settings
model = "o3"
model_provider = "old"
check_for_update_on_startup = false

[model_providers.old]
name = "Old"
base_url = "http://127.0.0.1:9/v1"
${readFileSync(new URL('../codex/quiet.toml', import.meta.url), 'utf8')}`,
);
const codexProvider = {
  id: 'local', name: 'Local', auth: { OPENAI_API_KEY: 'sk-codex-test-key' },
  config: `model = "gpt-5"\nmodel_provider = "local"\n\n[model_providers.local]\nname = "Local test API"\nbase_url = "${codexApi}/v1"\nenv_key = "OPENAI_API_KEY"\nwire_api = "responses"\nsupports_websockets = false\n`,
};
assert.equal(await call('switch_codex_provider', { config: codexProvider }), 'Successfully switched to Codex provider: Local');
const current = await call('get_current_codex_config');
assert.equal(current.baseUrl, `${codexApi}/v1`);
assert.equal(current.model, 'gpt-5');
assert.equal(current.apiKey, 'sk-codex-test-key');
const t0 = Date.now();
const run = spawnSync('codex', ['exec', '--json', '--skip-git-repo-check', '-'], {
  cwd: project, input: 'say hello', encoding: 'utf8', timeout: 120000,
  env: { ...process.env, OPENAI_API_KEY: current.apiKey },
});
assert.equal(run.status, 0, `codex failed:\n${run.stderr}\n${run.stdout}`);
assert.match(run.stdout, /Hello! This is the fake OpenAI server saying hello\./);
console.log(`  codex ran on the merged config.toml (${Date.now() - t0} ms)`);

// ---- Gemini: the key reaches the API exactly as it was given.
const key = 'k "quoted" #not-a-comment \\ end';
const geminiProvider = { id: 'g', name: 'G', env: { GEMINI_API_KEY: key, GOOGLE_GEMINI_BASE_URL: loggerBase } };
assert.equal(await call('switch_gemini_provider', { config: geminiProvider }), '成功切换到 Gemini 供应商: G');
// Only the CLI's first requests matter: it is stopped once one of them carried a key (a refused
// key makes it retry for a long while).
const gem = spawn('gemini', ['--output-format', 'stream-json', '--model', 'gemini-2.5-pro', '--skip-trust'], {
  cwd: project, stdio: ['pipe', 'ignore', 'pipe'], detached: true,
});
let gemErr = '';
gem.stderr.on('data', (d) => (gemErr += d));
gem.stdin.end('say hello');
const exited = new Promise((r) => gem.once('exit', r));
for (let i = 0; i < 600 && !logged().some((e) => e.goog !== null); i++) {
  if (gem.exitCode !== null) break;
  await new Promise((r) => setTimeout(r, 100));
}
try { process.kill(-gem.pid, 'SIGKILL'); } catch { /* already gone */ }
await exited;
const seen = logged().filter((e) => e.goog !== null);
assert.ok(seen.length > 0, `gemini sent no keyed request:\n${gemErr}`);
for (const e of seen) assert.equal(e.goog, key, `the CLI read another key from .env: ${JSON.stringify(e)}`);
console.log(`  gemini sent the key from .env unchanged (${seen.length} requests)`);

// ---- The connection test asks the address the CLI uses, with the same key.
const before = logged().length;
assert.equal(await call('test_gemini_provider_connection', { baseUrl: loggerBase, apiKey: key }), '连接测试成功: 端点可达 (状态: 401 Unauthorized)');
const probe = logged().slice(before);
assert.deepEqual(probe, [{ method: 'GET', path: '/v1beta/models', goog: key, auth: null }]);
console.log('  connection test: 401 from the address the CLI uses');
bridge.close();
