// Tasks and the calendar against serve mode on a fresh data folder: a task added and completed in
// the tasks view, with its filters and empty states; the same task on its day in the calendar,
// and a task planned from a calendar day with the month and the day kept across visits.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startSignedIn } from './harness.mjs';

let app;
let chrome;
let page;
let problems;
const ids = {};
let today;
let yesterday;

before(async () => {
  ({ app, chrome, page, problems } = await startSignedIn({ locale: 'ru-RU' }));
  ids.centre = (await call('createShop', { name: 'Центр' })).id;
  ids.north = (await call('createShop', { name: 'Север' })).id;
  ids.owner = await call('currentUser');
  [today, yesterday] = await page.evaluate(() => {
    const day = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
    const now = new Date();
    return [day(now), day(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1))];
  });
});

after(async () => {
  await chrome?.close();
  await app?.stop();
});

const call = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);

const ROOT = { tasks: '#view .tasks-view', calendar: '#view .calendar-view' };

async function openView(key) {
  const old = await page.$(ROOT[key]);
  await page.click(`#nav [data-view="${key}"]`);
  await page.waitForFunction(([k, el, sel]) => document.body.dataset.view === k && (!el || !el.isConnected)
    && document.querySelector(sel), [key, old, ROOT[key]]);
}

// Runs an action that makes the view draw itself again and waits for the new drawing.
async function redrawn(key, action) {
  const old = await page.$(ROOT[key]);
  await action();
  await page.waitForFunction(([el, sel]) => !el.isConnected && document.querySelector(sel), [old, ROOT[key]]);
}

const expectToast = (text) => page.locator('#toast', { hasText: text }).waitFor({ state: 'visible' });
const modal = () => page.locator('.modal').first();
const modalTitle = (text) => modal().locator('.modal-title', { hasText: text }).waitFor();
const texts = (selector) => page.$$eval(selector, (els) => els.map((el) => el.textContent.replace(/\s+/g, ' ').trim()));
const taskRow = (title) => page.locator('#view tbody tr', { has: page.locator('.task-title', { hasText: title }) });
const cell = (day) => page.locator(`#view .cal-cell[data-day="${day}"]`);

test('a task added in the tasks view, completed, and the filters with their empty states', async () => {
  await openView('tasks');
  await page.locator('#view .empty-state', { hasText: 'Пока нет задач' }).waitFor();
  // With no task at all the empty state stands in for the toolbar and the table.
  assert.equal(await page.locator('#view .list-count').count(), 0);
  await page.click('#view .empty-state [data-act="add"]');
  await modalTitle('Новая задача');
  await page.waitForFunction(() => document.activeElement?.getAttribute('name') === 'title');
  assert.deepEqual(await texts('.modal [name="priority"] option'), ['Низкий', 'Средний', 'Высокий']);
  assert.equal(await page.inputValue('.modal [name="priority"]'), 'medium');
  assert.equal(await page.inputValue('.modal [name="status"]'), 'open');
  assert.deepEqual(await texts('.modal [name="shop_id"] option'), ['— выберите точку —', 'Север', 'Центр']);

  // The form's own checks stop the save before any call.
  await page.click('.modal button[type="submit"]');
  await expectToast('Укажите заголовок задачи');
  await page.fill('.modal [name="title"]', '  Замер <b>кухни</b>  ');
  await page.click('.modal button[type="submit"]');
  await expectToast('Укажите срок выполнения');
  await page.fill('.modal #f-due_date', today);
  await page.click('.modal button[type="submit"]');
  await expectToast('Выберите торговую точку');
  assert.deepEqual(await call('listTasks'), []);

  await page.fill('.modal [name="description"]', 'Взять рулетку');
  await page.selectOption('.modal [name="shop_id"]', String(ids.centre));
  await page.selectOption('.modal [name="assigned_to_id"]', String(ids.owner));
  await redrawn('tasks', () => page.click('.modal button[type="submit"]'));
  await expectToast('Задача создана');
  assert.equal(await modal().count(), 0);
  const [created] = await call('listTasks');
  assert.deepEqual(
    [created.title, created.description, created.due_date, created.status, created.priority, created.completed_at,
      created.shop_id, created.assigned_to_id],
    ['Замер <b>кухни</b>', 'Взять рулетку', today, 'open', 'medium', null, ids.centre, ids.owner],
  );
  ids.task = created.id;
  const row = taskRow('Замер <b>кухни</b>');
  const dueShown = await page.evaluate(async (d) => (await import('/js/kit.js')).formatDateTime(d), today);
  assert.deepEqual(await row.locator('td').evaluateAll((tds) => tds.slice(1, 6).map((td) => td.textContent.trim())),
    [dueShown, 'Средний', 'Открыта', 'Владелец', 'Центр']);
  assert.deepEqual(await texts('#view tbody tr:first-child td:first-child .small'), ['Взять рулетку', '—']);

  // An open task of yesterday is overdue; the filters narrow the list and restore after a redraw.
  await call('createTask', {
    title: 'Перезвонить', description: '', due_date: yesterday, completed_at: null, priority: 'high', status: 'open',
    client_id: null, created_by_id: null, lead_id: null, order_id: null, shop_id: ids.north, assigned_to_id: null,
  });
  await openView('tasks');
  await taskRow('Перезвонить').waitFor();
  assert.deepEqual(await texts('#view tbody .task-title'), ['Перезвонить', 'Замер <b>кухни</b>']);
  assert.equal(await taskRow('Перезвонить').locator('.badge').last().textContent(), 'Просрочена');
  await page.selectOption('#view [data-filter="status"]', 'overdue');
  assert.deepEqual(await texts('#view tbody .task-title'), ['Перезвонить']);
  assert.equal(await page.textContent('#view .list-count'), '1 из 2');
  await page.selectOption('#view [data-filter="status"]', '');
  await page.fill('#view [data-ref="search"]', 'РУЛЕТ');
  assert.deepEqual(await texts('#view tbody .task-title'), ['Замер <b>кухни</b>']);

  // Completing keeps the search; the done task goes last and loses its button.
  await taskRow('Замер').locator('button', { hasText: 'Выполнить' }).click();
  await modalTitle('Выполнить задачу');
  assert.equal(await page.textContent('.modal .confirm-body'), 'Отметить «Замер <b>кухни</b>» выполненной?');
  await redrawn('tasks', () => modal().locator('button', { hasText: 'Выполнить' }).click());
  await expectToast('Задача выполнена');
  assert.equal(await page.inputValue('#view [data-ref="search"]'), 'РУЛЕТ');
  assert.equal(await taskRow('Замер').locator('.badge').last().textContent(), 'Выполнена');
  assert.equal(await taskRow('Замер').locator('button', { hasText: 'Выполнить' }).count(), 0);
  const done = (await call('listTasks')).find((t) => t.id === ids.task);
  assert.equal(done.status, 'done');
  assert.notEqual(done.completed_at, null);

  // With nothing overdue the overdue filter says so, and its button clears every filter.
  await page.fill('#view [data-ref="search"]', '');
  await redrawn('tasks', () => taskRow('Перезвонить').locator('button', { hasText: 'Выполнить' }).click()
    .then(() => modal().locator('button', { hasText: 'Выполнить' }).click()));
  await page.selectOption('#view [data-filter="shop"]', String(ids.north));
  await page.selectOption('#view [data-filter="status"]', 'overdue');
  await page.locator('#view .empty-state', { hasText: 'Просроченных задач нет' }).waitFor();
  await page.click('#view .empty-state button');
  assert.deepEqual([await page.inputValue('#view [data-filter="shop"]'), await page.inputValue('#view [data-filter="status"]')], ['', '']);
  assert.deepEqual(await texts('#view tbody .task-title'), ['Перезвонить', 'Замер <b>кухни</b>']);
  assert.deepEqual(problems, []);
});

