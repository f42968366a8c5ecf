// The sales-journal wizard of the import view as a new user meets it, in serve mode on a fresh
// data folder: a workbook written by openpyxl chosen with the first preset, read into the
// preview with its recognised columns, refused without a trade point, dry-run (nothing
// written), then imported with its row errors listed and downloadable; a second workbook
// whose date column is not recognised is refused by the interface until it is mapped by hand.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startSignedIn } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const card = '#view .import-journal';
let app;
let chrome;
let page;
let problems;
let dir;

const call = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);
const squeeze = (s) => s.replace(/[ \t\r\n]+/g, ' ').trim();
const toast = async (text) => page.waitForFunction((t) => document.querySelector('#toast.show')?.textContent === t, text);

async function workbook(name, rows) {
  const spec = join(dir, `${name}.json`);
  await writeFile(spec, JSON.stringify({ sheets: [{ name: 'Продажи', rows }, { name: 'Справка', rows: [['—']] }] }));
  const out = join(dir, name);
  execFileSync('/usr/bin/python3', [resolve(here, '../exchange/make_workbook.py'), 'xlsx', out, spec]);
  return readFile(out);
}

before(async () => {
  dir = await mkdtemp(join(tmpdir(), 'tarvik-journal-'));
  ({ app, chrome, page, problems } = await startSignedIn({ locale: 'ru-RU' }));
  await call('createShop', { name: 'Центр', prefix: 'Ц' });
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.view === 'dashboard', null, { timeout: 20000 });
  await page.click('#nav [data-view="import"]');
  await page.waitForSelector(card);
});

