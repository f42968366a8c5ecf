// The clients view's first paint with 20,000 clients in chromium (serve mode), next to the same
// `list_clients` reply fetched bare over the bridge from outside the browser.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, launchBrowser, openPage } from '../tests/e2e/harness.mjs';

const COUNT = 20000;
const ROUNDS = Number(process.env.ROUNDS ?? 3);
const home = mkdtempSync(join(tmpdir(), 'tarvik-bench-clients-'));

async function bridge(app, cookie, cmd, args = {}) {
  const r = await fetch(`${app.origin}/ipc`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tarvik-Bridge': '1', Cookie: cookie },
    body: JSON.stringify({ cmd, args }),
  });
  return r.json();
}

async function cookieFor(app) {
  const r = await fetch(app.url, { redirect: 'manual' });
  return r.headers.get('set-cookie').split(';')[0];
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

try {
  // An owner, then 20,000 clients written straight into the file while the program is stopped.
  let app = await startApp({ dataHome: home });
  await bridge(app, await cookieFor(app), 'register_owner', { input: { username: 'owner', password: 'secret123', full_name: 'Владелец' } });
  await app.stop({ keepData: true });
  const rows = [];
  for (let i = 0; i < COUNT; i++) {
    rows.push(`('u${i}','2026-01-01T00:00:00+00:00','bench','Клиент ${i}','+7 (9${String(i % 100).padStart(2, '0')}) ${String(i % 1000).padStart(3, '0')}-${String(i % 97).padStart(2, '0')}-${String(i % 89).padStart(2, '0')}',1,'2026-01-01','2026-01-01',1)`);
  }
  const sql = `BEGIN;\nINSERT INTO clients (record_uid, updated_utc, device_id, full_name, phone, shop_id, created_at, updated_at, created_by_id) VALUES\n${rows.join(',\n')};\nCOMMIT;\n`;
  const sqlFile = join(home, 'seed.sql');
  writeFileSync(sqlFile, sql);
  execFileSync('sqlite3', [join(home, 'com.tarvik.crm', 'tarvik.db'), `.read ${sqlFile}`]);

  app = await startApp({ dataHome: home });
  const chrome = await launchBrowser();
  const { page } = await openPage(chrome.browser, app.url, { locale: 'ru-RU' });
  await page.evaluate(async () => { await (await import('/js/api.js')).login('owner', 'secret123'); });
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.view === 'dashboard', null, { timeout: 30000 });

  const paints = [];
  for (let i = 0; i < ROUNDS; i++) {
    await page.evaluate(async () => (await import('/js/router.js')).navigate('dashboard'));
    await page.waitForFunction(() => document.body.dataset.view === 'dashboard');
    paints.push(await page.evaluate(async (count) => {
      const t0 = performance.now();
      const router = await import('/js/router.js');
      router.navigate('clients');
      await new Promise((resolve) => {
        const check = () => {
          const c = document.querySelector('.clients-view #count');
          if (c && c.textContent.startsWith(`${count} `) && document.querySelector('.clients-view tbody tr')) resolve();
          else requestAnimationFrame(check);
        };
        check();
      });
      await new Promise((r) => requestAnimationFrame(() => r()));  // the frame that shows it
      return performance.now() - t0;
    }, COUNT));
  }
  const cookie = await cookieFor(app);
  await bridge(app, cookie, 'login', { username: 'owner', password: 'secret123' });
  const bare = [];
  for (let i = 0; i < ROUNDS; i++) {
    const t0 = performance.now();
    const env = await bridge(app, cookie, 'list_clients', { shopId: null });
    if (!env.ok || env.value.length !== COUNT) throw new Error('list_clients did not answer the rows');
    bare.push(performance.now() - t0);
  }
  await chrome.close();
  await app.stop({ keepData: true });
  const p = median(paints);
  const b = median(bare);
  console.log(`clients view, first paint of ${COUNT} rows (median of ${ROUNDS}): ${p.toFixed(0)} ms`);
  console.log(`list_clients over the bridge, bare: ${b.toFixed(0)} ms`);
  console.log(`ratio: ${(p / b).toFixed(2)}`);
} finally {
  rmSync(home, { recursive: true, force: true });
}
