import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  CSV_CARDS, decodeCsvBytes, importSummary, legacySummary, shopArg, templateBlobParts, templateFileName,
} from '../../frontend/js/views/import-model.js';

test('a chosen file reads as strict UTF-8, else as Windows-1251, its mark dropped', () => {
  const utf8 = new TextEncoder().encode('\ufeffФИО;Телефон\r\nИван;1\r\n');
  assert.deepEqual(decodeCsvBytes(utf8), { text: 'ФИО;Телефон\r\nИван;1\r\n', encoding: 'UTF-8' });
  // "ФИО;Тел" as a Russian Windows spreadsheet saves it.
  const cp1251 = new Uint8Array([0xd4, 0xc8, 0xce, 0x3b, 0xd2, 0xe5, 0xeb, 0x0d, 0x0a]);
  assert.deepEqual(decodeCsvBytes(cp1251), { text: 'ФИО;Тел\r\n', encoding: 'Windows-1251' });
  // One stray byte in otherwise UTF-8 text is not UTF-8.
  const broken = new Uint8Array([...new TextEncoder().encode('Имя'), 0xff]);
  assert.equal(decodeCsvBytes(broken).encoding, 'Windows-1251');
  assert.deepEqual(decodeCsvBytes(new Uint8Array()), { text: '', encoding: 'UTF-8' });
});

test('the cards, the shop argument and the template file', () => {
  assert.deepEqual(CSV_CARDS.map((c) => [c.entity, c.shops]), [['clients', true], ['products', false], ['leads', true]]);
  const [clients, products] = CSV_CARDS;
  assert.equal(shopArg(clients, ''), null);
  assert.equal(shopArg(clients, '7'), 7);
  assert.equal(shopArg(products, '7'), null);
  assert.equal(shopArg(clients, undefined), null);
  assert.equal(templateFileName('leads'), 'tarvik_leads_template.csv');
  assert.deepEqual(templateBlobParts('A;B\r\n'), ['\ufeff', 'A;B\r\n']);
});

test('the figures of the replies', () => {
  assert.deepEqual(importSummary({ total: 3, imported: 2, errors: [{ row: 4, message: 'не число: «x»' }] }), {
    total: 3, imported: 2, errors: [{ row: 4, message: 'не число: «x»' }], clean: false,
  });
  assert.deepEqual(importSummary(null), { total: 0, imported: 0, errors: [], clean: true });
  assert.deepEqual(legacySummary({ source_path: '/a', tables: [{ table: 'shops', rows: 2 }], total_rows: 2 }), {
    source: '/a', rows: [{ table: 'shops', rows: 2 }], total: 2,
  });
});
