// The journal wizard's rules without a page: missing mappings, column choices and frames, the
// report's names, the error file and the import's configuration.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  buildConfig, columnOptionText, errorsCsv, errorsFileName, frameKind, journalName, missingMappings, samplesLine,
  selectedColumn, shopName,
} from '../../frontend/js/views/import-journal-model.js';

const t = (key, fallback, params) => String(fallback).replace(/\{(\w+)\}/g, (m, k) => (params && k in params ? params[k] : m));

test('missing mappings: the product pair first, then phone and date', () => {
  assert.deepEqual(missingMappings(t, {}), ['артикул или название товара', 'Телефон клиента', 'Дата']);
  assert.deepEqual(missingMappings(t, { article: 0, client_phone: 1, date: 2 }), []);
  assert.deepEqual(missingMappings(t, { product_name: 0, client_phone: 0 }), ['Дата']);
});

test('column choices: manual before recognised, frames by which one shows', () => {
  assert.equal(selectedColumn('3', 1), 3);
  assert.equal(selectedColumn(undefined, 1), 1);
  assert.equal(selectedColumn(undefined, null), null);
  assert.equal(frameKind(1, 1), 'auto');
  assert.equal(frameKind(2, 1), 'manual');
  assert.equal(frameKind('', 1), '');
  assert.equal(columnOptionText(t, 0, '  '), 'Кол. 1: — без заголовка —');
  assert.equal(columnOptionText(t, 1, 'x'.repeat(43)), `Кол. 2: ${'x'.repeat(39)}…`);
  assert.equal(columnOptionText(t, 1, 'x'.repeat(42)), `Кол. 2: ${'x'.repeat(42)}`);
  assert.equal(samplesLine(['a', 'b', 'c', 'd']), 'a · b · c');
});

test('report names, the error file and the configuration', () => {
  const presets = [{ slug: 'kirvala', title: 'Кирвала' }];
  assert.equal(journalName(t, { journal: 'kirvala' }, presets), 'Кирвала');
  assert.equal(journalName(t, { journal: 'other' }, presets), 'произвольный («other»)');
  assert.equal(journalName(t, { journal: '' }, presets), 'произвольный');
  assert.equal(shopName({ shop_id: 2 }, [{ id: 2, name: 'Центр' }]), 'Центр');
  assert.equal(shopName({ shop_id: 9 }, []), '#9');
  assert.equal(shopName({ shop_id: 0 }, []), '—');
  assert.equal(errorsCsv(t, [{ row: 5, message: 'не число: «"x"»' }]), '"Строка";"Ошибка"\r\n"5";"не число: «""x""»"\r\n');
  assert.equal(errorsFileName(''), 'xlsx_import_errors_journal.csv');
  const cfg = buildConfig({ bytes: [1], presetSlug: '', sheet: 'S', shopId: 2, mapping: { qty: '4' }, grouping: '', dryRun: true });
  assert.deepEqual(Object.keys(cfg), ['bytes', 'preset_slug', 'sheet', 'shop_id', 'mapping', 'grouping', 'dry_run']);
  assert.equal(cfg.mapping.qty, 4);
  assert.equal(cfg.mapping.date, null);
  assert.equal(cfg.grouping, 'ByDoc');
});
