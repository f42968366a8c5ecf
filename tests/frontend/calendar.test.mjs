// The calendar without a page: the six-week grid of a month, stepping months, the filters, the
// chips of a day, the order of the day panel, the counters and the day's heading.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  monthGrid, monthTitle, stepMonth, calendarTasks, groupByDay, dayChips, chipHint, dayPanelOrder, monthCounter,
  dayHeading,
} from '../../frontend/js/views/calendar-model.js';

test('the grid starts on the Monday on or before the first and ends 41 days later', () => {
  const cases = [
    // year, month (0-11), first cell, last cell
    [2024, 0, '2024-01-01', '2024-02-11'], // 1 January 2024 is a Monday
    [2024, 8, '2024-08-26', '2024-10-06'], // 1 September 2024 is a Sunday
    [2024, 1, '2024-01-29', '2024-03-10'], // a leap February
    [2025, 2, '2025-02-24', '2025-04-06'], // the spring clock change inside the grid
    [2025, 9, '2025-09-29', '2025-11-09'], // the autumn one
    [2026, 11, '2026-11-30', '2027-01-10'], // across the year
  ];
  for (const [year, month, first, last] of cases) {
    const cells = monthGrid(year, month);
    assert.equal(cells.length, 42);
    assert.deepEqual([cells[0].day, cells[41].day], [first, last], `${year}-${month + 1}`);
    const inMonth = cells.filter((c) => c.inMonth);
    assert.equal(inMonth[0].number, 1);
    assert.equal(inMonth.length, new Date(year, month + 1, 0).getDate());
    const days = new Set(cells.map((c) => c.day));
    assert.equal(days.size, 42, 'every local day once');
  }
});

test('months step across the year, and the title names the month', () => {
  assert.deepEqual(stepMonth({ year: 2025, month: 0 }, -1), { year: 2024, month: 11 });
  assert.deepEqual(stepMonth({ year: 2025, month: 11 }, 1), { year: 2026, month: 0 });
  assert.deepEqual(stepMonth({ year: 2025, month: 5 }, 1), { year: 2025, month: 6 });
  assert.equal(monthTitle(2024, 4), 'Май 2024');
});

test('a task belongs to the day written first in its due text, whatever time follows', () => {
  const days = groupByDay([{ id: 1, due_date: '2024-05-01T23:30:00-11:00' }, { id: 2, due_date: '2024-05-01' },
    { id: 3, due_date: '' }, { id: 4, due_date: null }]);
  assert.deepEqual([...days.keys()], ['2024-05-01']);
  assert.deepEqual(days.get('2024-05-01').map((t) => t.id), [1, 2]);
});

test('the shop and master filters; a task without master goes once a master is chosen', () => {
  const tasks = [{ id: 1, shop_id: 1, assigned_to_id: 5 }, { id: 2, shop_id: 1, assigned_to_id: null },
    { id: 3, shop_id: 2, assigned_to_id: 5 }, { id: 4, shop_id: 1, assigned_to_id: 6 }];
  const ids = (f) => calendarTasks(tasks, f).map((t) => t.id);
  assert.deepEqual(ids({}), [1, 2, 3, 4]);
  assert.deepEqual(ids({ master: '5' }), [1, 3]);
  assert.deepEqual(ids({ shop: '1' }), [1, 2, 4]);
  assert.deepEqual(ids({ shop: '1', master: '5' }), [1]);
});

test('a day of six open tasks shows four chips by priority and id, and two more; done ones never', () => {
  const day = [
    { id: 1, priority: 'low' }, { id: 2, priority: 'high', status: 'done' }, { id: 3, priority: 'medium' },
    { id: 4, priority: 'urgent' }, { id: 5, priority: 'high' }, { id: 6, priority: 'medium' }, { id: 7, priority: 'high' },
  ];
  const { chips, more } = dayChips(day);
  assert.deepEqual(chips.map((t) => t.id), [5, 7, 3, 6]);
  assert.equal(more, 2);
  assert.deepEqual(dayChips(undefined), { chips: [], more: 0 });
  assert.equal(chipHint({ title: 'Замер', description: 'ул. Ленина' }), 'Замер — ул. Ленина');
  assert.equal(chipHint({ title: 'Замер', description: '' }), 'Замер');
});

test('the day panel: open first, then the master by plain character order, priority, id', () => {
  const users = new Map([['1', { full_name: 'Борис' }], ['2', { full_name: 'Анна' }], ['3', { full_name: 'anna' }]]);
  const day = [
    { id: 1, assigned_to_id: 1, priority: 'high' },
    { id: 2, assigned_to_id: 2, priority: 'low', status: 'done' },
    { id: 3, assigned_to_id: 2, priority: 'low' },
    { id: 4, assigned_to_id: 2, priority: 'high' },
    { id: 5, assigned_to_id: null, priority: 'low' },
    { id: 6, assigned_to_id: 3, priority: 'low' },
    { id: 7, assigned_to_id: 99, priority: 'high' },
  ];
  assert.deepEqual(dayPanelOrder(day, users).map((t) => t.id), [7, 5, 6, 4, 3, 1, 2]);
});

test('the counter covers the displayed month; the heading names the day and weekday', () => {
  const tasks = [{ due_date: '2024-05-01' }, { due_date: '2024-05-31T10:00', status: 'done' }, { due_date: '2024-06-01' },
    { due_date: '2024-04-30', status: 'done' }, { due_date: '' }];
  assert.equal(monthCounter(tasks, 2024, 4), '1 открытых · 1 выполнено за месяц');
  assert.equal(monthCounter([], 2024, 4), '0 открытых · 0 выполнено за месяц');
  assert.equal(dayHeading('2024-05-01'), '1 мая 2024 г., среда');
  assert.equal(dayHeading('2024-09-01'), '1 сентября 2024 г., воскресенье');
  assert.equal(dayHeading('2025-12-29'), '29 декабря 2025 г., понедельник');
});

test('the grid counts local days where a clock change skips midnight', () => {
  const zone = process.env.TZ;
  process.env.TZ = 'America/Santiago'; // 8 September 2024 began at 01:00 there
  try {
    const cells = monthGrid(2024, 8);
    assert.deepEqual(cells.slice(12, 15).map((c) => c.day), ['2024-09-07', '2024-09-08', '2024-09-09']);
    assert.equal(new Set(cells.map((c) => c.day)).size, 42);
    // On 6 April 2025 the clocks went back an hour at midnight there.
    assert.equal(new Set(monthGrid(2025, 3).map((c) => c.day)).size, 42);
  } finally {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  }
});
