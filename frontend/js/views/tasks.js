// The tasks page: every trade point's tasks, open ones first by due date, with a search and
// filters by shop, status (overdue too) and priority; the task form the calendar opens as well.
import {
  listTasks, listShops, listUsers, listClients, listLeads, createTask, updateTask, completeTask, deleteTask,
} from '../api.js';
import {
  html, raw, isForbiddenError, showToast, openModal, closeModal, confirmDialog, submitForm, textField, textAreaField,
  dateField, selectField, toOptions, formatDay, loadList, listView, text, asList, shownAccounts,
  onAction,
} from '../kit.js';
import { t } from '../i18n.js';
import {
  PRIORITIES, priorityChoices, statusChoices, priorityLabel, priorityBadge, statusBadge, isDone, isOverdue, linkLine,
  filterTasks, taskInput, sortedBy, todayText,
} from './tasks-model.js';
import { orderNumbers } from './order-numbers.js';


const byId = (list) => new Map(list.map((r) => [String(r.id), r]));

export const badge = ({ label, tone }) => html`<span class="${['badge', tone]}">${label}</span>`;

const emptyStates = () => ({
  overdue: {
    icon: 'check',
    tone: 'success',
    title: t('view.tasks.empty.overdue.title', 'Просроченных задач нет'),
    description: t('view.tasks.empty.overdue.desc', 'Отличная работа! Все плановые работы выполнены в срок.'),
    primaryAction: { label: t('view.tasks.empty.overdue.all', 'Показать все задачи'), dataset: { act: 'reset' } },
  },
  filtered: {
    icon: 'search',
    tone: 'neutral',
    title: t('view.tasks.empty.filtered.title', 'Ничего не найдено'),
    description: t('view.tasks.empty.filtered.desc', 'По заданным фильтрам задач нет. Измените условия или сбросьте фильтры.'),
    primaryAction: { label: t('view.tasks.empty.filtered.reset', 'Сбросить фильтры'), dataset: { act: 'reset' } },
  },
  none: {
    icon: 'list',
    tone: 'brand',
    title: t('view.tasks.empty.none.title', 'Пока нет задач'),
    description: t('view.tasks.empty.none.desc', 'Создайте первую задачу, чтобы не забыть о плановых работах с клиентами и заказами.'),
    primaryAction: { label: t('view.tasks.empty.none.add', 'Создать задачу'), dataset: { act: 'add' } },
  },
});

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
    orderNumbers: await orderNumbers(asList(tasks).map((task) => task.order_id)),
    shops: sortedBy(shops, 'name'),
    users: sortedBy(shownAccounts(users), 'full_name'),
    clients: sortedBy(clients, 'full_name'),
    leads: sortedBy(leads, 'full_name'),
  };
}

/** The title cell: the title, the description and the link line under it. */
export function taskTitleCell(task, names, { dashWithoutLink = true } = {}) {
  const link = linkLine(task, names);
  return html`<div class="${['task-title', isDone(task) && 'is-done']}">${text(task.title) === '' ? '—' : task.title}</div>
    ${text(task.description) !== '' ? html`<div class="small muted task-desc">${task.description}</div>` : ''}
    ${link !== null || dashWithoutLink ? html`<div class="small muted task-link">${link ?? '—'}</div>` : ''}`;
}

