// Printing as a new user of the franchise profile meets it, against serve mode and the real
// chromium that prints the documents: a document from the order card, the offer after a new
// order, a group label sheet, the sales journal, the revenue report dialog and the "Печать PDF"
// settings tab. Every saved file reaches the page as a download, as serve mode hands it over.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { basename, join, resolve } from 'node:path';

import { startSignedIn, artifacts, appDir } from './harness.mjs';

const sources = resolve(new URL('.', import.meta.url).pathname, '../../resources/templates');

let app;
let chrome;
let page;
let problems;
const opened = [];
const ids = {};
const downloads = join(artifacts, 'printing-downloads');

const call = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);
const modal = () => page.locator('.modal').first();
const modalTitle = (text) => modal().locator('.modal-title', { hasText: text }).waitFor();
const expectToast = (text) => page.locator('#toast', { hasText: text }).waitFor({ state: 'visible', timeout: 60000 });
const ROWS = '#view .orders-view tbody tr';
const orderRow = (number) => page.locator(ROWS, { has: page.locator('td.mono', { hasText: number }) });
const pdfText = (path) => execFileSync('pdftotext', ['-layout', path, '-'], { encoding: 'utf8' });
const pdfPages = (path) => Number(/Pages:\s+(\d+)/.exec(execFileSync('pdfinfo', [path], { encoding: 'utf8' }))[1]);

// The browsers this program started to print that still run: their print folders carry the
// program's process id (other programs on the machine may be printing meanwhile).
function printingBrowsers() {
  const mark = `tarvik-korfa-pdf-${app.pid}-`;
  const found = [];
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (cmd.includes(mark)) found.push(`${pid}: ${cmd.replace(/\0/g, ' ').slice(0, 200)}`);
    } catch { /* gone meanwhile */ }
  }
  return found;
}

// The next file the page downloaded (serve mode hands every saved file over as a download),
// kept under the name the program gave it.
async function nextOpened(action) {
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), action()]);
  const path = join(downloads, download.suggestedFilename());
  await download.saveAs(path);
  opened.push(path);
  return path;
}

async function openOrders() {
  const old = await page.$('#view .orders-view');
  await page.click('#nav [data-view="orders"]');
  await page.waitForFunction((el) => document.body.dataset.view === 'orders' && (!el || !el.isConnected)
    && document.querySelector('#view .orders-view tbody tr, #view .orders-view .list-empty'), old);
}

before(async () => {
  ({ app, chrome, page, problems } = await startSignedIn({ locale: 'ru-RU', app: { profile: 'furniture_franchise/korfa' } }));
  // Where the program has no template of its own yet, a small one in the data folder serves.
  const own = {
    order_blank: '<h1>БЛАНК ЗАКАЗА {{order.number}}</h1>',
    label: '<p>{{client.name}} {{order.label}}</p>',
    label_sheet: '{{#each sheet.labels}}<p style="{{#if new_page}}break-before:page{{/if}}">{{order_label}} {{client_name}}</p>{{/each}}',
    driver_list: '{{#each rows}}<p>{{order}} {{address}}</p>{{/each}}',
  };
  for (const [name, body] of Object.entries(own)) {
    if (existsSync(join(sources, 'korfa', `${name}.html`))) continue;
    const dir = join(appDir(app.home), 'templates', 'korfa');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, `${name}.html`), `<html><head><meta charset="utf-8"></head><body>${body}</body></html>`);
  }
  mkdirSync(downloads, { recursive: true });
  ids.shop = (await call('createShop', { name: 'Центр', prefix: 'Ц', address: 'Тверская 1', phone: '+7 495 000-00-00' })).id;
  const client = (name, phone) => call('createClient', {
    full_name: name, phone, email: null, delivery_address: 'ул. Садовая, 5', source: 'direct', note: '', company_id: null, shop_id: ids.shop,
  });
  ids.anna = (await client('Иванова Анна', '+7 900 111-22-33')).id;
  ids.petr = (await client('Петров Пётр', '+7 900 444-55-66')).id;
  ids.sofa = (await call('createProduct', { article: 'D-1', name: 'Диван', base_price: 1000, unit: 'шт' })).id;
  const order = async (clientId, quantity) => {
    const o = await call('createOrder', { client_id: clientId, shop_id: ids.shop, status: 'new', prepayment: 100, delivery_cost: 500 });
    await call('setOrderItems', o.id, [{ product_id: ids.sofa, quantity, price: 1000 }]);
    return o;
  };
  ids.first = (await order(ids.anna, 3)).id;
  ids.second = (await order(ids.petr, 1)).id;
});

