// From process start to the interactive dashboard in serve mode in chromium (signed in through
// the login form), against loading the same bytes — every file that dashboard fetched — from
// the same server without a browser. The splash is held at least 4.2 s by design, so the ratio
// has no bound.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, launchBrowser } from '../tests/e2e/harness.mjs';

const ROUNDS = Number(process.env.ROUNDS ?? 3);
const home = mkdtempSync(join(tmpdir(), 'tarvik-bench-ui-'));

const keyOf = (url) => new URL(url).searchParams.get('token');

async function prepareOwner() {
  const app = await startApp({ dataHome: home });
  const r = await fetch(`${app.origin}/ipc`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tarvik-Bridge': '1', 'X-Tarvik-Key': keyOf(app.url) },
    body: JSON.stringify({ cmd: 'register_owner', args: { input: { username: 'owner', password: 'secret123', full_name: 'Владелец' } } }),
  });
  const env = await r.json();
  if (!env.ok) throw new Error(`registration failed: ${JSON.stringify(env.error)}`);
  await app.stop({ keepData: true });
}

async function timeDashboard(browser) {
  const t0 = performance.now();
  const app = await startApp({ dataHome: home });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'ru-RU' });
  const page = await context.newPage();
  const files = new Set();
  // Files only: the event stream never ends, so it has no load time to compare.
  page.on('response', (res) => {
    const path = new URL(res.url()).pathname;
    if (res.request().method() === 'GET' && path !== '/events') files.add(path);
  });
  await page.goto(app.url);
  await page.waitForSelector('.auth-gate .auth-tabs', { timeout: 20000 });
  const inputs = page.locator('.auth-gate input');
  await inputs.nth(0).fill('owner');
  await inputs.nth(1).fill('secret123');
  await inputs.nth(1).press('Enter');
  await page.waitForFunction(() => document.body.dataset.view === 'dashboard', null, { timeout: 20000 });
  const elapsed = performance.now() - t0;
  await context.close();
  await app.stop({ keepData: true });
  return { elapsed, files: [...files] };
}

async function timeStatic(files) {
  const t0 = performance.now();
  const app = await startApp({ dataHome: home });
  let bytes = 0;
  for (const f of files) {
    const r = await fetch(`${app.origin}${f}`);
    bytes += (await r.arrayBuffer()).byteLength;
  }
  const elapsed = performance.now() - t0;
  await app.stop({ keepData: true });
  return { elapsed, bytes };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

try {
  await prepareOwner();
  const chrome = await launchBrowser();
  const dash = [];
  const stat = [];
  let files = [];
  let bytes = 0;
  for (let i = 0; i < ROUNDS; i++) {
    const d = await timeDashboard(chrome.browser);
    files = d.files;
    dash.push(d.elapsed);
    const s = await timeStatic(files);
    bytes = s.bytes;
    stat.push(s.elapsed);
  }
  await chrome.close();
  const d = median(dash);
  const s = median(stat);
  const what = `process start -> interactive dashboard in chromium (median of ${ROUNDS}, ${files.length} files, ` +
    `${bytes} bytes)`;
  console.log(`${what}: ${d.toFixed(0)} ms = ${(d / s).toFixed(2)}x the same files loaded bare (${s.toFixed(0)} ms) ` +
    '[no target]');
} finally {
  rmSync(home, { recursive: true, force: true });
}