/** render(container, { q, shop, status, priority }): the search and filter values to start from. */
export async function render(container, filters = {}) {
  const keep = {
    q: text(filters?.q), shop: text(filters?.shop), status: text(filters?.status), priority: text(filters?.priority),
  };
  const lists = await loadList(container, {
    load: loadTaskLists,
    columns: 7,
    className: 'tasks-view',
    errorTitle: t('view.tasks.loadError', 'Не удалось загрузить задачи'),
    errorHint: t('view.tasks.loadErrorHint', 'Проверьте соединение и попробуйте снова.'),
    retry: () => render(container, keep),
  });
  if (!lists) return;

  const { tasks, shops, users, clients, leads } = lists;
  const shopById = byId(shops);
  const userById = byId(users);
  const names = { leadById: byId(leads), clientById: byId(clients), orderNumbers: lists.orderNumbers };
  const formLists = { shops, users, clients, leads };
  const today = todayText();
  const empty = emptyStates();
  const statusValue = () => container.querySelector('[data-filter="status"]')?.value ?? '';

  let view = null;
  const rerender = () => render(container, view ? view.state() : keep);
  view = listView(container, {
    className: 'tasks-view',
    actions: html`<button type="button" class="btn primary" data-act="add">${t('view.tasks.add', '+ Задача')}</button>`,
    search: {
      placeholder: t('view.tasks.searchPh', 'Поиск по заголовку, описанию…'),
      label: t('view.tasks.searchPh', 'Поиск по заголовку, описанию…'),
    },
    filters: [
      {
        key: 'shop',
        label: t('view.tasks.col.shop', 'Точка'),
        all: t('view.tasks.filter.allShops', 'Все точки'),
        options: shops.map((s) => ({ value: s.id, label: s.name })),
        match: (task, v) => text(task.shop_id) === v,
      },
      {
        key: 'status',
        label: t('view.tasks.col.status', 'Статус'),
        all: t('view.tasks.filter.allStatuses', 'Все статусы'),
        options: [
          { value: 'open', label: t('view.tasks.status.open', 'Открыта') },
          { value: 'done', label: t('view.tasks.status.done', 'Выполнена') },
          { value: 'overdue', label: t('view.tasks.filter.overdue', 'Просроченные') },
        ],
        match: (task, v) => (v === 'overdue' ? isOverdue(task, today) : text(task.status) === v),
      },
      {
        key: 'priority',
        label: t('view.tasks.col.priority', 'Приоритет'),
        all: t('view.tasks.filter.anyPriority', 'Любой приоритет'),
        options: PRIORITIES.map((p) => ({ value: p.value, label: priorityLabel(p) })),
        match: (task, v) => text(task.priority) === v,
      },
    ],
    columns: [
      { title: t('view.tasks.col.task', 'Задача'), cell: (task) => taskTitleCell(task, names) },
      { title: t('view.tasks.col.due', 'Срок'), className: 'mono nowrap', cell: (task) => formatDay(task.due_date) },
      { title: t('view.tasks.col.priority', 'Приоритет'), cell: (task) => badge(priorityBadge(task.priority)) },
      { title: t('view.tasks.col.status', 'Статус'), cell: (task) => badge(statusBadge(task, today)) },
      { title: t('view.tasks.col.assignee', 'Ответственный'), cell: (task) => userById.get(text(task.assigned_to_id))?.full_name ?? '—' },
      { title: t('view.tasks.col.shop', 'Точка'), cell: (task) => shopById.get(text(task.shop_id))?.name ?? '—' },
    ],
    rowActions: (task) => [
      !isDone(task) && { act: 'complete', label: t('view.tasks.act.complete', 'Выполнить'), tone: 'primary' },
      { act: 'edit', label: t('view.tasks.act.edit', 'Изменить') },
      { act: 'delete', label: t('view.tasks.act.delete', 'Удалить'), tone: 'danger' },
    ],
    rows: filterTasks(tasks, {}, today),
    text: (task) => [task.title, task.description],
    empty: { none: empty.none, filtered: () => (statusValue() === 'overdue' ? empty.overdue : empty.filtered) },
    state: keep,
    on: {
      add: () => openTaskModal({ ...formLists, onSaved: rerender }),
      complete: (task) => task && confirmComplete(task, rerender),
      edit: (task) => task && openTaskModal({ ...formLists, task, onSaved: rerender }),
      delete: (task) => task && confirmDelete(task, rerender),
    },
  });
}

function confirmComplete(task, after) {
  return confirmDialog({
    title: t('view.tasks.complete.title', 'Выполнить задачу'),
    text: t('view.tasks.complete.text', 'Отметить «{title}» выполненной?', { title: text(task.title) }),
    confirmText: t('view.tasks.act.complete', 'Выполнить'),
    cancelText: t('view.tasks.act.cancel', 'Отмена'),
    danger: false,
    onConfirm: async () => {
      await completeTask(task.id);
      showToast(t('view.tasks.toast.completed', 'Задача выполнена'), 'success');
      closeModal();
      await after();
    },
  });
}

