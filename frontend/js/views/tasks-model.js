// What the tasks view and the calendar compute without a page: priorities and statuses with
// their badges, done and overdue, the list's filter and order, a task's link line and the input
// the task form sends. Kept apart from the views so node tests reach it.
import { t } from '../i18n.js';
import { text, own, ruCompare } from '../kit/text.js';
import { localDay as localDate } from '../kit/format.js';

export const PRIORITIES = Object.freeze([
  { value: 'low', label: 'Низкий', tone: 'gray' },
  { value: 'medium', label: 'Средний', tone: 'amber' },
  { value: 'high', label: 'Высокий', tone: 'red' },
]);

export const STATUSES = Object.freeze([
  { value: 'open', label: 'Открыта' },
  { value: 'done', label: 'Выполнена' },
]);

/** The choices of a selector, with a stored value it does not know kept as one more choice. */
export function choicesKeeping(options, stored) {
  if (stored === null || stored === undefined || stored === '') return options;
  return options.some((o) => o.value === stored) ? options : [...options, { value: stored, label: String(stored) }];
}

/** A priority's word in the interface language. */
export const priorityLabel = (p) => t(`view.tasks.priority.${p.value}`, p.label);

/** A status's word in the interface language. */
export const statusLabel = (s) => t(`view.tasks.status.${s.value}`, s.label);

/** The priority and status selectors' choices in the interface language, keeping a stored value they do not know. */
export const priorityChoices = (stored) => choicesKeeping(PRIORITIES.map((p) => ({ value: p.value, label: priorityLabel(p) })), stored);
export const statusChoices = (stored) => choicesKeeping(STATUSES.map((s) => ({ value: s.value, label: statusLabel(s) })), stored);

const PRIORITY_BY_VALUE = Object.freeze(Object.fromEntries(PRIORITIES.map((p) => [p.value, p])));

/** The label and badge tone of a priority; an unknown word is shown as written, none as "—". */
export function priorityBadge(priority) {
  const key = text(priority);
  if (own(PRIORITY_BY_VALUE, key)) return { label: priorityLabel(PRIORITY_BY_VALUE[key]), tone: PRIORITY_BY_VALUE[key].tone };
  return { label: key === '' ? '—' : key, tone: 'gray' };
}

const RANK = Object.freeze({ high: 0, medium: 1, low: 2 });

/** Ordering weight of a priority: high first, an unknown word last. */
export const priorityRank = (priority) => (own(RANK, text(priority)) ? RANK[text(priority)] : 3);

/** A copy sorted by one text field in Russian collation, a missing one counting as empty. */
export const sortedBy = (list, key) => (Array.isArray(list) ? list.slice() : []).sort((a, b) => ruCompare(a?.[key], b?.[key]));

/** A local calendar date as YYYY-MM-DD. */
export { localDate };

export const todayText = () => localDate(new Date());

export const isDone = (task) => text(task?.status) === 'done';

/** The day a task is due on: the date part of its due text as written, no time-zone shift. */
export const taskDay = (task) => text(task?.due_date).slice(0, 10);

export const isOverdue = (task, today = todayText()) => !isDone(task) && taskDay(task) < today;

/** The status badge: done, overdue or open. */
export function statusBadge(task, today = todayText()) {
  if (isDone(task)) return { label: t('view.tasks.status.done', 'Выполнена'), tone: 'green' };
  if (isOverdue(task, today)) return { label: t('view.tasks.status.overdue', 'Просрочена'), tone: 'red' };
  return { label: t('view.tasks.status.open', 'Открыта'), tone: 'amber' };
}

const present = (v) => v !== undefined && v !== null && v !== '';

/** What a task is tied to, the first that applies; null when nothing. */
export function linkLine(task, { leadById = new Map(), clientById = new Map(), orderNumbers = new Map() } = {}) {
  if (present(task?.order_id)) {
    return t('view.tasks.link.order', 'Заказ №{number}', { number: orderNumbers.get(String(task.order_id)) ?? task.order_id });
  }
  if (present(task?.lead_id)) {
    return t('view.tasks.link.lead', 'Лид: {name}', { name: leadById.get(String(task.lead_id))?.full_name ?? `#${task.lead_id}` });
  }
  if (present(task?.client_id)) {
    return t('view.tasks.link.client', 'Клиент: {name}', { name: clientById.get(String(task.client_id))?.full_name ?? `#${task.client_id}` });
  }
  return null;
}

/** Whether any of the four filter values narrows the list. */
export const anyFilter = (filters) => ['q', 'shop', 'status', 'priority'].some((k) => text(filters?.[k]).trim() !== '');

/** The tasks the filters let through, open first, then by due text, then by id. */
export function filterTasks(tasks, filters = {}, today = todayText()) {
  const shop = text(filters.shop);
  const status = text(filters.status);
  const priority = text(filters.priority);
  const needle = text(filters.q).trim().toLowerCase();
  const shown = (Array.isArray(tasks) ? tasks : []).filter((task) => {
    if (shop !== '' && text(task.shop_id) !== shop) return false;
    if (status === 'overdue') {
      if (!isOverdue(task, today)) return false;
    } else if (status !== '' && text(task.status) !== status) return false;
    if (priority !== '' && text(task.priority) !== priority) return false;
    if (needle !== '' && !`${text(task.title)} ${text(task.description)}`.toLowerCase().includes(needle)) return false;
    return true;
  });
  return shown.sort(listOrder);
}

const byText = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

function listOrder(a, b) {
  return (Number(isDone(a)) - Number(isDone(b))) || byText(text(a.due_date), text(b.due_date)) || Number(a.id) - Number(b.id);
}

/** Which empty state the list shows when no task is left. */
export function emptyKind(filters) {
  if (text(filters?.status) === 'overdue') return 'overdue';
  return anyFilter(filters) ? 'filtered' : 'none';
}

const idOrNull = (v) => {
  if (!present(v)) return null;
  const n = Number(v);
  return Number.isFinite(n) ? n : null;
};

/**
 * The TaskInput of the form's values, or throws the message that stops the save. Without a
 * task it is a new one; `now` gives the completion time of a task saved as done.
 */
export function taskInput(values, task = null, now = () => new Date()) {
  const title = text(values.title).trim();
  const due = text(values.due_date).slice(0, 10);
  if (title === '') throw new Error(t('view.tasks.err.title', 'Укажите заголовок задачи'));
  if (due === '') throw new Error(t('view.tasks.err.due', 'Укажите срок выполнения'));
  const shopId = Number(values.shop_id);
  if (!present(values.shop_id) || !Number.isFinite(shopId) || shopId === 0) throw new Error(t('view.tasks.err.shop', 'Выберите торговую точку'));
  const status = present(values.status) ? text(values.status) : task ? text(task.status) || 'open' : 'open';
  const priority = present(values.priority) ? text(values.priority) : (task && text(task.priority)) || 'medium';
  let completedAt = null;
  if (status === 'done') completedAt = present(task?.completed_at) ? task.completed_at : now().toISOString();
  return {
    title,
    description: text(values.description),
    due_date: due,
    completed_at: completedAt,
    priority,
    status,
    client_id: idOrNull(values.client_id),
    created_by_id: null,
    lead_id: idOrNull(values.lead_id),
    order_id: task ? idOrNull(task.order_id) : null,
    shop_id: shopId,
    assigned_to_id: idOrNull(values.assigned_to_id),
  };
}
