// The import view as a new user meets it, in serve mode on a fresh data folder: the CSV cards
// with their trade point choice, a template downloaded, filled in and imported (one bad row
// reported by its number), files saved by Russian, German and French spreadsheets
// (Windows-1251, Windows-1252, UTF-16) with their encoding named, a doubtful one refused, an export,
// and the legacy card refusing a blank path without calling the back end.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { startSignedIn } from './harness.mjs';

let app;
let chrome;
let page;
let problems;
const sent = [];

const call = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);
const card = (entity) => `#view .import-card[data-entity="${entity}"]`;
const squeeze = (s) => s.replace(/[ \t\r\n]+/g, ' ').trim();

// Cyrillic as Windows-1251 writes it; other characters are ASCII here.
function cp1251(textValue) {
  return Buffer.from([...textValue].map((ch) => {
    const c = ch.codePointAt(0);
    if (c >= 0x410 && c <= 0x44f) return c - 0x410 + 0xc0;
    if (c === 0x401) return 0xa8;
    if (c === 0x451) return 0xb8;
    assert.ok(c < 0x80, ch);
    return c;
  }));
}

before(async () => {
  ({ app, chrome, page, problems } = await startSignedIn({ locale: 'ru-RU' }));
  page.on('request', (request) => {
    if (request.url().endsWith('/ipc')) sent.push(request.postDataJSON());
  });
  await call('createShop', { name: 'Центр', prefix: 'Ц' });
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.view === 'dashboard', null, { timeout: 20000 });
  await page.click('#nav [data-view="import"]');
  await page.waitForSelector(card('leads'));
});

after(async () => {
  await chrome?.close();
  await app?.stop();
});

async function importFile(entity, name, buffer) {
  const report = `${card(entity)} [data-ref="report"]`;
  await page.setInputFiles(`${card(entity)} input[type="file"]`, { name, mimeType: 'text/csv', buffer });
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.includes('Строк в файле'), report);
  return squeeze(await page.textContent(report));
}

test('the cards offer the trade points where rows have one', async () => {
  const titles = await page.$$eval('#view .import-card .section-title', (els) => els.map((el) => el.textContent.trim()));
  assert.deepEqual(titles, ['Клиенты', 'Товары', 'Лиды', 'Импорт из legacy-базы']);
  const options = await page.$$eval(`${card('clients')} select option`, (els) => els.map((el) => el.textContent.trim()));
  assert.deepEqual(options, ['Все точки', 'Центр']);
  assert.equal(await page.$(`${card('products')} select`), null);
  assert.ok(await page.$('#import-journal-card'));
});

test('a downloaded template, filled in, imports; the bad row is named', async () => {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click(`${card('clients')} [data-act="template"]`)]);
  assert.equal(download.suggestedFilename(), 'tarvik_clients_template.csv');
  const template = await readFile(await download.path());
  assert.equal(template.subarray(0, 3).toString('hex'), 'efbbbf');
  const textValue = template.toString('utf8');
  assert.ok(textValue.includes('ФИО;Телефон;Email;Адрес доставки;Источник;Примечание;Точка\r\n'), textValue);

  const filled = `${textValue}Смирнова Ольга;+7 900 555-66-77;olga@example.com;;;"Звонить после 18:00; лучше в будни";Центр\r\nБез телефона;;;;;;\r\n`;
  await page.selectOption(`${card('clients')} select`, { label: 'Центр' });
  const result = await importFile('clients', 'клиенты.csv', Buffer.from(filled, 'utf8'));
  assert.ok(result.includes('Импорт завершён, часть строк пропущена.'), result);
  assert.ok(result.includes('Строк в файле: 3 · Импортировано: 2 · Ошибок: 1'), result);
  assert.ok(result.includes('Кодировка файла: UTF-8'), result);
  const errors = await page.$$eval(`${card('clients')} .import-errors tbody tr`, (rows) => rows.map((tr) => [...tr.cells].map((c) => c.textContent.trim())));
  assert.deepEqual(errors, [['4', 'Не заполнено поле «Телефон»']]);
  const clients = await call('listClients', null);
  const olga = clients.find((c) => c.full_name === 'Смирнова Ольга');
  assert.equal(olga?.note, 'Звонить после 18:00; лучше в будни');
  assert.ok(clients.some((c) => c.full_name === 'Иванов Иван'));
  const importCall = sent.find((m) => m.cmd === 'import_csv' || m.name === 'import_csv' || JSON.stringify(m).includes('import_csv'));
  assert.ok(importCall, 'the import went to the back end');
});