after(async () => {
  await chrome?.close();
  await app?.stop();
  assert.deepEqual(printingBrowsers(), []);
});

test('the order card prints its family\'s documents; the label goes to the label command', async () => {
  await openOrders();
  await orderRow('Ц/1').locator('[data-act="view"]').click();
  await modalTitle('Заказ Ц/1');
  const buttons = await modal().locator('[data-pdf-doc]').allTextContents();
  assert.deepEqual(buttons, ['Бланк заказа', 'Наряд на доставку', 'Возврат товара', 'Наклейка']);
  const blank = modal().locator('[data-pdf-doc="order_blank"]');
  const path = await nextOpened(() => blank.click());
  await expectToast('Документ «Бланк заказа» сохранён');
  assert.equal(basename(path), `order_${ids.first}_order_blank.pdf`);
  assert.equal(await blank.isEnabled(), true);
  assert.equal(pdfPages(path), 1);
  assert.match(pdfText(path), /БЛАНК ЗАКАЗА/);
  const label = await nextOpened(() => modal().locator('[data-pdf-doc="label"]').click());
  assert.equal(basename(label), `order_${ids.first}_label.pdf`);
  assert.match(pdfText(label), /Иванова Анна/);
  await modal().locator('button[data-act="close"]').click();
  assert.deepEqual(printingBrowsers(), []);
});

test('after a new order the offer lists the profile\'s forms and prints the ticked ones', async () => {
  await openOrders();
  await page.click('#view #addOrder');
  await modalTitle('Новый');
  await page.fill('.modal #clientSearch', 'петров');
  await page.selectOption('.modal #f-client_id', String(ids.petr));
  await page.click('.modal #wz-next');
  await page.click('.modal [data-act="add-custom"]');
  const row = page.locator('.modal #order-items tbody tr').last();
  await row.locator('.ie-cname').fill('Шкаф-купе');
  await row.locator('.ie-price').fill('2000');
  await page.click('.modal .wz-chip[data-step="2"]');
  await page.selectOption('.modal select[name="shop_id"]', String(ids.shop));
  await page.click('.modal .wz-chip[data-step="3"]');
  await page.click('.modal #wz-submit');
  await expectToast('Заказ создан');
  await modalTitle('Заказ создан. Распечатать?');
  assert.match(await modal().textContent(), /Заказ Ц\/3 создан\. Отметьте формы для печати\./);
  const boxes = modal().locator('.print-offer input[type="checkbox"]');
  const labels = await modal().locator('.print-offer label span').allTextContents();
  assert.deepEqual(labels, ['Бланк заказа', 'Наряд на доставку', 'Возврат товара', 'Наклейка']);
  assert.deepEqual(await boxes.evaluateAll((els) => els.map((b) => b.checked)), [true, true, false, false]);
  await boxes.nth(1).uncheck();
  const printed = opened.length;
  const offered = await nextOpened(() => modal().locator('[data-print]').click());
  await expectToast('Печатные формы готовы: 1');
  assert.equal(opened.length, printed + 1);
  assert.match(basename(offered), /^order_\d+_order_blank\.pdf$/);
  assert.equal(await page.locator('.modal').count(), 0);
});

