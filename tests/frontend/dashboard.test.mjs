import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  MONTH_PLAN_KEY, planValue, parseMonthPlan, loadMonthPlan, saveMonthPlan, niceCeiling, pulsePoints, pulseTop,
  pointX, pointY, pulsePaths, gridValues, gridLabelParts, dateLabelIndices, shortDate, peakPoint, periodChange,
  fulfilment, ringDash, statusSegments, breakdownRows, DASH_ORDER_STATUSES, dashOrderStatuses,
} from '../../frontend/js/views/pulse.js';

function memoryStorage(initial = {}) {
  const data = new Map(Object.entries(initial));
  return {
    getItem: (k) => (data.has(k) ? data.get(k) : null),
    setItem: (k, v) => data.set(k, String(v)),
    data,
  };
}

test('month plan: goals are finite numbers above zero, anything else clears them', () => {
  const cases = [
    ['1780000', 1780000], [488, 488], [' 12 ', 12], ['', null], ['0', null], [0, null], [-5, null],
    ['abc', null], [null, null], [undefined, null], [Infinity, null], [true, null],
  ];
  for (const [input, expected] of cases) assert.equal(planValue(input), expected, `planValue(${String(input)})`);

  const texts = [
    [null, { revenue: null, orders: null }],
    ['not json', { revenue: null, orders: null }],
    ['"text"', { revenue: null, orders: null }],
    ['{"revenue": 1780000, "orders": "488"}', { revenue: 1780000, orders: 488 }],
    ['{"revenue": 0, "orders": -1}', { revenue: null, orders: null }],
  ];
  for (const [text, expected] of texts) assert.deepEqual(parseMonthPlan(text), expected, String(text));
});

test('month plan: saving stores cleaned goals that load back; storage failures are ignored', () => {
  const storage = memoryStorage();
  assert.deepEqual(saveMonthPlan({ revenue: '1780000', orders: '488' }, storage), { revenue: 1780000, orders: 488 });
  assert.equal(storage.data.get(MONTH_PLAN_KEY), '{"revenue":1780000,"orders":488}');
  assert.deepEqual(loadMonthPlan(storage), { revenue: 1780000, orders: 488 });
  saveMonthPlan({ revenue: '', orders: '0' }, storage);
  assert.deepEqual(loadMonthPlan(storage), { revenue: null, orders: null });

  const broken = { getItem() { throw new Error('locked'); }, setItem() { throw new Error('full'); } };
  assert.deepEqual(loadMonthPlan(broken), { revenue: null, orders: null });
  assert.doesNotThrow(() => saveMonthPlan({ revenue: 1 }, broken));
});

test('niceCeiling picks 1, 2, 2.5, 5 or 10 times a power of ten', () => {
  const cases = [[0, 1], [1, 1], [1234, 2000], [2000, 2000], [2100, 2500], [3, 5], [7, 10], [1000, 1000], [0.3, 0.5]];
  for (const [v, top] of cases) assert.ok(Math.abs(niceCeiling(v) - top) < 1e-9, `niceCeiling(${v}) = ${niceCeiling(v)}`);
});

test('grid of a largest amount of 1234 reads 2k, 1,5k, 1k and 500', () => {
  const top = pulseTop([{ amount: 1234 }, { amount: 10 }]);
  assert.deepEqual(gridValues(top).map(gridLabelParts), [
    { value: 2, thousands: true }, { value: 1.5, thousands: true }, { value: 1, thousands: true },
    { value: 500, thousands: false },
  ]);
  assert.deepEqual(gridLabelParts(1234.567 * 1000), { value: 1234.57, thousands: true });
});

test('points: rows are read from a list or an object, dated, sorted and cut to the window', () => {
  const days = Array.from({ length: 20 }, (_, i) => ({ date: `2024-05-${String(20 - i).padStart(2, '0')}`, amount: i, count: '2' }));
  const pts = pulsePoints(days);
  assert.equal(pts.length, 14);
  assert.equal(pts[0].date, '2024-05-07');
  assert.equal(pts[13].date, '2024-05-20');
  assert.equal(pts[13].count, 2);
  assert.deepEqual(pulsePoints({ rows: [{ date: '2024-01-02', amount: 'x' }, { amount: 5 }] }),
    [{ date: '2024-01-02', amount: 0, count: 0 }]);
  assert.deepEqual(pulsePoints({ days: [{ date: 'd', amount: 1 }] }).length, 1);
  assert.deepEqual(pulsePoints(null), []);
});

