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

// Every text the job's line showed, kept by the page from now on: read from the nodes as they
// were added, so a line replaced in the same moment is kept too. With `cancelAt`, the first
// line starting with it has its own "Отменить" clicked at once.
const watchJobTexts = (cancelAt = null) => page.evaluate((stop) => {
  window.__jobTexts = [];
  let clicked = false;
  const keep = (el) => {
    const text = el.textContent.trim();
    if (window.__jobTexts.at(-1) !== text) window.__jobTexts.push(text);
    if (stop && !clicked && text.startsWith(stop)) {
      const button = el.closest('.job-progress')?.querySelector('[data-act="job-cancel"]');
      if (button && !button.disabled) {
        clicked = true;
        button.click();
      }
    }
  };
  new MutationObserver((records) => {
    for (const r of records) {
      for (const node of r.addedNodes) {
        if (node.nodeType !== 1) continue;
        if (node.matches('.job-text')) keep(node);
        for (const el of node.querySelectorAll('.job-text')) keep(el);
      }
    }
  }).observe(document.body, { subtree: true, childList: true });
}, cancelAt);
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
  await watchJobTexts('Запись:');
  await page.setInputFiles(`${card} input[type="file"]`, { name: 'second.csv', mimeType: 'text/csv', buffer: csv('Второй') });
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.includes('Отменено — данные не изменены'),
    `${card} [data-ref="report"]`, { timeout: 60000 });
  const texts = await jobTexts();
  assert.ok(texts.some((s) => s.startsWith('Запись:')), JSON.stringify(texts));
  assert.ok(texts.includes('Останавливаем…'), JSON.stringify(texts));
  assert.equal(clients(), ROWS);
  assert.equal(query(join(appDir(app.home), 'tarvik.db'), "SELECT COUNT(*) AS n FROM clients WHERE full_name LIKE 'Второй%'")[0].n, 0);
});

test('an import left for another view shows in the bell, and stopped there it leaves the data as it was', async () => {
  // Three times the rows, so the way to the bell is well within the import.
  const lines = ['ФИО;Телефон;Точка'];
  for (let i = 0; i < 3 * ROWS; i += 1) lines.push(`Третий ${i};+7 8${String(i).padStart(9, '0')};Центр`);
  await page.setInputFiles(`${card} input[type="file"]`, { name: 'third.csv', mimeType: 'text/csv', buffer: Buffer.from(lines.join('\r\n'), 'utf8') });
  const shown = await page.evaluate(async () => {
    const wait = (f) => new Promise((res) => {
      const timer = setInterval(() => {
        const v = f();
        if (v) {
          clearInterval(timer);
          res(v);
        }
      }, 5);
    });
    await wait(() => document.querySelector('#view .import-card[data-entity="clients"] .job-progress'));
    (await import('/js/router.js')).navigate('dashboard');
    await wait(() => document.body.dataset.view === 'dashboard');
    document.querySelector('#notif-btn').click();
    const cancel = await wait(() => document.querySelector('#notif-panel .notif-job [data-job-cancel]'));
    const line = document.querySelector('#notif-panel .notif-job').textContent;
    const badge = document.querySelector('#notif-count').textContent;
    cancel.click();
    return { line, badge };
  });
  assert.match(shown.line, /Импорт CSV/);
  assert.equal(shown.badge, '1');
  await page.locator('#notif-panel .notif-job[data-state="cancelled"]').waitFor({ timeout: 60000 });
  assert.match(await page.locator('#notif-panel .notif-job').textContent(), /Отменено/);
  await page.locator('#notif-panel [data-job-dismiss]').click();
  assert.equal(await page.locator('#notif-panel .notif-job').count(), 0);
  assert.equal(clients(), ROWS);
  await page.keyboard.press('Escape');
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
