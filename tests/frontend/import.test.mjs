import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  CSV_CARDS, bytesToBase64, importSummary, legacySummary, shopArg, templateBlobParts, templateFileName,
} from '../../frontend/js/views/import-model.js';

test('a chosen file goes to the back end as its bytes in Base64', () => {
  const bytes = new Uint8Array([0xff, 0xfe, 0x24, 0x04, 0x00, 0xe4, 0x0d, 0x0a]);
  assert.deepEqual([...Buffer.from(bytesToBase64(bytes), 'base64')], [...bytes]);
  // Longer than one step of the conversion.
  const large = new Uint8Array(100000).map((_, i) => (i * 7) % 256);
  assert.deepEqual(Buffer.from(bytesToBase64(large), 'base64'), Buffer.from(large));
  assert.equal(bytesToBase64(new Uint8Array()), '');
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
  const coded = { row: 5, message: 'не заполнен «Телефон»', code: 'import.cell_empty', params: { column: 'phone' } };
  assert.deepEqual(importSummary({ total: 3, imported: 1, errors: [{ row: 4, message: 'не число: «x»' }, coded], encoding: 'Windows-1252' }), {
    total: 3, imported: 1, errors: [{ row: 4, message: 'не число: «x»', code: null, params: {} }, coded], clean: false, encoding: 'Windows-1252',
  });
  assert.deepEqual(importSummary(null), { total: 0, imported: 0, errors: [], clean: true, encoding: '' });
  assert.deepEqual(legacySummary({ source_path: '/a', tables: [{ table: 'shops', rows: 2 }], total_rows: 2 }), {
    source: '/a', rows: [{ table: 'shops', rows: 2 }], total: 2,
  });
});
