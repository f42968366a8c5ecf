// The custom fields view and the custom fields section of a record's form without a page:
// the proposed sort order, the search, the input the form sends, the rows, and the controls
// and values of the section.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  nextSortOrder, filterFields, fieldInput, optionLines, fieldColumns, typeBadge,
} from '../../frontend/js/views/customfields.js';
import { html } from '../../frontend/js/kit/html.js';
import {
  controlText, chosenOptions, valuesToSave, fieldControl,
} from '../../frontend/js/views/custom-fields-form.js';

const def = (over) => ({
  id: 1, entity_type: 'order', field_name: 'floor', field_label: 'Этаж', field_type: 'number', is_required: false,
  default_value: '', validation_regex: '', validation_error_message: '', options: [], placeholder: '', sort_order: 0,
  is_active: true, ...over,
});

test('the next sort order is the largest one plus one, inactive ones counting, a non-number as 0', () => {
  const cases = [
    ['3, 10 and an inactive 12', [def({ sort_order: 3 }), def({ sort_order: 10 }), def({ sort_order: 12, is_active: false })], 13],
    ['no definitions', [], 0],
    ['no list', null, 0],
    ['only negative ones', [def({ sort_order: -5 }), def({ sort_order: -3 })], -2],
    ['a text and a missing order count as 0', [def({ sort_order: '7' }), def({ sort_order: undefined })], 1],
  ];
  for (const [name, fields, next] of cases) assert.equal(nextSortOrder(fields), next, name);
});

test('the search looks in the label and the name joined by a space, trimmed and in any case', () => {
  const fields = [def({ id: 1 }), def({ id: 2, field_name: 'extra_phone', field_label: 'Второй телефон' })];
  const ids = (q) => filterFields(fields, q).map((f) => f.id);
  const cases = [['FLOOR', [1]], ['  этаж ', [1]], ['этаж fl', [1]], ['ТЕЛЕФОН', [2]], ['', [1, 2]], ['   ', [1, 2]],
    [null, [1, 2]], ['nothing', []]];
  for (const [q, shown] of cases) assert.deepEqual(ids(q), shown, String(q));
});

test('the form sends trimmed name and label, texts as typed, options only for list types, 0 for no sort order', () => {
  const typed = {
    field_label: '  Цвет ', field_name: ' color ', entity_type: 'product', field_type: 'select', is_required: true,
    options: 'red\n\n  blue  \r\n', default_value: ' red ', placeholder: null, validation_regex: null,
    validation_error_message: null, sort_order: null, is_active: false,
  };
  assert.deepEqual(fieldInput(typed), {
    entity_type: 'product', field_name: 'color', field_label: 'Цвет', field_type: 'select', is_required: true,
    default_value: ' red ', validation_regex: '', validation_error_message: '', options: ['red', 'blue'],
    placeholder: '', sort_order: 0, is_active: false,
  });
  assert.deepEqual(fieldInput({ ...typed, field_type: 'string' }).options, [], 'a type switched away from select');
  assert.deepEqual(fieldInput({ ...typed, field_type: 'multiselect' }).options, ['red', 'blue']);
  assert.equal(fieldInput({ ...typed, sort_order: 13 }).sort_order, 13);
  assert.equal(fieldInput({ ...typed, sort_order: '12abc' }).sort_order, 12);
  const bare = fieldInput({});
  assert.deepEqual([bare.entity_type, bare.field_type, bare.sort_order, bare.options], ['order', 'string', 0, []]);
});

test('an edited definition keeps its own entity type and type, whose selectors the form disables', () => {
  const stored = def({ id: 5, entity_type: 'lead', field_type: 'select', options: ['a'] });
  // Disabled selectors are not read, so their keys are missing from the values.
  const input = fieldInput({ field_name: 'floor', field_label: 'Этаж', options: 'a\nb', is_active: true }, stored);
  assert.deepEqual([input.entity_type, input.field_type, input.options], ['lead', 'select', ['a', 'b']]);
  assert.deepEqual(optionLines(' x \n\n y'), ['x', 'y']);
});

// The cells of one definition as the list view draws them.
const fieldRow = (f) => fieldColumns().map((c) => `<td>${html`${c.cell(f)}`}</td>`).join('');