test('a group print of the ticked orders makes one label sheet', async () => {
  await openOrders();
  await page.click('#view #groupPrintBar [data-print="label_l"]').catch(() => {});
  await orderRow('Ц/1').locator('input[data-select]').check();
  await orderRow('Ц/2').locator('input[data-select]').check();
  assert.equal(await page.textContent('#view #selCount'), 'Выбрано: 2');
  const path = await nextOpened(() => page.click('#view #groupPrintBar [data-print="label_l"]'));
  await expectToast('Наклейки A4 (L): сохранено (2)');
  assert.match(basename(path), /^labels_sheet_2_.*\.pdf$/);
  // Three seats of the first order and one of the second: two labels a page, two pages.
  assert.equal(pdfPages(path), 2);
  const shown = pdfText(path);
  assert.match(shown, /Ц\/1/);
  assert.match(shown, /Петров Пётр/);
  const drivers = await nextOpened(() => page.click('#view #groupPrintBar [data-print="driver"]'));
  assert.match(basename(drivers), /^driver_list_2_/);
  assert.match(pdfText(drivers), /ул\. Садовая, 5/);
  await page.click('#view #clearSelection');
});

test('the sales journal is saved as a workbook and opened', async () => {
  await openOrders();
  const path = await nextOpened(() => page.click('#view #exportJournalXlsx'));
  await expectToast('Журнал продаж сохранён:');
  assert.match(basename(path), /^tarvik_journal_.*\.xlsx$/);
  const sheets = execFileSync('/usr/bin/python3', ['-c',
    'import sys, openpyxl; wb = openpyxl.load_workbook(sys.argv[1]); print("|".join(ws.sheet_state for ws in wb.worksheets), wb.worksheets[1]["E2"].value)',
    path], { encoding: 'utf8' }).trim();
  assert.equal(sheets, 'hidden|visible Ц/1');
});

test('the revenue dialog draws the report for the whole period', async () => {
  // A profile that offers the report; the franchise one does not.
  await page.evaluate(async () => (await import('/js/profile-state.js')).setCurrentProfile({ id: 'retail/shop', documents: { revenue_report: true } }));
  await openOrders();
  await page.click('#view #exportRevenue');
  await modalTitle('Отчёт по выручке (PDF)');
  const path = await nextOpened(() => page.click('.modal #revenue-pdf-form [type="submit"]'));
  await expectToast('Отчёт сохранён');
  assert.equal(basename(path), 'revenue_report.pdf');
  assert.ok(existsSync(path));
  assert.equal(readFileSync(path).subarray(0, 5).toString(), '%PDF-');
  await page.evaluate(async () => (await import('/js/profile-state.js')).setCurrentProfile(null));
});

test('the "Печать PDF" tab shows the browser, refuses a wrong path, resets and saves a choice', async () => {
  await page.click('#nav [data-view="settings"]');
  await page.click('#settings-seg [data-tab="print"]');
  const state = page.locator('#panel-print .print-state');
  await state.waitFor();
  assert.match(await state.textContent(), /^Движок найден: .*chromium.* — найден автоматически\.$/);
  const found = await page.inputValue('#pdf-browser-path');

  await page.fill('#pdf-browser-path', '   ');
  await page.click('#panel-print [data-print-act="save"]');
  await expectToast('Укажите путь к файлу браузера');
  await page.fill('#pdf-browser-path', '/etc/hostname');
  await page.click('#panel-print [data-print-act="save"]');
  await expectToast('Это не браузер Chromium, Chrome или Edge: /etc/hostname');

  await page.click('#panel-print [data-print-act="reset"]');
  await expectToast('Выбор сброшен — включён автопоиск');
  await page.locator('#panel-print .print-state', { hasText: 'найден автоматически' }).waitFor();

  await page.fill('#pdf-browser-path', `  ${found}  `);
  await page.click('#panel-print [data-print-act="save"]');
  await expectToast('Путь к браузеру сохранён');
  await page.locator('#panel-print .print-state', { hasText: 'задан вручную' }).waitFor();
  assert.equal(await page.inputValue('#pdf-browser-path'), found);
  await page.screenshot({ path: `${artifacts}/printing-settings.png`, animations: 'disabled' });
  assert.deepEqual(problems, []);
});
