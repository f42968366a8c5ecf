// A database whose file was damaged while the program was stopped, in chromium against serve
// mode: the next start says so above every view, in the interface's language, and the copy
// the backups tab makes of it is refused in words of that language and never listed.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { closeSync, openSync, rmSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { appDir, launchBrowser, openPage, startApp, startSignedIn } from './harness.mjs';

let app;
let chrome;
let page;
let home;

const api = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);
const sqlite = (db, sql) => execFileSync('sqlite3', [db, sql], { encoding: 'utf8' }).trim();

// One data page of the clients in the middle of the file, its cells overwritten, its header
// kept: the file opens, the first rows read, and the check finds the fault.
function damageAClientsPage(db) {
  sqlite(db, 'PRAGMA wal_checkpoint(TRUNCATE)');
  const leaves = sqlite(db, "SELECT pageno FROM dbstat WHERE name = 'clients' AND pagetype = 'leaf' ORDER BY pageno")
    .split('\n').map(Number);
  assert.ok(leaves.length >= 3, `clients fill several pages: ${leaves}`);
  const size = Number(sqlite(db, 'PRAGMA page_size'));
  const fd = openSync(db, 'r+');
  writeSync(fd, Buffer.alloc(size - 8, 0xff), 0, size - 8, (leaves[Math.floor(leaves.length / 2)] - 1) * size + 8);
  closeSync(fd);
}

before(async () => {
  let first;
  ({ app: first, chrome, page } = await startSignedIn());
  home = first.home;
  await page.evaluate(async () => {
    const a = await import('/js/api.js');
    const shop = await a.createShop({ name: 'Салон', address: '', phone: '', responsible_phone: '' });
    for (let i = 0; i < 150; i += 1) {
      await a.createClient({ full_name: `Клиент Номер ${i} с длинным именем для страниц`, phone: `+7900${String(i).padStart(7, '0')}`,
        email: null, delivery_address: 'ул. Длинная, дом 1, квартира 1', source: 'direct', note: 'x'.repeat(200),
        company_id: null, shop_id: shop.id });
    }
  });
  await api('backupDb', true);
  await first.stop({ keepData: true });
  damageAClientsPage(join(appDir(home), 'tarvik.db'));

  app = await startApp({ dataHome: home });
  await page.context().close();
  ({ page } = await openPage(chrome.browser, app.url));
  await api('login', 'owner', 'secret123');
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.view === 'dashboard', null, { timeout: 20000 });
});

after(async () => {
  await chrome?.close();
  await app?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

test('the start finds the damage and the page says so, in Russian and in English', async () => {
  const notice = page.locator('#db-health');
  await notice.waitFor({ state: 'visible', timeout: 20000 });
  assert.match(await notice.textContent(), /База данных повреждена: проверка при запуске нашла ошибки/);
  const health = await api('databaseHealth');
  assert.equal(health.damaged, true);
  assert.equal(health.found_by, 'start');

  await page.evaluate(() => localStorage.setItem('tarvium.locale', 'en'));
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.view === 'dashboard', null, { timeout: 20000 });
  await notice.waitFor({ state: 'visible', timeout: 20000 });
  assert.match(await notice.textContent(), /The database is damaged: the start-up check found errors/);
});

test('a copy of the damaged database is refused in the page and never listed', async () => {
  const listed = (await api('listBackups')).length;
  await page.click('[data-view="settings"]');
  await page.click('#settings-seg [data-tab="backups"]');
  await page.locator('#panel-backups #backup-create').waitFor();
  await page.click('#backup-create');
  await page.locator('#toast', { hasText: 'The database is damaged: the backup failed its check' }).waitFor({ state: 'visible' });
  assert.equal((await api('listBackups')).length, listed);
  const names = execFileSync('ls', [join(appDir(home), 'backups')], { encoding: 'utf8' });
  assert.doesNotMatch(names, /\.part/);
});
