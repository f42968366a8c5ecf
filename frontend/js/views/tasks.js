// The tasks page: every trade point's tasks, open ones first by due date, with a search and
// filters by shop, status (overdue too) and priority; the task form the calendar opens as well.
// Its texts are fixed Russian ones.
import {
  listTasks, listShops, listUsers, listClients, listLeads, createTask, updateTask, completeTask, deleteTask,
} from '../api.js';
import {
  html, raw, mount, onAction, errorText, isForbiddenError, showToast, openModal, closeModal, confirmDialog, submitForm,
  textField, textAreaField, dateField, selectField, toOptions, emptyState, skeleton, startDrawing, formatDay,
} from '../kit.js';
import {
  PRIORITIES, STATUSES, choicesKeeping, priorityBadge, statusBadge, isDone, linkLine, filterTasks, emptyKind, taskInput, sortedBy,
  todayText,
} from './tasks-model.js';


const text = (v) => (v === undefined || v === null ? '' : String(v));
const asList = (v) => (Array.isArray(v) ? v : []);
const byId = (list) => new Map(list.map((r) => [String(r.id), r]));

export const badge = ({ label, tone }) => html`<span class="${['badge', tone]}">${label}</span>`;

const EMPTY = {
  overdue: {
    icon: 'check',
    tone: 'success',
    title: 'Просроченных задач нет',
    description: 'Отличная работа! Все плановые работы выполнены в срок.',
    primaryAction: { label: 'Показать все задачи', dataset: { act: 'reset' } },
  },
  filtered: {
    icon: 'search',
    tone: 'neutral',
    title: 'Ничего не найдено',
    description: 'По заданным фильтрам задач нет. Измените условия или сбросьте фильтры.',
    primaryAction: { label: 'Сбросить фильтры', dataset: { act: 'reset' } },
  },
  none: {
    icon: 'list',
    tone: 'brand',
    title: 'Пока нет задач',
    description: 'Создайте первую задачу, чтобы не забыть о плановых работах с клиентами и заказами.',
    primaryAction: { label: 'Создать задачу', dataset: { act: 'add' } },
  },
};

/** The four lists the task form fills its selects from, sorted as the form shows them. */
// Tasks hang on leads too, but a user without the right to see leads still has tasks.
const leadsOrNone = () => listLeads(null).catch((err) => {
  if (isForbiddenError(err)) return [];
  throw err;
});

export async function loadTaskLists() {
  const [tasks, shops, users, clients, leads] = await Promise.all([
    listTasks(null), listShops(), listUsers(), listClients(null), leadsOrNone(),
  ]);
  return {
    tasks: asList(tasks),
    shops: sortedBy(shops, 'name'),
    users: sortedBy(users, 'full_name'),
    clients: sortedBy(clients, 'full_name'),
    leads: sortedBy(leads, 'full_name'),
  };
}

/** The title cell: the title, the description and the link line under it. */
export function taskTitleCell(task, names, { dashWithoutLink = true } = {}) {
  const link = linkLine(task, names);
  return html`<div class="task-title">${text(task.title) === '' ? '—' : task.title}</div>
    ${text(task.description) !== '' ? html`<div class="small muted task-desc">${task.description}</div>` : ''}
    ${link !== null || dashWithoutLink ? html`<div class="small muted task-link">${link ?? '—'}</div>` : ''}`;
}

function taskRow(task, { today, userById, shopById, names }) {
  const done = isDone(task);
  return html`<tr data-id="${task.id}" class="${[done && 'is-done']}">
    <td>${taskTitleCell(task, names)}</td>
    <td class="mono nowrap">${formatDay(task.due_date)}</td>
    <td>${badge(priorityBadge(task.priority))}</td>
    <td>${badge(statusBadge(task, today))}</td>
    <td>${userById.get(text(task.assigned_to_id))?.full_name ?? '—'}</td>
    <td>${shopById.get(text(task.shop_id))?.name ?? '—'}</td>
    <td class="col-actions"><div class="row-btns">
      ${done ? '' : html`<button type="button" class="btn small primary" data-act="complete">Выполнить</button>`}
      <button type="button" class="btn small" data-act="edit">Изменить</button>
      <button type="button" class="btn small danger" data-act="delete">Удалить</button>
    </div></td>
  </tr>`;
}

