// The tasks page without a page: badges, overdue by the date part, the filters and the order
// of the list, the empty state it picks, the link line and the input the task form sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  choicesKeeping, PRIORITIES, STATUSES,
  priorityBadge, statusBadge, isOverdue, filterTasks, emptyKind, linkLine, taskInput,
} from '../../frontend/js/views/tasks-model.js';

const TODAY = '2025-06-10';
const task = (id, fields = {}) => ({
  id, title: `Задача ${id}`, description: '', due_date: TODAY, status: 'open', priority: 'medium', shop_id: 1, ...fields,
});

const errorOf = (fn) => {
  try {
    fn();
  } catch (err) {
    return err.message;
  }
  return null;
};

test('priority badges, and an unknown or missing priority shown as itself or a dash in gray', () => {
  const cases = [['low', 'Низкий', 'gray'], ['medium', 'Средний', 'amber'], ['high', 'Высокий', 'red'],
    ['urgent', 'urgent', 'gray'], [null, '—', 'gray'], ['', '—', 'gray']];
  for (const [value, label, tone] of cases) assert.deepEqual(priorityBadge(value), { label, tone }, String(value));
});

test('overdue is an open task whose date part sorts before today', () => {
  const cases = [
    [{ due_date: '2025-06-09' }, true, 'Просрочена', 'red'],
    [{ due_date: '2025-06-09', status: 'done' }, false, 'Выполнена', 'green'],
    [{ due_date: TODAY }, false, 'Открыта', 'amber'],
    [{ due_date: '2025-06-10T23:59:00+03:00' }, false, 'Открыта', 'amber'],
    [{ due_date: '2025-06-09T23:59:00' }, true, 'Просрочена', 'red'],
    [{ due_date: '2025-06-11', status: 'weird' }, false, 'Открыта', 'amber'],
  ];
  for (const [fields, overdue, label, tone] of cases) {
    const t = task(1, fields);
    assert.equal(isOverdue(t, TODAY), overdue, JSON.stringify(fields));
    assert.deepEqual(statusBadge(t, TODAY), { label, tone }, JSON.stringify(fields));
  }
});

test('the filters keep what they name, and the order is open first, then due text, then id', () => {
  const tasks = [
    task(5, { due_date: '2025-06-01', status: 'done' }),
    task(4, { due_date: '2025-06-20', shop_id: 2, priority: 'high', title: 'Позвонить', description: 'Про ДИВАН' }),
    task(3, { due_date: '2025-06-09' }),
    task(2, { due_date: '2025-06-20' }),
    task(1, { due_date: '2025-06-09', status: 'done' }),
  ];
  const ids = (filters) => filterTasks(tasks, filters, TODAY).map((t) => t.id);
  assert.deepEqual(ids({}), [3, 2, 4, 5, 1]);
  assert.deepEqual(ids({ shop: '2' }), [4]);
  assert.deepEqual(ids({ status: 'done' }), [5, 1]);
  assert.deepEqual(ids({ status: 'open' }), [3, 2, 4]);
  assert.deepEqual(ids({ status: 'overdue' }), [3]);
  assert.deepEqual(ids({ priority: 'high' }), [4]);
  assert.deepEqual(ids({ q: '  диван ' }), [4]);
  assert.deepEqual(ids({ q: 'позвонить про' }), [4]);
  assert.deepEqual(ids({ q: 'нет такого' }), []);
  assert.deepEqual(ids({ status: 'overdue', shop: '2' }), []);
});

test('the empty state follows the status filter first, then any other filter', () => {
  const cases = [[{}, 'none'], [{ q: '   ' }, 'none'], [{ status: 'overdue', q: 'x' }, 'overdue'], [{ q: 'x' }, 'filtered'],
    [{ shop: '3' }, 'filtered'], [{ status: 'done' }, 'filtered'], [{ priority: 'low' }, 'filtered']];
  for (const [filters, kind] of cases) assert.equal(emptyKind(filters), kind, JSON.stringify(filters));
});

