// Long work as jobs, in chromium against serve mode with 100,000 rows: a CSV import shows its
// bar (stage, done of total) in its card until the report; a second one stopped with
// "Отменить" in the card, and a third one left for the dashboard and stopped from the bell,
// leave the clients as they were; a restore of a copy of the large database shows its stages
// in the confirmation and puts the copy back.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { appDir, artifacts, startSignedIn } from './harness.mjs';
import { query } from './sync_programs.mjs';

const ROWS = 100000;

let app;
let chrome;
let page;
let problems;

const api = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);
const card = '#view .import-card[data-entity="clients"]';
const clients = () => query(join(appDir(app.home), 'tarvik.db'), 'SELECT COUNT(*) AS n FROM clients')[0].n;

function csv(mark) {
  const lines = ['ФИО;Телефон;Точка'];
  for (let i = 0; i < ROWS; i += 1) lines.push(`${mark} ${i};+7 9${String(i).padStart(9, '0')};Центр`);
  return Buffer.from(`${lines.join('\r\n')}\r\n`, 'utf8');
}

// Every text the job's line showed, kept by the page from now on.
const watchJobTexts = () => page.evaluate(() => {
  window.__jobTexts = [];
  const seen = () => {
    for (const el of document.querySelectorAll('.job-text')) {
      const text = el.textContent.trim();
      if (window.__jobTexts.at(-1) !== text) window.__jobTexts.push(text);
    }
  };
  new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true });
});
const jobTexts = () => page.evaluate(() => window.__jobTexts);

async function openImport() {
  await page.click('#nav [data-view="dashboard"]');
  await page.waitForFunction(() => document.body.dataset.view === 'dashboard');
  await page.click('#nav [data-view="import"]');
  await page.waitForSelector(card);
}

before(async () => {
  ({ app, chrome, page, problems } = await startSignedIn({ locale: 'ru-RU' }));
  await api('createShop', { name: 'Центр', prefix: 'Ц' });
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.view === 'dashboard', null, { timeout: 20000 });
  await openImport();
});

after(async () => {
  await chrome?.close();
  await app?.stop();
});

test('a CSV import of 100,000 rows shows its progress in its card and then its report', async () => {
  await watchJobTexts();
  await page.setInputFiles(`${card} input[type="file"]`, { name: 'big.csv', mimeType: 'text/csv', buffer: csv('Клиент') });
  await page.locator(`${card} .job-progress progress[value]`).waitFor({ timeout: 30000 });
  await page.screenshot({ path: `${artifacts}/jobs-import-progress.png`, animations: 'disabled' });
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.includes('Строк в файле'),
    `${card} [data-ref="report"]`, { timeout: 120000 });
  const report = (await page.textContent(`${card} [data-ref="report"]`)).replace(/\s+/g, ' ');
  assert.match(report, /Импортировано: 100[\s\u00a0\u202f]?000/, report);
  const texts = await jobTexts();
  const counted = texts.filter((s) => /^(Проверка строк|Запись): [\d\s\u00a0\u202f]+ из 100[\s\u00a0\u202f]?000$/.test(s));
  assert.ok(counted.length >= 2, `the bar counted the rows: ${JSON.stringify(texts)}`);
  assert.equal(await page.$(`${card} .job-progress`), null, 'the bar gives way to the report');
  assert.equal(clients(), ROWS);
});

test('"Отменить" in the card stops an import while it writes, and no row of it stays', async () => {
  await watchJobTexts();
  await page.setInputFiles(`${card} input[type="file"]`, { name: 'second.csv', mimeType: 'text/csv', buffer: csv('Второй') });
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.startsWith('Запись:'), `${card} .job-text`,
    { timeout: 60000, polling: 20 });
  await page.click(`${card} [data-act="job-cancel"]`);
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.includes('Отменено — данные не изменены'),
    `${card} [data-ref="report"]`, { timeout: 60000 });
  assert.ok((await jobTexts()).includes('Останавливаем…'));
  assert.equal(clients(), ROWS);
  assert.equal(query(join(appDir(app.home), 'tarvik.db'), "SELECT COUNT(*) AS n FROM clients WHERE full_name LIKE 'Второй%'")[0].n, 0);
});

test('an import left for another view shows in the bell, and stopped there it leaves the data as it was', async () => {
  await page.setInputFiles(`${card} input[type="file"]`, { name: 'third.csv', mimeType: 'text/csv', buffer: csv('Третий') });
  await page.locator(`${card} .job-progress`).waitFor();
  await page.click('#nav [data-view="dashboard"]');
  await page.waitForFunction(() => document.body.dataset.view === 'dashboard');
  await page.waitForFunction(() => Number(document.querySelector('#notif-count')?.textContent) >= 1, null, { timeout: 10000 });
  await page.click('#notif-btn');
  const line = page.locator('#notif-panel .notif-job');
  await line.waitFor();
  assert.match(await line.textContent(), /Импорт CSV/);
  await line.locator('[data-job-cancel]').click();
  await page.locator('#notif-panel .notif-job[data-state="cancelled"]').waitFor({ timeout: 60000 });
  assert.match(await page.locator('#notif-panel .notif-job').textContent(), /Отменено/);
  await page.locator('#notif-panel [data-job-dismiss]').click();
  assert.equal(await page.locator('#notif-panel .notif-job').count(), 0);
  assert.equal(clients(), ROWS);
});

test('a restore of a copy of the large database shows its stages in the confirmation and brings the copy back', async () => {
  await api('backupDb', true);
  const [shop] = await api('listShops');
  await api('createClient', {
    full_name: 'После копии', phone: '+79000000000', email: null, delivery_address: '', source: 'direct', note: '',
    company_id: null, shop_id: shop.id,
  });
  assert.equal(clients(), ROWS + 1);
  await page.click('[data-view="settings"]');
  await page.click('#settings-seg [data-tab="backups"]');
  await page.locator('#panel-backups #backup-table tbody tr').first().waitFor();
  await watchJobTexts();
  await page.locator('#panel-backups #backup-table tbody tr').first().locator('[data-restore]').click();
  await page.locator('.modal .modal-footer button', { hasText: 'Восстановить' }).click();
  await page.locator('#toast', { hasText: 'База восстановлена из копии' }).waitFor({ state: 'visible', timeout: 120000 });
  const texts = await jobTexts();
  assert.ok(texts.some((s) => /^(Проверка копии|Подготовка копии|Страховочная копия текущей базы|Замена базы): \d из 4$/.test(s)),
    `the restore's stages showed: ${JSON.stringify(texts)}`);
  assert.equal(clients(), ROWS);
  assert.deepEqual(problems, []);
});
