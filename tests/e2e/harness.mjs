// Shared plumbing of the browser tests: start the headless backend in a throw-away home,
// drive Debian's chromium through playwright-core, keep screenshots for a human to look at, and
// compile modules of the web package for the tests that call them directly.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const fakesDir = path.join(repoRoot, 'tests', 'fakes');
export const screenshotDir = path.join(here, 'screenshots');
export const backendBin = process.env.VARNEL_BIN || path.join(repoRoot, 'build', 'varnel');
export const chromiumPath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

// playwright-core and typescript are dev dependencies of the web package; resolve them from there.
const webRequire = createRequire(path.join(repoRoot, 'web', 'package.json'));

export function missingPrerequisite() {
  if (!existsSync(backendBin)) return `backend binary not found at ${backendBin} (set VARNEL_BIN or build it first)`;
  if (!existsSync(chromiumPath)) return `chromium not found at ${chromiumPath}`;
  try {
    webRequire.resolve('playwright-core');
  } catch {
    return 'playwright-core is not installed (run npm --prefix web install)';
  }
  return null;
}

/** A fresh temporary folder used as HOME and XDG_DATA_HOME; removed by the returned cleanup. */
export function makeHome() {
  const root = mkdtempSync(path.join(tmpdir(), 'varnel-e2e-'));
  const home = path.join(root, 'home');
  const data = path.join(root, 'data');
  mkdirSync(home, { recursive: true });
  mkdirSync(data, { recursive: true });
  return { root, home, data, cleanup: () => rmSync(root, { recursive: true, force: true }) };
}

/**
 * Starts the backend headless and resolves once it printed its `Varnel UI:` line.
 * `env` adds to (and overrides) the isolated environment.
 */
export async function startBackend({ home, data, env = {}, bin = backendBin } = {}) {
  const childEnv = {
    PATH: `${fakesDir}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    HOME: home,
    XDG_DATA_HOME: data,
    VARNEL_HEADLESS: '1',
    SHELL: '/bin/sh',
    LANG: 'C.UTF-8',
    // git never looks above the test's own temporary folder for a repository: a stray one in the
    // temporary directory itself would make every project folder of the test look committed.
    GIT_CEILING_DIRECTORIES: path.dirname(path.dirname(path.resolve(home))),
    ...env,
  };
  const proc = spawn(bin, [], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => {
    stderr += d;
    if (stderr.length > 200_000) stderr = stderr.slice(-100_000);
  });
  let guard;
  const url = await new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: proc.stdout });
    rl.on('line', (line) => {
      const m = /^Varnel UI: (http:\/\/127\.0\.0\.1:\d+\/\S*)$/.exec(line.trim());
      if (m) {
        clearTimeout(guard);
        resolve(m[1]);
      }
    });
    proc.once('exit', (code, sig) => reject(new Error(`backend exited (${code ?? sig}) before printing its address:\n${stderr}`)));
    proc.once('error', reject);
    // A backend that neither prints its address nor exits would hang the whole run.
    guard = setTimeout(() => {
      proc.kill('SIGKILL');
      reject(new Error(`backend printed no address within 30 s:\n${stderr}`));
    }, 30000).unref();
  });
  const stop = async () => {
    if (proc.exitCode !== null || proc.signalCode !== null) return;
    const done = new Promise((r) => proc.once('exit', r));
    proc.kill('SIGTERM');
    const t = setTimeout(() => proc.kill('SIGKILL'), 3000);
    await done;
    clearTimeout(t);
  };
  return { url, origin: new URL(url).origin, proc, stop, stderr: () => stderr };
}

/** A persistent context on a fresh profile folder (chromium wants its own --user-data-dir). */
export async function launchBrowser() {
  const { chromium } = webRequire('playwright-core');
  const profile = mkdtempSync(path.join(tmpdir(), 'varnel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const close = async () => {
    await context.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

export async function shot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, `${name}.png`), fullPage: false });
}

/** Calls a backend command from inside the page, with the token the page keeps for its tab. */
export async function invokeIn(page, cmd, args = {}) {
  return page.evaluate(
    async ([c, a]) => {
      const r = await fetch(`/ipc/${c}`, {
        method: 'POST',
        headers: {
          'Content-Type': 'application/json',
          'X-Varnel-Window': 'main',
          'X-Varnel-Token': sessionStorage.getItem('varnel-token') ?? '',
        },
        body: JSON.stringify(a),
      });
      const text = await r.text();
      return { ok: r.ok, status: r.status, body: text ? JSON.parse(text) : null };
    },
    [cmd, args],
  );
}

/** Retries `check` until it returns a truthy value (up to `tries` × `everyMs`); returns its last result. */
export async function eventually(check, { tries = 100, everyMs = 100 } = {}) {
  let last;
  for (let i = 0; i < tries; i++) {
    last = await check();
    if (last) return last;
    await new Promise((r) => setTimeout(r, everyMs));
  }
  return last;
}

/**
 * Starts the backend in `home` (from makeHome) and opens one page on it, at `viewport` when given.
 * `watch` is called with every page the browser opens, this one first (to collect page errors, say).
 */
export async function openApp(home, { env = {}, viewport, watch, answerCheckpoints = true } = {}) {
  const backend = await startBackend({ home: home.home, data: home.data, env });
  let browser;
  try {
    browser = await launchBrowser();
    if (watch) browser.context.on('page', watch);
    const page = await browser.context.newPage();
    if (viewport) await page.setViewportSize(viewport);
    // Before the first checkpoint in a folder that is no repository the page asks; tests about other
    // things answer it as the user who wants checkpoints would (the question itself has its own test).
    if (answerCheckpoints)
      await page.addLocatorHandler(page.getByRole('dialog', { name: 'Checkpoints for this folder?' }), (d) =>
        d.getByRole('button', { name: 'Use checkpoints' }).click(),
      );
    await page.goto(backend.url);
    return { backend, browser, page };
  } catch (e) {
    // The caller never sees what was started, so nothing else would stop it.
    await closeApp({ backend, browser });
    throw e;
  }
}

/** Closes what openApp opened and removes the home; any of them may be missing after a failed start. */
export async function closeApp({ home, backend, browser }) {
  await browser?.close();
  await backend?.stop();
  home?.cleanup();
}

/**
 * Compiles one file of the web package (path below web/src) with the package's TypeScript and imports
 * it. A module that imports packages is compiled beside the package's node_modules so that they resolve;
 * the compiled file is removed once imported.
 */
export async function importWebModule(relPath, { withPackages = false } = {}) {
  const ts = webRequire('typescript');
  const src = readFileSync(path.join(repoRoot, 'web', 'src', relPath), 'utf8');
  const compilerOptions = { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 };
  if (relPath.endsWith('.tsx')) compilerOptions.jsx = ts.JsxEmit.ReactJSX;
  const js = ts.transpileModule(src, { compilerOptions }).outputText;
  const name = path.basename(relPath).replace(/\.tsx?$/, '').toLowerCase();
  let dir;
  let removeDir = true;
  if (withPackages) {
    dir = path.join(repoRoot, 'web', 'node_modules', '.varnel-test');
    mkdirSync(dir, { recursive: true });
    removeDir = false;
  } else {
    dir = mkdtempSync(path.join(tmpdir(), `varnel-${name}-`));
  }
  const file = path.join(dir, `${name}-${process.pid}.mjs`);
  writeFileSync(file, js);
  try {
    return await import(pathToFileURL(file).href);
  } finally {
    rmSync(removeDir ? dir : file, { recursive: true, force: true });
  }
}