export async function render(container, filters = {}) {
  const keep = {
    q: text(filters?.q), shop: text(filters?.shop), status: text(filters?.status), priority: text(filters?.priority),
  };
  const stale = startDrawing(container);
  mount(container, html`<div class="tasks-view is-loading">${raw(skeleton({ type: 'table', rows: 6, cols: 7 }))}</div>`);
  let lists;
  try {
    lists = await loadTaskLists();
  } catch (err) {
    if (stale()) return;
    const block = emptyState({
      icon: 'alert',
      tone: 'danger',
      title: 'Не удалось загрузить задачи',
      description: `${errorText(err)} Проверьте соединение и попробуйте снова.`,
      primaryAction: isForbiddenError(err) ? undefined : { label: 'Повторить', dataset: { act: 'retry' } },
    });
    const root = mount(container, html`<div class="tasks-view">${raw(block)}</div>`).firstElementChild;
    onAction(root, { retry: () => render(container, keep) });
    return;
  }
  if (stale()) return;

  const { tasks, shops, users, clients, leads } = lists;
  const shopById = byId(shops);
  const userById = byId(users);
  const names = { leadById: byId(leads), clientById: byId(clients) };
  const taskById = byId(tasks);
  const formLists = { shops, users, clients, leads };

  const root = mount(container, html`<div class="tasks-view">
    <div class="page-actions">
      <button type="button" class="btn primary" data-act="add">+ Задача</button>
    </div>
    <div class="toolbar list-toolbar">
      <input type="search" class="list-search" data-ref="q" placeholder="Поиск по заголовку, описанию…" aria-label="Поиск по заголовку, описанию…">
      <select class="list-filter" data-ref="shop" aria-label="Точка">
        <option value="">Все точки</option>
        ${shops.map((s) => html`<option value="${s.id}">${s.name}</option>`)}
      </select>
      <select class="list-filter" data-ref="status" aria-label="Статус">
        <option value="">Все статусы</option>
        <option value="open">Открыта</option>
        <option value="done">Выполнена</option>
        <option value="overdue">Просроченные</option>
      </select>
      <select class="list-filter" data-ref="priority" aria-label="Приоритет">
        <option value="">Любой приоритет</option>
        ${PRIORITIES.map((p) => html`<option value="${p.value}">${p.label}</option>`)}
      </select>
      <span class="muted list-count" data-ref="count"></span>
    </div>
    <div class="table-wrap list-table-wrap">
      <table class="data data-table list-table wrap-actions tasks-table">
        <thead><tr>
          <th>Задача</th><th>Срок</th><th>Приоритет</th><th>Статус</th><th>Ответственный</th><th>Точка</th>
          <th class="col-actions"></th>
        </tr></thead>
        <tbody data-ref="rows"></tbody>
      </table>
    </div>
  </div>`).firstElementChild;

  const controls = {};
  for (const key of ['q', 'shop', 'status', 'priority']) controls[key] = root.querySelector(`[data-ref="${key}"]`);
  const body = root.querySelector('[data-ref="rows"]');
  const counter = root.querySelector('[data-ref="count"]');
  for (const [key, el] of Object.entries(controls)) {
    el.value = keep[key];
    // A value no longer offered (a shop since deleted) falls back to all.
    if (el.value !== keep[key]) el.value = '';
  }
  const current = () => Object.fromEntries(Object.entries(controls).map(([k, el]) => [k, el.value]));
  const rerender = () => render(container, current());

  const refill = () => {
    const chosen = current();
    const today = todayText();
    const shown = filterTasks(tasks, chosen, today);
    counter.textContent = `${shown.length} из ${tasks.length}`;
    if (!shown.length) {
      const state = EMPTY[emptyKind(chosen)];
      mount(body, html`<tr class="empty-row"><td class="empty" colspan="7">${raw(emptyState(state))}</td></tr>`);
      return;
    }
    mount(body, html`${shown.map((task) => taskRow(task, { today, userById, shopById, names }))}`);
  };
  controls.q.addEventListener('input', refill);
  for (const key of ['shop', 'status', 'priority']) controls[key].addEventListener('change', refill);
  refill();

  const rowTask = (el) => taskById.get(el.closest('tr[data-id]')?.dataset.id);
  onAction(root, {
    add: () => openTaskModal({ ...formLists, onSaved: rerender }),
    reset: () => {
      for (const el of Object.values(controls)) el.value = '';
      refill();
    },
    complete: (el) => {
      const task = rowTask(el);
      if (task) confirmComplete(task, rerender);
    },
    edit: (el) => {
      const task = rowTask(el);
      if (task) openTaskModal({ ...formLists, task, onSaved: rerender });
    },
    delete: (el) => {
      const task = rowTask(el);
      if (task) confirmDelete(task, rerender);
    },
  });
}

