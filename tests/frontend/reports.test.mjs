// The reports view without a page: the default period and the remembered choice, the
// arguments the commands get, the displayed dates, and the figures, shares and bars of the
// three reports.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  REPORT_TYPES, defaultPeriod, displayDate, reportArgs, revenueFigures, topFigures, trendFigures,
} from '../../frontend/js/views/reports-model.js';
import { initialChoice, reportHtml } from '../../frontend/js/views/reports.js';

const NBSP = '\u00a0';

test('the three report types in their order', () => {
  assert.deepEqual(REPORT_TYPES.map((t) => [t.key, t.label]),
    [['revenue', 'Выручка по точкам'], ['top', 'Топ товаров'], ['trend', 'Динамика выручки']]);
});

test('the default period is thirty local days ending today, across month and year ends', () => {
  const cases = [
    [new Date(2025, 2, 15, 0, 5), { from: '2025-02-14', to: '2025-03-15' }],
    [new Date(2025, 2, 15, 23, 55), { from: '2025-02-14', to: '2025-03-15' }],
    [new Date(2024, 0, 10, 12), { from: '2023-12-12', to: '2024-01-10' }],
    [new Date(2024, 2, 29, 12), { from: '2024-02-29', to: '2024-03-29' }],
  ];
  for (const [now, period] of cases) assert.deepEqual(defaultPeriod(now), period, now.toString());
});

test('a fresh drawing takes the remembered choice, an empty date the default', () => {
  const now = new Date(2025, 2, 15, 12);
  assert.deepEqual(initialChoice(null, now), { type: 'revenue', shop: '', from: '2025-02-14', to: '2025-03-15' });
  assert.deepEqual(initialChoice({ type: 'trend', shop: '3', from: '2025-01-01', to: '2025-01-31' }, now),
    { type: 'trend', shop: '3', from: '2025-01-01', to: '2025-01-31' });
  assert.deepEqual(initialChoice({ type: 'top', shop: '', from: '', to: '2025-03-01' }, now),
    { type: 'top', shop: '', from: '2025-02-14', to: '2025-03-01' });
  assert.equal(initialChoice({ type: 'nonsense' }, now).type, 'revenue');
});

test('a chosen trade point goes as a number, all of them and empty dates as null', () => {
  assert.deepEqual(reportArgs({ shop: '7', from: '2025-03-01', to: '2025-03-15' }),
    { shopId: 7, dateFrom: '2025-03-01', dateTo: '2025-03-15' });
  assert.deepEqual(reportArgs({ shop: '', from: '', to: '' }), { shopId: null, dateFrom: null, dateTo: null });
});

test('dates are shown as day.month.year, other texts as they are, an empty one as a dash', () => {
  const cases = [['2025-03-15', '15.03.2025'], ['', '—'], [null, '—'], [undefined, '—'], ['вчера', 'вчера'],
    ['2025-03-15T10:00:00Z', '2025-03-15T10:00:00Z']];
  for (const [input, shown] of cases) assert.equal(displayDate(input), shown, String(input));
});

test('revenue: sorted largest first, shares of the sum, bars of the leader', () => {
  const f = revenueFigures([{ shop__name: 'Север', total: 100 }, { shop__name: 'Центр', total: 300 }]);
  assert.equal(f.sum, 400);
  assert.equal(f.count, 2);
  assert.equal(f.leader.name, 'Центр');
  assert.deepEqual(f.rows.map((r) => [r.name, r.total, r.share, r.bar]), [['Центр', 300, 75, 100], ['Север', 100, 25, 33]]);

  const cases = [
    ['a single row of 0', [{ shop__name: 'Ц', total: 0 }], [[0, 2]]],
    ['a third rounds to one decimal', [{ total: 200 }, { total: 100 }], [[66.7, 100], [33.3, 50]]],
    ['a tiny row keeps a visible bar', [{ total: 1000 }, { total: 1 }], [[99.9, 100], [0.1, 2]]],
    ['a total that is no number counts as 0', [{ total: 'x' }, { total: 50 }], [[100, 100], [0, 2]]],
  ];
  for (const [name, rows, expected] of cases) {
    assert.deepEqual(revenueFigures(rows).rows.map((r) => [r.share, r.bar]), expected, name);
  }
  assert.equal(revenueFigures([{ total: 1 }]).rows[0].name, '—');
  assert.equal(revenueFigures([]), null);
  assert.equal(revenueFigures(null), null);
});

test('top products: the order received, positions from 1, sums, an empty name kept empty', () => {
  const f = topFigures([
    { product_name: 'Диван', article: 'D-1', quantity: 3, total_amount: 300 },
    { product_name: '', article: '', quantity: 2, total_amount: 150.5 },
    { quantity: 'x' },
  ]);
  assert.deepEqual(f.rows.map((r) => [r.position, r.name, r.article, r.quantity, r.amount]),
    [[1, 'Диван', 'D-1', 3, 300], [2, '', '', 2, 150.5], [3, '—', '—', 0, 0]]);
  assert.deepEqual([f.count, f.quantity, f.amount], [3, 5, 450.5]);
  assert.equal(topFigures([]), null);
});

test('trend: one column per day, the largest day 150 px, none below 2 px', () => {
  const one = trendFigures([{ date: '2025-03-15', amount: 1500, count: 2 }]);
  assert.deepEqual(one.rows.map((d) => [d.shown, d.label, d.height]), [['15.03.2025', '15.03', 150]]);
  assert.deepEqual([one.amount, one.count, one.days], [1500, 2, 1]);

  const f = trendFigures([
    { date: '2025-03-01', amount: 100, count: 1 },
    { date: '2025-03-02', amount: 400, count: 3 },
    { date: '2025-03-04', amount: 1, count: 1 },
  ]);
  assert.deepEqual(f.rows.map((d) => d.height), [38, 150, 2]);
  assert.deepEqual([f.amount, f.count, f.days], [501, 5, 3]);
  assert.deepEqual(trendFigures([{ date: '2025-03-01', amount: 0, count: 1 }]).rows[0].height, 2);
  assert.equal(trendFigures([]), null);
});

test('the revenue drawing escapes names and writes money and shares in Russian; no trend rows get their block', () => {
  const text = String(reportHtml('revenue', [{ shop__name: '<b>Центр</b>', total: 2500 }, { shop__name: 'Север', total: 500 }]));
  assert.match(text, /&lt;b&gt;Центр&lt;\/b&gt;/);
  assert.doesNotMatch(text, /<b>Центр/);
  assert.ok(text.includes(`3${NBSP}000,00${NBSP}₽`), 'the sum as money');
  assert.ok(text.includes('83,3%'), 'the share with a decimal comma');
  assert.ok(text.includes('title="16,7% от выручки"'), 'the share tooltip');
  assert.ok(text.includes('width: 20%'), 'the bar of the second row');
  // A deleted trade point's row keeps its name, marked; a live one's carries no mark.
  const marked = String(reportHtml('revenue', [{ shop__name: 'Север', total: 500 }, { shop__name: 'Склад', total: 100, shop__deleted: true }]));
  assert.ok(marked.includes('Склад (удалена)'));
  assert.ok(!marked.includes('Север (удалена)'));
  const empty = String(reportHtml('trend', []));
  assert.match(empty, /Недостаточно данных для динамики/);
  assert.match(empty, /data-empty-period="1"/);
});