after(async () => {
  await chrome?.close();
  await app?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const SALES = [
  ['Журнал продаж за март'],
  [],
  ['Дата', 'Чек', 'Покупатель', 'Телефон', 'Товар', 'Кол-во', 'Цена', 'Статус'],
  [{ date: '2024-03-05' }, 'Ч-15', 'Иванов Иван', 89001234567, 'Стул', 2, 500, 'Оплачено'],
  [{ date: '2024-03-05' }, 'Ч-15', 'Иванов Иван', 89001234567, 'Табурет', 1, 300, null],
  [{ date: '2024-03-06' }, 'Ч-16', 'Петрова', '+7 911 000-00-00', 'Стол', 1, 1000, 'Не оплачен'],
  [null, null, null, null, 'Итого:', null, null, null],
  [{ date: '2024-03-07' }, 'Ч-17', 'Сидоров', null, 'Шкаф', 1, 10, null],
];

test('a journal is read, dry-run, then imported, as a new user would', async () => {
  assert.equal(squeeze(await page.textContent(`${card} .section-title`)), 'Импорт журнала продаж (.xlsx)');
  const presets = await page.$$eval(`${card} [data-ref="preset"] option`, (els) => els.map((el) => el.textContent.trim()));
  assert.deepEqual(presets, ['Кирвала', 'Тормика 2', 'Ферлона', 'Произвольный журнал (маппинг вручную)']);
  assert.equal(await page.textContent(`${card} [data-ref="shopHint"]`), 'Точка: «Мебельный центр «Кирвала»» — группировка по умолчанию');
  assert.ok(await page.isDisabled(`${card} [data-act="read"]`));

  const bytes = await workbook('журнал.xlsx', SALES);
  await page.setInputFiles(`${card} input[type="file"]`, { name: 'журнал.xlsx', mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', buffer: bytes });
  const size = new Intl.NumberFormat('ru-RU').format(bytes.length);
  assert.equal(await page.textContent(`${card} [data-ref="fileInfo"]`), `Файл: журнал.xlsx (${size} байт) — нажмите «Прочитать журнал»`);
  await page.click(`${card} [data-act="read"]`);
  await page.waitForSelector(`${card} [data-ref="step2"]:not([hidden]) .journal-mapping`);
  assert.equal(await page.textContent(`${card} [data-ref="fileInfo"]`), 'журнал.xlsx — прочитан, шаг 2 из 3');
  assert.ok(!(await page.isHidden(`${card} [data-ref="sheetRow"]`)), 'two sheets: the sheet row shows');
  const line = squeeze(await page.textContent(`${card} [data-ref="step2"] p.hint`));
  assert.equal(line, 'Лист: Продажи · колонок: 8 · строк после заголовка: 5');
  // Recognised columns are framed green and offer no "not set" choice; the phone's samples show.
  const phone = `${card} select[data-field="client_phone"]`;
  assert.equal(await page.$eval(phone, (el) => el.value), '3');
  assert.match(await page.$eval(phone, (el) => el.getAttribute('style')), /#2e7d32/);
  assert.ok(!(await page.$$eval(`${phone} option`, (els) => els.map((e) => e.textContent))).includes('— не задано —'));
  assert.equal(await page.$eval(`${card} select[data-field="article"]`, (el) => el.value), '');
  assert.equal(squeeze(await page.textContent(`${card} [data-ref="warning"]`)), '');

  await page.click(`${card} [data-act="dry"]`);
  await toast('Выберите торговую точку');
  await page.selectOption(`${card} [data-ref="shop"]`, { label: 'Центр' });
  await page.click(`${card} [data-act="dry"]`);
  await page.waitForSelector(`${card} [data-ref="step3"]:not([hidden]) .journal-report`);
  await toast('Сухой прогон: есть ошибки строк — см. отчёт');
  assert.equal(squeeze(await page.textContent(`${card} [data-ref="step3"] .section-title`)), 'Результат сухого прогона');
  const meta = squeeze(await page.textContent(`${card} [data-ref="step3"] p.muted`));
  assert.equal(meta, 'Журнал: Кирвала · Лист: Продажи · Точка: Центр · Группировка: По № документа (один чек — один заказ)');
  assert.equal((await call('listOrders')).length, 0, 'a dry run writes nothing');
  // From the dry run's report the user goes back to the mapping, which is kept as it was.
  await page.click(`${card} [data-ref="step3"] [data-act="back"]`);
  await page.waitForSelector(`${card} [data-ref="step2"]:not([hidden]) .journal-mapping`);
  assert.equal(await page.$eval(`${card} [data-ref="shop"]`, (el) => el.selectedOptions[0].textContent), 'Центр');
  assert.ok(await page.isHidden(`${card} [data-ref="stepLabel"]`), 'the first step\'s label is not shown beside the second');
  await page.click(`${card} [data-ref="step2"] [data-act="dry"]`);
  await page.waitForSelector(`${card} [data-ref="step3"]:not([hidden]) [data-act="run"]`);

  await page.click(`${card} [data-act="again"]`);
  assert.ok(await page.isDisabled(`${card} [data-act="read"]`));
  await page.setInputFiles(`${card} input[type="file"]`, { name: 'журнал.xlsx', mimeType: 'application/octet-stream', buffer: bytes });
  await page.click(`${card} [data-act="read"]`);
  await page.waitForSelector(`${card} [data-ref="step2"]:not([hidden]) .journal-mapping`);
  await page.selectOption(`${card} [data-ref="shop"]`, { label: 'Центр' });
  await page.click(`${card} [data-act="run"]`);
  await page.waitForSelector(`${card} [data-ref="step3"]:not([hidden]) .journal-errors`);
  await toast('Импорт завершён с ошибками строк');
  const counters = await page.$$eval(`${card} .journal-report tr`, (rows) => rows.map((tr) => [...tr.cells].map((c) => c.textContent.trim())));
  assert.deepEqual(counters.slice(0, 4), [['Строк в журнале', '4'], ['Импортировано строк', '3'], ['Заказов создано', '2'], ['Позиций заказов', '3']]);
  const errors = await page.$$eval(`${card} .journal-errors tbody tr`, (rows) => rows.map((tr) => [...tr.cells].map((c) => c.textContent.trim())));
  assert.deepEqual(errors, [['8', 'Нет телефона клиента (обязательное поле)']]);
  const orders = await call('listOrders');
  assert.deepEqual(orders.map((o) => o.order_number).sort(), ['Ч-15', 'Ч-16']);
  // The paid sale is revenue, and the dashboard's breakdown holds every imported order.
  const paid = orders.find((o) => o.order_number === 'Ч-15');
  const summary = await call('dashboardSummaryReport');
  assert.equal(summary.total_orders, 2);
  assert.deepEqual(summary.orders_by_status, { paid: 1, pending: 1 });
  assert.ok(paid.total_amount > 0);
  assert.equal(summary.total_revenue, paid.total_amount);

  const [download] = await Promise.all([page.waitForEvent('download'), page.click(`${card} [data-act="errorsCsv"]`)]);
  assert.equal(download.suggestedFilename(), 'xlsx_import_errors_Продажи.csv');
  const csv = await readFile(await download.path());
  assert.equal(csv.subarray(0, 3).toString('hex'), 'efbbbf');
  assert.equal(csv.subarray(3).toString('utf8'), '"Строка";"Ошибка"\r\n"8";"Нет телефона клиента (обязательное поле)"\r\n');
});

test('a date column the wizard does not recognise must be mapped before a real import', async () => {
  if (await page.isVisible(`${card} [data-act="again"]`)) await page.click(`${card} [data-act="again"]`);
  const bytes = await workbook('без даты.xlsx', [['Когда', 'Телефон', 'Артикул'], ['05.03.2024', '+7 900', 'A-1']]);
  await page.setInputFiles(`${card} input[type="file"]`, { name: 'без даты.xlsx', mimeType: 'application/octet-stream', buffer: bytes });
  await page.click(`${card} [data-act="read"]`);
  await page.waitForSelector(`${card} [data-ref="step2"]:not([hidden]) .journal-mapping`);
  await page.selectOption(`${card} [data-ref="shop"]`, { label: 'Центр' });
  const warning = squeeze(await page.textContent(`${card} [data-ref="warning"]`));
  assert.equal(warning, 'Для импорта обязательны: Дата. Сухой прогон можно запустить и без них — строки с пропусками попадут в ошибки.');
  await page.click(`${card} [data-act="run"]`);
  await toast('Не заполнен маппинг обязательных полей: Дата');
  await page.selectOption(`${card} select[data-field="date"]`, '0');
  assert.match(await page.$eval(`${card} select[data-field="date"]`, (el) => el.getAttribute('style')), /#b58900/);
  assert.equal(squeeze(await page.textContent(`${card} [data-ref="warning"]`)), '');
  await page.click(`${card} [data-act="run"]`);
  await toast('Импорт журнала выполнен');
  assert.equal((await call('listOrders')).filter((o) => o.order_number?.startsWith('Ц/')).length, 1);
  assert.deepEqual(problems, []);
});
