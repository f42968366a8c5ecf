// The deals board without a page: its columns, sums and counts, the lead count's word, the
// stage colour that never lets anything but #rrggbb through, the stage order and form input.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  BOARD_COLUMNS, shopLeads, columnLeads, columnSum, leadCountText, stageColor, isHexColor, sortStages, stageShopName,
  stageInput, cardSourceLabel,
} from '../../frontend/js/views/deals-model.js';

const LEADS = [
  { id: 1, status: 'new', shop_id: 1, budget: 100 },
  { id: 2, status: 'new', shop_id: 2, budget: 'abc' },
  { id: 3, status: 'archived', shop_id: 1, budget: 5 },
  { id: 4, status: 'deal', shop_id: 1, budget: null },
];

test('seven columns in a fixed order; a lead of another status stands in none but is counted', () => {
  assert.deepEqual(BOARD_COLUMNS.map((c) => c.status), ['new', 'contacted', 'qualified', 'negotiation', 'deal', 'lost', 'junk']);
  const all = shopLeads(LEADS, '');
  const placed = BOARD_COLUMNS.flatMap((c) => columnLeads(all, c.status));
  assert.deepEqual([all.length, placed.length], [4, 3]);
  const one = shopLeads(LEADS, '1');
  assert.deepEqual(columnLeads(one, 'new').map((l) => l.id), [1]);
  assert.equal(leadCountText(one.length), '3 лида');
});

test('a column sums only numeric budgets', () => {
  assert.equal(columnSum(columnLeads(LEADS, 'new')), 100);
  assert.equal(columnSum(columnLeads(LEADS, 'deal')), 0);
  assert.equal(columnSum([{ budget: '12.5' }, { budget: '' }, { budget: undefined }]), 12.5);
});

test('the lead count word follows the Russian plural', () => {
  const cases = [[0, 'лидов'], [1, 'лид'], [4, 'лида'], [11, 'лидов'], [12, 'лидов'], [21, 'лид'], [101, 'лид'], [104, 'лида'], [112, 'лидов'], [114, 'лидов']];
  for (const [n, word] of cases) assert.equal(leadCountText(n), `${n} ${word}`);
});

test('a stage colour is its own #rrggbb, else the fallback; no other text ever passes', () => {
  const cases = [
    [' #1a2B3c ', '#1a2B3c'], ['#000000', 'F'], ['', 'F'], [null, 'F'], ['#fff', 'F'], ['red', 'F'],
    ['#123456;background:url(x)', 'F'], ['"><img src=x>', 'F'], ['#12345g', 'F'],
  ];
  for (const [color, want] of cases) assert.equal(stageColor({ color }, 'F'), want, String(color));
  assert.equal(isHexColor('#abcdef'), true);
  assert.equal(isHexColor('#abcdef0'), false);
});

test('stages by order (missing as 0), then by name; their trade point or "Все точки"', () => {
  const stages = [{ id: 1, name: 'Б', sort_order: 2 }, { id: 2, name: 'В', sort_order: null }, { id: 3, name: 'А', sort_order: 2 }, { id: 4, name: 'Г', sort_order: 0 }];
  assert.deepEqual(sortStages(stages).map((s) => s.id), [2, 4, 3, 1]);
  const shops = new Map([['5', { id: 5, name: 'Центр' }]]);
  assert.deepEqual([stageShopName({ shop_id: 5 }, shops), stageShopName({ shop_id: 9 }, shops), stageShopName({ shop_id: null }, shops)],
    ['Центр', 'Все точки', 'Все точки']);
});

test('the stage form input trims the name, refuses a blank one and fills the defaults', () => {
  assert.throws(() => stageInput({ name: '   ' }), { message: 'Укажите название стадии' });
  assert.deepEqual(stageInput({ name: ' Контакт ', sort_order: null, probability: 40, color: '', shop_id: null }),
    { name: 'Контакт', sort_order: 0, probability: 40, color: '#000000', shop_id: null });
  assert.deepEqual(stageInput({ name: 'А', sort_order: 3, probability: 0, color: '#8b5cf6 ', shop_id: '7' }),
    { name: 'А', sort_order: 3, probability: 0, color: '#8b5cf6', shop_id: 7 });
});

test('card source labels; an unknown source shows as it is', () => {
  assert.deepEqual(['call', 'social', 'direct'].map(cardSourceLabel), ['Звонок', 'Социальные сети', 'direct']);
});