test('a row shows the type badge, the required and active marks, and escapes every text', () => {
  const row = String(fieldRow(def({ field_label: '<b>Этаж</b>', is_required: true, is_active: false, sort_order: 900 })));
  assert.match(row, /&lt;b&gt;Этаж&lt;\/b&gt;/);
  assert.doesNotMatch(row, /<b>/);
  assert.match(row, /<span class="badge blue">Число<\/span>/);
  assert.match(row, /<td>да<\/td>/);
  assert.match(row, /<span class="badge red">выключено<\/span>/);
  assert.match(String(fieldRow(def())), /<td>—<\/td>[\s\S]*<span class="badge green">активно<\/span>/);
  const badges = [['date', 'purple', 'Дата'], ['boolean', 'amber', 'Флаг (да/нет)'], ['multiselect', 'green', 'Множественный выбор'],
    ['url', 'purple', 'Ссылка'], ['colour<x>', 'gray', 'colour&lt;x&gt;']];
  for (const [type, color, label] of badges) assert.equal(String(typeBadge(type)), `<span class="badge ${color}">${label}</span>`, type);
});

test('a control starts from the typed value that was read or from a stored text', () => {
  const cases = [
    ['boolean true', 'boolean', true, 'true'],
    ['boolean text True', 'boolean', 'True', 'true'],
    ['boolean 0', 'boolean', '0', 'false'],
    ['boolean text yes', 'boolean', 'yes', 'false'],
    ['number read as a number', 'number', 3, '3'],
    ['number not finite', 'number', null, ''],
    ['number kept as a text', 'number', '2,5', '2,5'],
    ['multiselect list', 'multiselect', ['a', 'b'], '["a","b"]'],
    ['multiselect JSON text', 'multiselect', '["a"]', '["a"]'],
    ['multiselect empty list', 'multiselect', [], ''],
    ['multiselect no JSON', 'multiselect', 'a, b', ''],
    ['string', 'string', ' text ', ' text '],
    ['missing', 'date', undefined, ''],
  ];
  for (const [name, type, value, shown] of cases) assert.equal(controlText(def({ field_type: type }), value), shown, name);
  assert.deepEqual(chosenOptions(['a', 1, 'b']), ['a', 'b']);
  assert.deepEqual(chosenOptions('{"a":1}'), []);
});

test('a new record sends every field, a stored one only the fields whose text changed', () => {
  const fields = [def({ field_name: 'floor' }), def({ field_name: 'has_lift', field_type: 'boolean' }), def({ field_name: 'note' })];
  const initial = { floor: '3', has_lift: 'false', note: '' };
  const current = { floor: '4', has_lift: 'false', note: '' };
  assert.deepEqual(valuesToSave(fields, current, initial, true), current);
  assert.deepEqual(valuesToSave(fields, current, initial, false), { floor: '4' });
  assert.deepEqual(valuesToSave(fields, initial, initial, false), {});
  // A field that drew no control is never sent.
  assert.deepEqual(valuesToSave(fields, { floor: '5' }, {}, true), { floor: '5' });
});

test('controls by type: label with the required mark, placeholder, and stored values outside the options kept', () => {
  const number = String(fieldControl(def({ is_required: true, placeholder: 'напр. 5' }), 2.5));
  assert.match(number, /<label for="cf-floor">Этаж <span class="req">\*<\/span><\/label>/);
  assert.match(number, /type="text" inputmode="decimal" dir="ltr" id="cf-floor" data-cf="floor" placeholder="напр. 5" required value="2,5"/);

  const select = String(fieldControl(def({ field_name: 'channel', field_type: 'select', options: ['сайт', 'звонок'] }), 'выставка'));
  assert.deepEqual([...select.matchAll(/<option value="([^"]*)"( selected)?>/g)].map((m) => [m[1], Boolean(m[2])]),
    [['', false], ['сайт', false], ['звонок', false], ['выставка', true]]);
  assert.doesNotMatch(select, / required/);

  const multi = String(fieldControl(def({ field_name: 'tags', field_type: 'multiselect', options: ['a', 'b'] }), ['b']));
  assert.deepEqual([...multi.matchAll(/value="([^"]*)"( checked)?/g)].map((m) => [m[1], Boolean(m[2])]), [['a', false], ['b', true]]);

  const flag = String(fieldControl(def({ field_name: 'vip', field_label: '', field_type: 'boolean' }), 'true'));
  assert.match(flag, /type="checkbox" id="cf-vip" data-cf="vip" checked><span>vip<\/span>/);
  assert.match(String(fieldControl(def({ field_type: 'text' }), 'a<b')), /<textarea rows="3" id="cf-floor" data-cf="floor">a&lt;b<\/textarea>/);
  assert.match(String(fieldControl(def({ field_type: 'date' }), '2024-02-29')), /type="date"[^>]* value="2024-02-29"/);
});