test('the link line: the order by its number before the lead before the client, an unknown one by its id', () => {
  const names = {
    leadById: new Map([['7', { full_name: 'Лид Семёнов' }]]), clientById: new Map([['9', { full_name: 'Анна' }]]),
    orderNumbers: new Map([['5', 'MIT/4']]),
  };
  const cases = [
    [{ order_id: 5, lead_id: 7, client_id: 9 }, 'Заказ №MIT/4'],
    [{ order_id: 12 }, 'Заказ №12'],
    [{ lead_id: 7, client_id: 9 }, 'Лид: Лид Семёнов'],
    [{ lead_id: 8 }, 'Лид: #8'],
    [{ client_id: 9 }, 'Клиент: Анна'],
    [{ client_id: 10 }, 'Клиент: #10'],
    [{ order_id: null, lead_id: null, client_id: null }, null],
  ];
  for (const [fields, line] of cases) assert.equal(linkLine(fields, names), line, JSON.stringify(fields));
});

test('the form stops on a missing title, due date or shop, in that order', () => {
  const good = { title: 'Т', due_date: '2025-06-10', shop_id: '1' };
  const cases = [
    [{ ...good, title: '   ', due_date: '', shop_id: null }, 'Укажите заголовок задачи'],
    [{ ...good, due_date: '', shop_id: null }, 'Укажите срок выполнения'],
    [{ ...good, shop_id: null }, 'Выберите торговую точку'],
    [{ ...good, shop_id: '0' }, 'Выберите торговую точку'],
    [{ ...good, shop_id: 'x' }, 'Выберите торговую точку'],
    [good, null],
  ];
  for (const [values, message] of cases) assert.equal(errorOf(() => taskInput(values)), message, JSON.stringify(values));
});

test('the input of a new task: trimmed title, the date part, ids as numbers, no creator', () => {
  const input = taskInput({
    title: '  Замер  ', description: null, due_date: '2025-06-10', priority: 'high', status: 'open',
    assigned_to_id: '4', shop_id: '2', client_id: '9', lead_id: null,
  });
  assert.deepEqual(input, {
    title: 'Замер', description: '', due_date: '2025-06-10', completed_at: null, priority: 'high', status: 'open',
    client_id: 9, created_by_id: null, lead_id: null, order_id: null, shop_id: 2, assigned_to_id: 4,
  });
  assert.deepEqual(Object.keys(input), ['title', 'description', 'due_date', 'completed_at', 'priority', 'status',
    'client_id', 'created_by_id', 'lead_id', 'order_id', 'shop_id', 'assigned_to_id']);
});

test('completion time: kept on a done task, cleared when reopened, stamped on a new done task', () => {
  const values = { title: 'Т', due_date: '2025-06-10', shop_id: '1', priority: 'low', status: 'done' };
  const now = () => new Date(Date.UTC(2025, 5, 10, 8, 5, 3, 42));
  const stored = { id: 3, status: 'done', priority: 'low', completed_at: '2025-06-01T10:00:00+00:00', order_id: 77 };
  assert.equal(taskInput(values, stored, now).completed_at, '2025-06-01T10:00:00+00:00');
  assert.equal(taskInput(values, stored, now).order_id, 77);
  assert.equal(taskInput({ ...values, status: 'open' }, stored, now).completed_at, null);
  assert.equal(taskInput(values, null, now).completed_at, '2025-06-10T08:05:03.042Z');
  assert.equal(taskInput(values, { ...stored, completed_at: null }, now).completed_at, '2025-06-10T08:05:03.042Z');
  // Without a chosen status or priority the task's own are kept, a new task's defaults otherwise.
  const bare = { title: 'Т', due_date: '2025-06-10', shop_id: '1' };
  assert.deepEqual([taskInput(bare).status, taskInput(bare).priority], ['open', 'medium']);
  const odd = taskInput(bare, { status: 'waiting', priority: 'urgent', completed_at: null });
  assert.deepEqual([odd.status, odd.priority, odd.completed_at], ['waiting', 'urgent', null]);
});

test('a stored priority or status the selectors do not know stays one of their choices', () => {
  const keep = (options, stored) => choicesKeeping(options, stored).map((o) => o.value);
  assert.deepEqual(keep(PRIORITIES, 'urgent'), ['low', 'medium', 'high', 'urgent']);
  assert.deepEqual(keep(PRIORITIES, 'high'), ['low', 'medium', 'high']);
  assert.deepEqual(keep(STATUSES, 'waiting'), ['open', 'done', 'waiting']);
  assert.deepEqual(keep(STATUSES, null), ['open', 'done']);
});