test('geometry: x spreads points over the chart, y scales amounts down from the baseline', () => {
  assert.equal(pointX(0, 1), 336);
  assert.equal(pointX(0, 0), 336);
  assert.equal(pointX(0, 5), 92);
  assert.equal(pointX(4, 5), 580);
  assert.equal(pointY(0, 100), 232);
  assert.equal(pointY(100, 100), 56);
  assert.equal(pointY(500, 100), 56);
  assert.equal(pointY(-5, 100), 232);

  assert.deepEqual(pulsePaths([], 1), { line: '92,232 580,232', area: '', coords: [] });
  const { line, area } = pulsePaths([{ amount: 0 }, { amount: 50 }], 100);
  assert.equal(line, '92.0,232.0 580.0,144.0');
  assert.equal(area, '92.0,232.0 580.0,144.0 580.0,232 92.0,232');
});

test('date labels: at most seven, spread evenly, no duplicates', () => {
  const cases = [[0, []], [1, [0]], [3, [0, 1, 2]], [7, [0, 1, 2, 3, 4, 5, 6]], [14, [0, 2, 4, 7, 9, 11, 13]]];
  for (const [k, expected] of cases) assert.deepEqual(dateLabelIndices(k), expected, `k = ${k}`);
  assert.equal(shortDate('2024-05-07'), '07.05');
  assert.equal(shortDate('2024-05-07T10:00:00Z'), '07.05');
  assert.equal(shortDate('когда-то'), 'когда-то');
});

test('peak takes the earliest of equal amounts; the change needs a first amount above 0', () => {
  const pts = [
    { date: 'a', amount: 100 }, { date: 'b', amount: 300 }, { date: 'c', amount: 300 }, { date: 'd', amount: 50 },
  ];
  assert.equal(peakPoint(pts).date, 'b');
  assert.equal(peakPoint([]), null);
  const cases = [
    [[100, 150], { up: true, value: 50 }],
    [[100, 100], { up: true, value: 0 }],
    [[200, 150], { up: false, value: 25 }],
    [[300, 100], { up: false, value: 66.7 }],
    [[0, 100], null],
    [[], null],
  ];
  for (const [amounts, expected] of cases) {
    assert.deepEqual(periodChange(amounts.map((amount) => ({ amount }))), expected, amounts.join(' → '));
  }
});

test('goal fulfilment and ring arcs', () => {
  assert.equal(fulfilment(500, null), null);
  assert.equal(fulfilment(500, 0), null);
  assert.equal(fulfilment(500, 1000), 50);
  assert.equal(fulfilment(1500, 1000), 150);
  const c = 2 * Math.PI * 72;
  assert.equal(ringDash(50, 72), `${(c / 2).toFixed(1)} ${(c / 2).toFixed(1)}`);
  assert.equal(ringDash(150, 72), `${c.toFixed(1)} 0.0`);
  assert.equal(ringDash(-3, 46), `0.0 ${(2 * Math.PI * 46).toFixed(1)}`);
});

test('status bar: display order, at least 2 % per segment, widths fill the bar with gaps', () => {
  const { total, segments } = statusSegments({ completed: 999, new: 1, cancelled: 0 });
  assert.equal(total, 1000);
  assert.deepEqual(segments.map((s) => s.status), ['new', 'completed']);
  // A status beyond the eight follows them.
  const more = statusSegments({ completed: 999, new: 1, unknown: 50, cancelled: 0 });
  assert.equal(more.total, 1050);
  assert.deepEqual(more.segments.map((s) => s.status), ['new', 'completed', 'unknown']);
  assert.ok(segments[0].full >= 416 * 0.02 * 0.97, 'the tiny segment keeps about 2 %');
  assert.ok(Math.abs(segments.reduce((a, s) => a + s.full, 0) - 416) < 1e-9);
  assert.equal(segments[0].x, 620);
  assert.equal(segments[0].width, segments[0].full - 3);
  assert.equal(segments[1].width, segments[1].full);
  assert.deepEqual(statusSegments({}), { total: 0, segments: [] });
  assert.deepEqual(statusSegments(null), { total: 0, segments: [] });
});

test('breakdown rows list every status, zero included, against the largest count', () => {
  const rows = breakdownRows(DASH_ORDER_STATUSES, { pending: 2, completed: 8, returned: 40 });
  assert.equal(rows.length, 8);
  assert.deepEqual(rows.find((r) => r.status === 'pending'), { status: 'pending', count: 2, width: 25 });
  assert.deepEqual(rows.find((r) => r.status === 'completed'), { status: 'completed', count: 8, width: 100 });
  assert.deepEqual(rows.find((r) => r.status === 'new'), { status: 'new', count: 0, width: 0 });
  assert.ok(breakdownRows(['a'], {}).every((r) => r.width === 0));
});