function confirmDelete(task, after) {
  return confirmDialog({
    title: t('view.tasks.delete.title', 'Удаление задачи'),
    text: t('view.tasks.delete.text', 'Удалить задачу «{title}»?', { title: text(task.title) }),
    confirmText: t('view.tasks.act.delete', 'Удалить'),
    cancelText: t('view.tasks.act.cancel', 'Отмена'),
    onConfirm: async () => {
      await deleteTask(task.id);
      showToast(t('view.tasks.toast.deleted', 'Задача удалена'), 'success');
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
  const T = task ?? {};
  const due = text(hasValue(T.due_date) ? T.due_date : dueDate ?? '').slice(0, 10);
  const body = html`<form class="task-form" novalidate>
    ${raw(textField({
    name: 'title', label: t('view.tasks.form.title', 'Заголовок'), value: T.title, placeholder: t('view.tasks.form.titlePh', 'Кратко о задаче'), required: true,
  }))}
    ${raw(textAreaField({ name: 'description', label: t('view.tasks.form.description', 'Описание'), value: T.description, rows: 3 }))}
    <div class="form-grid">
      ${raw(dateField({ name: 'due_date', label: t('view.tasks.form.due', 'Срок выполнения'), value: due, required: true }))}
      ${raw(selectField({
    name: 'priority', label: t('view.tasks.col.priority', 'Приоритет'), value: hasValue(T.priority) ? T.priority : 'medium', options: priorityChoices(T.priority), emptyLabel: '',
  }))}
      ${raw(selectField({
    name: 'status', label: t('view.tasks.col.status', 'Статус'), value: hasValue(T.status) ? T.status : 'open', options: statusChoices(T.status), emptyLabel: '',
  }))}
      ${raw(selectField({
    name: 'assigned_to_id',
    label: t('view.tasks.col.assignee', 'Ответственный'),
    value: hasValue(T.assigned_to_id) ? T.assigned_to_id : defaultMasterId,
    options: toOptions(users, 'id', 'full_name'),
    emptyLabel: t('view.tasks.form.noAssignee', '— не назначен —'),
  }))}
      ${raw(selectField({
    name: 'shop_id',
    label: t('view.tasks.form.shop', 'Торговая точка'),
    value: hasValue(T.shop_id) && Number(T.shop_id) !== 0 ? T.shop_id : defaultShopId,
    options: toOptions(shops, 'id', 'name'),
    emptyLabel: t('view.tasks.form.chooseShop', '— выберите точку —'),
    required: true,
  }))}
      ${raw(selectField({
    name: 'client_id', label: t('view.tasks.form.client', 'Клиент'), value: T.client_id, options: toOptions(clients, 'id', 'full_name'), emptyLabel: t('view.tasks.form.noClient', '— без клиента —'),
  }))}
      ${raw(selectField({
    name: 'lead_id', label: t('view.tasks.form.lead', 'Лид'), value: T.lead_id, options: toOptions(leads, 'id', 'full_name'), emptyLabel: t('view.tasks.form.noLead', '— без лида —'),
  }))}
    </div>
    <div class="form-actions">
      <button type="button" class="btn" data-act="close">${t('view.tasks.act.cancel', 'Отмена')}</button>
      <button type="submit" class="btn primary">${isNew ? t('view.tasks.act.create', 'Создать') : t('view.tasks.act.save', 'Сохранить')}</button>
    </div>
  </form>`;
  const dialog = openModal({
    title: isNew ? t('view.tasks.form.newTitle', 'Новая задача') : t('view.tasks.form.editTitle', 'Задача — {title}', { title: text(T.title) }),
    body,
  });
  const form = dialog.querySelector('form.task-form');
  onAction(form, { close: () => closeModal() });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const button = form.querySelector('[type="submit"]');
    if (button.disabled) return;
    submitForm(form, async (values) => {
      const input = taskInput(values, task);
      if (isNew) await createTask(input);
      else await updateTask(task.id, input);
      showToast(isNew ? t('view.tasks.toast.created', 'Задача создана') : t('view.tasks.toast.updated', 'Задача обновлена'), 'success');
      closeModal();
      await onSaved?.();
    });
  });
  form.querySelector('[name="title"]')?.focus();
  return dialog;
}
