// What the calendar computes without a page: the six-week grid of a month, the month steps,
// the tasks its filters keep, the chips of a day cell, the order of the day panel and the
// counters. Kept apart from the view so node tests reach it.
import { t } from '../i18n.js';
import { text, pad2 } from '../kit/text.js';
import { isDone, taskDay, priorityRank, localDate } from './tasks-model.js';

export const WEEKDAYS_SHORT = Object.freeze(['Пн', 'Вт', 'Ср', 'Чт', 'Пт', 'Сб', 'Вс']);
export const WEEKDAYS = Object.freeze(['понедельник', 'вторник', 'среда', 'четверг', 'пятница', 'суббота', 'воскресенье']);
export const MONTHS = Object.freeze([
  'Январь', 'Февраль', 'Март', 'Апрель', 'Май', 'Июнь', 'Июль', 'Август', 'Сентябрь', 'Октябрь', 'Ноябрь', 'Декабрь',
]);
export const MONTHS_OF = Object.freeze([
  'января', 'февраля', 'марта', 'апреля', 'мая', 'июня', 'июля', 'августа', 'сентября', 'октября', 'ноября', 'декабря',
]);

// The Russian words back the keys: a month's name, its name after a day number, and the weekdays.
const monthName = (month) => t(`view.calendar.month.${month + 1}`, MONTHS[month]);
const monthOf = (month) => t(`view.calendar.monthOf.${month + 1}`, MONTHS_OF[month]);
const weekday = (index) => t(`view.calendar.weekday.${index + 1}`, WEEKDAYS[index]);

/** The grid's column heads, Monday first, in the interface language. */
export const weekdaysShort = () => WEEKDAYS_SHORT.map((d, i) => t(`view.calendar.weekdayShort.${i + 1}`, d));

export const CHIPS_PER_DAY = 4;

/** Monday 0 … Sunday 6. */
const mondayIndex = (date) => (date.getDay() + 6) % 7;

/**
 * The 42 local days shown for a month (month 0-11), from the Monday on or before its first day:
 * each { day: YYYY-MM-DD, number, inMonth }.
 */
export function monthGrid(year, month) {
  const first = new Date(year, month, 1);
  const lead = mondayIndex(first);
  const cells = [];
  for (let i = 0; i < 42; i += 1) {
    // Day arithmetic through the constructor keeps local midnight across clock changes.
    const date = new Date(year, month, 1 - lead + i);
    cells.push({ day: localDate(date), number: date.getDate(), inMonth: date.getMonth() === month });
  }
  return cells;
}

export const monthTitle = (year, month) => `${monthName(month)} ${year}`;

/** The month before (step -1) or after (step 1) the given one. */
export function stepMonth({ year, month }, step) {
  const index = year * 12 + month + step;
  return { year: Math.floor(index / 12), month: ((index % 12) + 12) % 12 };
}

/** The tasks of the chosen shop and master; no master on a task leaves it out once one is chosen. */
export function calendarTasks(tasks, { shop = '', master = '' } = {}) {
  return (Array.isArray(tasks) ? tasks : []).filter((task) => (text(shop) === '' || text(task.shop_id) === text(shop))
    && (text(master) === '' || text(task.assigned_to_id) === text(master)));
}

/** Tasks by their day; a task without a due date has none. */
export function groupByDay(tasks) {
  const days = new Map();
  for (const task of tasks) {
    const day = taskDay(task);
    if (day === '') continue;
    if (!days.has(day)) days.set(day, []);
    days.get(day).push(task);
  }
  return days;
}

/** What a day cell shows: its first open tasks by priority and id, and how many more there are. */
export function dayChips(tasksOfDay, limit = CHIPS_PER_DAY) {
  const open = (tasksOfDay ?? []).filter((t) => !isDone(t))
    .sort((a, b) => priorityRank(a.priority) - priorityRank(b.priority) || Number(a.id) - Number(b.id));
  return { chips: open.slice(0, limit), more: Math.max(0, open.length - limit) };
}

/** The hover text of a chip. */
export const chipHint = (task) => (text(task.description) !== '' ? `${text(task.title)} — ${task.description}` : text(task.title));

const plainCompare = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

/** The day panel's rows: open first, then by master's name, priority and id. */
export function dayPanelOrder(tasksOfDay, userById = new Map()) {
  const master = (task) => text(userById.get(text(task.assigned_to_id))?.full_name);
  return (tasksOfDay ?? []).slice().sort((a, b) => (Number(isDone(a)) - Number(isDone(b)))
    || plainCompare(master(a), master(b))
    || priorityRank(a.priority) - priorityRank(b.priority)
    || Number(a.id) - Number(b.id));
}

export function countOpenDone(tasks) {
  let done = 0;
  for (const task of tasks) if (isDone(task)) done += 1;
  return { open: tasks.length - done, done };
}

/** The counter line over the tasks due in the displayed month. */
export function monthCounter(tasks, year, month) {
  const prefix = `${year}-${pad2(month + 1)}-`;
  const { open, done } = countOpenDone(tasks.filter((t) => taskDay(t).startsWith(prefix)));
  return t('view.calendar.monthCounter', '{open} открытых · {done} выполнено за месяц', { open, done });
}

/** The day panel's heading of YYYY-MM-DD: "5 мая 2024 г., среда". */
export function dayHeading(day) {
  const [y, m, d] = day.split('-').map(Number);
  const date = new Date(y, m - 1, d);
  return t('view.calendar.dayHeading', '{day} {month} {year} г., {weekday}', {
    day: d, month: monthOf(m - 1), year: y, weekday: weekday(mondayIndex(date)),
  });
}