test('every status orders hold is listed, so the breakdown and the bar add up to all orders', () => {
  // Imported sales are "paid"; the eight usual statuses alone would leave them out.
  const byStatus = { new: 2, paid: 8, returned: 1, completed: 3, in_stock: 0 };
  const statuses = dashOrderStatuses(byStatus);
  assert.deepEqual(statuses.slice(0, 8), DASH_ORDER_STATUSES);
  assert.deepEqual(statuses.slice(8), ['paid', 'returned']);
  assert.equal(breakdownRows(statuses, byStatus).reduce((a, r) => a + r.count, 0), 14);
  assert.equal(statusSegments(byStatus).total, 14);
  assert.deepEqual(dashOrderStatuses(null), DASH_ORDER_STATUSES);
});

test('pulse card markup: goals, arcs, change figure and empty states', async () => {
  const { renderPulseCard } = await import('../../frontend/js/views/dashboard.js');
  const trend = [{ date: '2024-05-01', amount: 1000 }, { date: '2024-05-02', amount: 1500 }];
  const summary = { total_revenue: 3000, total_orders: 12, orders_by_status: { new: 2, completed: 10 } };
  const none = { revenue: null, orders: null };
  const cases = [
    ['no goals', trend, summary, none,
      ['>—<', 'цель не задана', 'не задана', '12 шт.', 'Выручка к цели · не задана', '▲ 50 % за период'],
      ['data-ring=']],
    ['goals set, revenue above the goal', trend, summary, { revenue: 2000, orders: 24 },
      ['>150 %<', 'план месяца', 'ВЫРУЧКА · 150 %', 'ЗАКАЗЫ · 50 %', '12 из 24', 'data-ring="revenue"', 'data-ring="orders"',
        'value="2\u00a0000,00"', 'value="24"'],
      ['цель не задана']],
    ['no trend and no orders', [], { total_orders: 0 }, none,
      ['Нет данных за период', 'Заказы по статусам · нет данных', '92,232 580,232'],
      ['Пик ', '% за период', 'pulse-seg--']],
    ['first day without sales', [{ date: '2024-05-01', amount: 0 }, { date: '2024-05-02', amount: 10 }], summary, none,
      ['Пик 02.05'], ['% за период']],
  ];
  for (const [name, tr, sum, plan, present, absent] of cases) {
    const html = renderPulseCard(tr, sum, plan);
    for (const s of present) assert.ok(html.includes(s), `${name}: has ${s}`);
    for (const s of absent) assert.ok(!html.includes(s), `${name}: lacks ${s}`);
  }
  assert.ok(renderPulseCard(trend, summary, none).includes('data-pulse-edit hidden'));
});

test('counts take the plural form of the interface language', async () => {
  const { setBundleLoader, setLocale } = await import('../../frontend/js/i18n.js');
  const { ordersCountText } = await import('../../frontend/js/views/dashboard.js');
  setBundleLoader((code) => import(`../../frontend/locales/${code}.js`));
  const counts = [1, 2, 5, 11, 16, 21, 22, 111];
  const cases = {
    ru: ['1 заказ', '2 заказа', '5 заказов', '11 заказов', '16 заказов', '21 заказ', '22 заказа', '111 заказов'],
    uk: ['1 замовлення', '2 замовлення', '5 замовлень', '11 замовлень', '16 замовлень', '21 замовлення', '22 замовлення', '111 замовлень'],
    en: ['1 order', '2 orders', '5 orders', '11 orders', '16 orders', '21 orders', '22 orders', '111 orders'],
    fr: ['1 commande', '2 commandes', '5 commandes', '11 commandes', '16 commandes', '21 commandes', '22 commandes', '111 commandes'],
  };
  try {
    for (const [code, expected] of Object.entries(cases)) {
      await setLocale(code, { persist: false, notify: false });
      assert.deepEqual(counts.map(ordersCountText), expected, code);
    }
  } finally {
    await setLocale('ru', { persist: false, notify: false });
  }
});

test('without the right to view reports the dashboard opens without figures and asks no report', async () => {
  const { setTransport } = await import('../../frontend/js/bridge.js');
  const { loadRights, forgetRights } = await import('../../frontend/js/rights.js');
  const { render } = await import('../../frontend/js/views/dashboard.js');
  const calls = [];
  setTransport({
    invoke(cmd) {
      calls.push(cmd);
      if (cmd.endsWith('_report')) return Promise.resolve({ ok: false, error: { message: 'доступ запрещён: report:view', kind: 'forbidden', code: 'access.denied', params: { permission: 'report:view' } } });
      return Promise.resolve({ ok: true, value: { state: 'idle', peers_online: 0, peers_total: 0 } });
    },
    subscribe() {},
  });
  const container = { innerHTML: '', addEventListener() {} };
  try {
    await loadRights(async (c) => c !== 'report:view');
    await render(container);
  } finally {
    forgetRights();
  }
  assert.deepEqual(calls.filter((c) => c.endsWith('_report')), []);
  assert.match(container.innerHTML, /class="dashboard"/);
  assert.doesNotMatch(container.innerHTML, /Ошибка загрузки|data-pulse/);
});