test('a file saved in Windows-1251 reads as such', async () => {
  const result = await importFile('products', 'товары.csv', cp1251('Артикул;Название;Цена\r\nA-1;Стул;1 500,50\r\n'));
  assert.ok(result.includes('Импорт завершён без ошибок.'), result);
  assert.ok(result.includes('Кодировка файла: Windows-1251'), result);
  const products = await call('listProducts');
  const chair = products.find((p) => p.article === 'A-1');
  assert.equal(chair?.name, 'Стул');
  assert.equal(chair?.base_price, 1500.5);
});

test('a German and a French file in Windows-1252 and a UTF-16 file read right, and each says how', async () => {
  // Latin-1 bytes are what Windows-1252 writes for these letters.
  const western = Buffer.from('Name;Phone;Address\r\nGrete Jäger;+49 1;Schloßstraße 5\r\nHélène Dubois;+33 2;Château\r\n', 'latin1');
  const result = await importFile('clients', 'kunden.csv', western);
  assert.ok(result.includes('Импорт завершён без ошибок.'), result);
  assert.ok(result.includes('Кодировка файла: Windows-1252'), result);
  const unicode = Buffer.from('\ufeffФИО\tТелефон\r\nЁлкина Щука\t+7 3\r\n', 'utf16le');
  const wide = await importFile('clients', 'unicode.txt', unicode);
  assert.ok(wide.includes('Строк в файле: 1 · Импортировано: 1 · Ошибок: 0'), wide);
  assert.ok(wide.includes('Кодировка файла: UTF-16LE'), wide);
  const clients = await call('listClients', null);
  const byPhone = (p) => clients.find((c) => c.phone === p);
  assert.equal(byPhone('+49 1')?.full_name, 'Grete Jäger');
  assert.equal(byPhone('+49 1')?.delivery_address, 'Schloßstraße 5');
  assert.equal(byPhone('+33 2')?.full_name, 'Hélène Dubois');
  assert.equal(byPhone('+7 3')?.full_name, 'Ёлкина Щука');
});

test('a file whose encoding is doubtful is refused, naming it, and nothing is stored', async () => {
  // "ФИО;Телефон / Петр Сидоров" in KOI8-R, which reads as neither code page.
  const koi8 = Buffer.from([0xe6, 0xe9, 0xef, 0x3b, 0xf4, 0xc5, 0xcc, 0xc5, 0xc6, 0xcf, 0xce, 0x0d, 0x0a, 0xf0, 0xc5, 0xd4, 0xd2,
    0x20, 0xf3, 0xc9, 0xc4, 0xcf, 0xd2, 0xcf, 0xd7, 0x3b, 0x39, 0x0d, 0x0a]);
  const before = (await call('listClients', null)).length;
  const report = `${card('clients')} [data-ref="report"]`;
  await page.setInputFiles(`${card('clients')} input[type="file"]`, { name: 'koi8.csv', mimeType: 'text/csv', buffer: koi8 });
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.includes('кодировку файла'), report);
  const shown = squeeze(await page.textContent(report));
  assert.ok(shown.includes('не удалось надёжно определить кодировку файла (похоже на Windows-1251)'), shown);
  assert.equal((await call('listClients', null)).length, before);
});

test('an export saves its file and says where', async () => {
  const direct = await call('exportCsv', 'clients', null).catch((e) => JSON.stringify(e));
  assert.match(String(direct), /tarvik_clients_.*\.csv$/);
  await page.click(`${card('clients')} [data-act="export"]`);
  await page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((el) => el.textContent.includes('CSV сохранён:')));
  assert.equal(await page.$eval(`${card('clients')} [data-act="export"]`, (el) => el.disabled), false);
});

test('the legacy card refuses a blank path itself', async () => {
  const before = sent.length;
  await page.fill('#view .import-legacy [data-ref="path"]', '   ');
  await page.click('#view .import-legacy [data-act="legacy"]');
  await page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((el) => el.textContent.includes('Укажите путь к файлу db.sqlite3')));
  assert.equal(sent.slice(before).some((m) => JSON.stringify(m).includes('import_legacy_db')), false);
  assert.deepEqual(problems, []);
});