test('the calendar: the done task on its day, a task planned from a chosen day, the state kept', async () => {
  await openView('calendar');
  const todayCell = cell(today);
  assert.equal(await todayCell.getAttribute('class').then((c) => c.includes('is-today')), true);
  // Done tasks stay out of the grid; the day panel lists them.
  assert.equal(await todayCell.locator('.cal-chip').count(), 0);
  await page.locator('#view .cal-hint', { hasText: 'Выберите день в сетке' }).waitFor();
  await todayCell.click();
  assert.deepEqual(await texts('#view .cal-day tbody .task-title'), ['Замер <b>кухни</b>']);
  assert.deepEqual(await texts('#view .cal-day tbody tr:first-child .badge'), ['Средний', 'Выполнена']);
  assert.equal(await page.textContent('#view .cal-day tbody tr:first-child td:nth-child(2)'), 'Владелец');

  // A task planned on the first of the month: its day is pre-filled and its chip appears there.
  const first = `${today.slice(0, 8)}01`;
  await cell(first).click();
  assert.equal(await cell(first).getAttribute('class').then((c) => c.includes('is-selected')), true);
  await page.click('#view [data-act="add"]');
  await modalTitle('Новая задача');
  assert.equal(await page.inputValue('.modal [name="due_date"]'), first);
  assert.equal(await page.inputValue('.modal [name="assigned_to_id"]'), '');
  await page.fill('.modal [name="title"]', 'Доставка');
  await page.selectOption('.modal [name="priority"]', 'high');
  await page.selectOption('.modal [name="shop_id"]', String(ids.north));
  await page.click('.modal button[type="submit"]');
  await expectToast('Задача создана');
  await cell(first).locator('.cal-chip', { hasText: 'Доставка' }).waitFor();
  assert.equal(await cell(first).locator('.cal-chip').getAttribute('title'), 'Доставка');
  const planned = (await call('listTasks')).find((t) => t.title === 'Доставка');
  assert.deepEqual([planned.due_date, planned.shop_id, planned.priority, planned.assigned_to_id], [first, ids.north, 'high', null]);

  // A chosen master hides tasks without one, and pre-selects the assignee of a new task.
  await page.selectOption('#view [data-ref="master"]', String(ids.owner));
  assert.equal(await cell(first).locator('.cal-chip').count(), 0);
  await page.click('#view [data-act="add"]');
  await modalTitle('Новая задача');
  assert.equal(await page.inputValue('.modal [name="assigned_to_id"]'), String(ids.owner));
  await page.keyboard.press('Escape');

  // Leaving and coming back: the same month and day, both filters cleared.
  await page.click('#view [data-act="next"]');
  const title = await page.textContent('#view .cal-title');
  await openView('tasks');
  await openView('calendar');
  assert.equal(await page.textContent('#view .cal-title'), title);
  assert.equal(await page.inputValue('#view [data-ref="master"]'), '');
  await page.click('#view [data-act="prev"]');
  assert.equal(await cell(first).getAttribute('class').then((c) => c.includes('is-selected')), true);
  await cell(first).locator('.cal-chip', { hasText: 'Доставка' }).waitFor();
  assert.match(await page.textContent('#view .cal-day [data-ref="dayTitle"]'), /^1 [а-я]+ \d{4} г\., [а-я]+$/);
  assert.deepEqual(problems, []);
});