function confirmComplete(task, after) {
  return confirmDialog({
    title: 'Выполнить задачу',
    text: `Отметить «${text(task.title)}» выполненной?`,
    confirmText: 'Выполнить',
    danger: false,
    onConfirm: async () => {
      await completeTask(task.id);
      showToast('Задача выполнена', 'success');
      closeModal();
      await after();
    },
  });
}

function confirmDelete(task, after) {
  return confirmDialog({
    title: 'Удаление задачи',
    text: `Удалить задачу «${text(task.title)}»?`,
    confirmText: 'Удалить',
    onConfirm: async () => {
      await deleteTask(task.id);
      showToast('Задача удалена', 'success');
      closeModal();
      await after();
    },
  });
}

const hasValue = (v) => v !== undefined && v !== null && v !== '';

/** The task form: a new task without `task`, else that task's edit. */
export function openTaskModal({
  task = null, dueDate, defaultShopId, defaultMasterId, shops = [], users = [], clients = [], leads = [], onSaved,
} = {}) {
  const isNew = !task;
  const t = task ?? {};
  const due = text(hasValue(t.due_date) ? t.due_date : dueDate ?? '').slice(0, 10);
  const body = html`<form class="task-form" novalidate>
    ${raw(textField({ name: 'title', label: 'Заголовок', value: t.title, placeholder: 'Кратко о задаче', required: true }))}
    ${raw(textAreaField({ name: 'description', label: 'Описание', value: t.description, rows: 3 }))}
    <div class="form-grid">
      ${raw(dateField({ name: 'due_date', label: 'Срок выполнения', value: due, required: true }))}
      ${raw(selectField({
    name: 'priority', label: 'Приоритет', value: hasValue(t.priority) ? t.priority : 'medium', options: choicesKeeping(PRIORITIES, t.priority), emptyLabel: '',
  }))}
      ${raw(selectField({
    name: 'status', label: 'Статус', value: hasValue(t.status) ? t.status : 'open', options: choicesKeeping(STATUSES, t.status), emptyLabel: '',
  }))}
      ${raw(selectField({
    name: 'assigned_to_id',
    label: 'Ответственный',
    value: hasValue(t.assigned_to_id) ? t.assigned_to_id : defaultMasterId,
    options: toOptions(users, 'id', 'full_name'),
    emptyLabel: '— не назначен —',
  }))}
      ${raw(selectField({
    name: 'shop_id',
    label: 'Торговая точка',
    value: hasValue(t.shop_id) && Number(t.shop_id) !== 0 ? t.shop_id : defaultShopId,
    options: toOptions(shops, 'id', 'name'),
    emptyLabel: '— выберите точку —',
    required: true,
  }))}
      ${raw(selectField({
    name: 'client_id', label: 'Клиент', value: t.client_id, options: toOptions(clients, 'id', 'full_name'), emptyLabel: '— без клиента —',
  }))}
      ${raw(selectField({
    name: 'lead_id', label: 'Лид', value: t.lead_id, options: toOptions(leads, 'id', 'full_name'), emptyLabel: '— без лида —',
  }))}
    </div>
    <div class="form-actions">
      <button type="button" class="btn" data-close>Отмена</button>
      <button type="submit" class="btn primary">${isNew ? 'Создать' : 'Сохранить'}</button>
    </div>
  </form>`;
  const dialog = openModal({ title: isNew ? 'Новая задача' : `Задача — ${text(t.title)}`, body });
  const form = dialog.querySelector('form.task-form');
  form.querySelector('[data-close]').addEventListener('click', () => closeModal());
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const button = form.querySelector('[type="submit"]');
    if (button.disabled) return;
    submitForm(form, async (values) => {
      const input = taskInput(values, task);
      if (isNew) await createTask(input);
      else await updateTask(task.id, input);
      showToast(isNew ? 'Задача создана' : 'Задача обновлена', 'success');
      closeModal();
      await onSaved?.();
    });
  });
  form.querySelector('[name="title"]')?.focus();
  return dialog;
}
