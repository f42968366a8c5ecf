// Starts the program in serve mode on a fresh data folder and drives Debian's chromium against it.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';

const here = new URL('.', import.meta.url).pathname;
export const binary = process.env.TARVIK_BIN ?? resolve(here, '../../build/tarvik');
export const artifacts = process.env.TARVIK_ARTIFACTS ?? resolve(here, '../../build/test-artifacts');
mkdirSync(artifacts, { recursive: true });

const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// The program's folder under XDG_DATA_HOME.
export const appDir = (home) => join(home, 'com.tarvik.crm');

// Several instances run at once: each REST API takes a free port instead of the fixed default.
// A fresh database would open the first-run wizard after sign-in, so a business profile is
// selected beforehand unless the test asks for none (profile: null).
// Synchronisation stays off unless a test is about it (config: { enabled: true, listen_port, … }):
// otherwise every instance would serve the LAN port and announce itself to the others.
// A configuration or selection the program wrote on an earlier start is left as it is.
function prepareDataHome(home, profile, initial, ui) {
  const dir = appDir(home);
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const config = join(dir, 'config.json');
  if (!existsSync(config)) writeFileSync(config, JSON.stringify({ api_port: 0, enabled: false, ...initial }), { mode: 0o600 });
  const uiFile = join(dir, 'ui.json');
  if (ui && !existsSync(uiFile)) writeFileSync(uiFile, JSON.stringify(ui), { mode: 0o600 });
  const selection = join(dir, 'profile.json');
  if (profile && !existsSync(selection)) {
    writeFileSync(selection, `{\n  "selected": ${JSON.stringify(profile)},\n  "installed_version": null,\n  "last_check_at": null\n}`);
  }
}

// Runs the program until stop(); resolves once it printed its interface address.
// `bin`: another copy of the program to run in place of the built one; `ui`: a first ui.json.
export async function startApp({ dataHome, env = {}, profile = 'retail/shop', config = {}, ui, bin = binary } = {}) {
  const home = dataHome ?? mkdtempSync(join(tmpdir(), 'tarvik-e2e-'));
  prepareDataHome(home, profile, config, ui);
  const child = spawn(bin, ['--serve'], {
    env: { ...process.env, XDG_DATA_HOME: home, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const url = await new Promise((res, rej) => {
    const timer = setTimeout(() => rej(new Error(`no address printed; stderr: ${err}`)), 15000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/);
      if (m) { clearTimeout(timer); res(m[1]); }
    });
    child.on('exit', (code) => { clearTimeout(timer); rej(new Error(`exited ${code}: ${err}`)); });
  });
  return {
    url,
    home,
    pid: child.pid,
    origin: new URL(url).origin,
    stderr: () => err,
    exitCode: () => child.exitCode,
    signalCode: () => child.signalCode,
    async stop({ keepData = false } = {}) {
      if (child.exitCode === null) {
        const done = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await done;
      }
      if (!keepData && !dataHome) rmSync(home, { recursive: true, force: true });
    },
  };
}

// The page's calls as its bridge sends them in serve mode, for tests and benchmarks that drive
// the program without a page: the command's value, or an Error with the error it sent.
export function bridgeOf(app) {
  const key = new URL(app.url).searchParams.get('token');
  return async (cmd, args = {}) => {
    const r = await fetch(`${app.origin}/ipc`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Tarvik-Bridge': '1', 'X-Tarvik-Key': key },
      body: JSON.stringify({ cmd, args }),
    });
    const env = await r.json();
    if (!env.ok) throw new Error(`${cmd}: ${JSON.stringify(env.error)}`);
    return env.value;
  };
}

// The TCP ports a process listens on, read from /proc.
export function listeningPorts(pid) {
  const inodes = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch { /* closed meanwhile */ }
  }
  return readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)
    .map((line) => line.trim().split(/\s+/))
    .filter((f) => f.length > 9 && f[3] === '0A' && inodes.has(f[9]))
    .map((f) => Number.parseInt(f[1].split(':')[1], 16));
}

// The REST API's port: the first the program listens on besides its interface's, once it
// listens there (the API starts a moment after the interface).
export async function restPort(app, ms = 20000) {
  const served = Number(new URL(app.origin).port);
  for (const end = Date.now() + ms; Date.now() < end;) {
    const port = listeningPorts(app.pid).find((p) => p !== served);
    if (port) return port;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error('timed out waiting for the REST listener');
}

// Playwright gives every launch a fresh, temporary profile of its own.
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: CHROMIUM_FLAGS,
  });
  return { browser, close: () => browser.close() };
}

// After sign-in the interface asks once for the organisation's requisites; tests that are not
// about that prompt start with it put off, as a user who closed it would.
export async function deferRequisitesPrompt(context) {
  await context.addInitScript(() => {
    try { localStorage.setItem('requisites_prompt_deferred', '1'); } catch { /* storage off */ }
  });
}

// A page that records console errors and failed requests, so a test can assert there were none.
// A timezoneId puts the page in that time zone, as TZ does for the program.
// The page opens in Russian, the program's first language, unless a test asks for another.
export async function openPage(browser, url, { viewport = { width: 1280, height: 800 }, locale = 'ru-RU', timezoneId } = {}) {
  const context = await browser.newContext({ viewport, locale, ...(timezoneId ? { timezoneId } : {}) });
  await deferRequisitesPrompt(context);
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.goto(url);
  return { page, context, problems };
}

// Signs the page out and in again as another account, and waits for its dashboard.
export async function signInAs(page, username, password) {
  await page.evaluate(async ([u, p]) => {
    const api = await import('/js/api.js');
    await api.logout().catch(() => {});
    await api.login(u, p);
  }, [username, password]);
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.view === 'dashboard', null, { timeout: 20000 });
}

// The start most files share: the program, chromium and one page on which the first start's
// owner ("owner", "secret123") is registered and signed in, the dashboard shown. What failed
// half way is closed before the error is passed on.
export async function startSignedIn({ locale, app: appOptions, ownerName = 'Владелец' } = {}) {
  let app;
  let chrome;
  try {
    app = await startApp(appOptions);
    chrome = await launchBrowser();
    const { page, context, problems } = await openPage(chrome.browser, app.url, locale ? { locale } : {});
    await page.evaluate(async (fullName) => {
      const api = await import('/js/api.js');
      await api.registerOwner({ username: 'owner', password: 'secret123', full_name: fullName });
    }, ownerName);
    await page.reload();
    await page.waitForFunction(() => document.body.dataset.view === 'dashboard', null, { timeout: 20000 });
    return { app, chrome, page, context, problems };
  } catch (e) {
    await chrome?.close().catch(() => {});
    await app?.stop().catch(() => {});
    throw e;
  }
}
