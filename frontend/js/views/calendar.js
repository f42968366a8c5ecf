// The calendar: open tasks on a month grid by their due day, read as visits per master, and a
// panel of the chosen day with every task of it. The month and the chosen day outlive a visit;
// the shop and master filters do not.
import { listTasks, completeTask, deleteTask } from '../api.js';
import {
  html, mount, onAction, showToast, showError, closeModal, confirmDialog, loadList, text, asList,
} from '../kit.js';
import { t } from '../i18n.js';
import { isDone, priorityBadge, statusBadge, todayText } from './tasks-model.js';
import { openTaskModal, loadTaskLists, taskTitleCell, badge } from './tasks.js';
import {
  weekdaysShort, monthGrid, monthTitle, stepMonth, calendarTasks, groupByDay, dayChips, chipHint, dayPanelOrder,
  countOpenDone, monthCounter, dayHeading,
} from './calendar-model.js';


const byId = (list) => new Map(list.map((r) => [String(r.id), r]));

// Kept for as long as the page runs.
const shown = { year: null, month: null, selected: null };

/** Forgets the month and the chosen day, as a fresh start of the page would. */
export function resetCalendarState() {
  shown.year = null;
  shown.month = null;
  shown.selected = null;
}

function gridMarkup(tasks, today) {
  const byDay = groupByDay(tasks);
  const cells = monthGrid(shown.year, shown.month).map((cell) => {
    const { chips, more } = dayChips(byDay.get(cell.day));
    const late = cell.day < today;
    return html`<div class="${['cal-cell', !cell.inMonth && 'is-other', cell.day === today && 'is-today', cell.day === shown.selected && 'is-selected']}"
        data-act="day" data-day="${cell.day}">
      <div class="cal-num">${cell.number}</div>
      ${chips.map((task) => html`<div class="${['cal-chip', late && 'is-overdue']}" data-task="${task.id}" title="${chipHint(task)}">${text(task.title) === '' ? '—' : task.title}</div>`)}
      ${more > 0 ? html`<div class="cal-more">${t('view.calendar.more', '+{n} ещё', { n: more })}</div>` : ''}
    </div>`;
  });
  return html`<div class="cal-grid">
    ${weekdaysShort().map((d) => html`<div class="cal-head">${d}</div>`)}
    ${cells}
  </div>`;
}

function panelMarkup(tasks, today, { userById, names }) {
  if (!shown.selected) {
    return html`<div class="empty cal-hint">${t('view.calendar.pickDay', 'Выберите день в сетке, чтобы увидеть записи (график визитов по мастерам).')}</div>`;
  }
  const rows = dayPanelOrder(groupByDay(tasks).get(shown.selected) ?? [], userById);
  const { open, done } = countOpenDone(rows);
  const body = rows.length
    ? rows.map((task) => html`<tr data-id="${task.id}" class="${[isDone(task) && 'is-done']}">
        <td>${taskTitleCell(task, names, { dashWithoutLink: false })}</td>
        <td>${userById.get(text(task.assigned_to_id))?.full_name ?? '—'}</td>
        <td>${badge(priorityBadge(task.priority))}</td>
        <td>${badge(statusBadge(task, today))}</td>
        <td class="col-actions"><div class="row-btns">
          ${isDone(task) ? '' : html`<button type="button" class="btn small primary" data-act="complete">${t('view.tasks.act.complete', 'Выполнить')}</button>`}
          <button type="button" class="btn small" data-act="edit">${t('view.tasks.act.edit', 'Изменить')}</button>
          <button type="button" class="btn small danger" data-act="delete">${t('view.tasks.act.delete', 'Удалить')}</button>
        </div></td>
      </tr>`)
    : html`<tr class="empty-row"><td class="empty" colspan="5">${t('view.calendar.dayEmpty', 'На этот день записей нет')}</td></tr>`;
  return html`<div class="cal-day-head">
      <span class="strong" data-ref="dayTitle">${dayHeading(shown.selected)}</span>
      <span class="muted">${t('view.calendar.dayCounter', '{open} откр. · {done} выполн.', { open, done })}</span>
    </div>
    <div class="table-wrap list-table-wrap">
      <table class="data data-table list-table wrap-actions">
        <thead><tr>
          <th>${t('view.calendar.col.entry', 'Запись')}</th><th>${t('view.calendar.col.master', 'Мастер')}</th>
          <th>${t('view.tasks.col.priority', 'Приоритет')}</th><th>${t('view.tasks.col.status', 'Статус')}</th><th class="col-actions"></th>
        </tr></thead>
        <tbody>${body}</tbody>
      </table>
    </div>`;
}

export async function render(container) {
  if (shown.year === null) {
    const now = new Date();
    shown.year = now.getFullYear();
    shown.month = now.getMonth();
  }
  const lists = await loadList(container, {
    load: loadTaskLists,
    columns: 7,
    className: 'calendar-view',
    errorTitle: t('view.calendar.loadError', 'Ошибка загрузки'),
    retry: () => render(container),
  });
  if (!lists) return;
  const { shops, users, clients, leads } = lists;
  let tasks = lists.tasks;
  const userById = byId(users);
  const names = { leadById: byId(leads), clientById: byId(clients), orderNumbers: lists.orderNumbers };
  const formLists = { shops, users, clients, leads };

  const root = mount(container, html`<div class="calendar-view">
    <div class="page-actions">
      <button type="button" class="btn primary" data-act="add">${t('view.calendar.add', '+ Запись')}</button>
    </div>
    <div class="cal-nav">
      <button type="button" class="btn" data-act="prev" title="${t('view.calendar.prev', 'Предыдущий месяц')}">‹</button>
      <button type="button" class="btn" data-act="today">${t('view.calendar.today', 'Сегодня')}</button>
      <button type="button" class="btn" data-act="next" title="${t('view.calendar.next', 'Следующий месяц')}">›</button>
      <h2 class="cal-title" data-ref="title"></h2>
    </div>
    <div class="toolbar list-toolbar">
      <select class="list-filter" data-ref="shop" aria-label="${t('view.tasks.col.shop', 'Точка')}">
        <option value="">${t('view.tasks.filter.allShops', 'Все точки')}</option>
        ${shops.map((s) => html`<option value="${s.id}">${s.name}</option>`)}
      </select>
      <select class="list-filter" data-ref="master" aria-label="${t('view.calendar.col.master', 'Мастер')}">
        <option value="">${t('view.calendar.allMasters', 'Все мастера')}</option>
        ${users.map((u) => html`<option value="${u.id}">${u.full_name}</option>`)}
      </select>
      <span class="muted list-count" data-ref="count"></span>
    </div>
    <div class="cal-body">
      <div class="cal-month" data-ref="grid"></div>
      <div class="cal-day" data-ref="panel"></div>
    </div>
  </div>`).firstElementChild;

  const ref = (name) => root.querySelector(`[data-ref="${name}"]`);
  const shopSelect = ref('shop');
  const masterSelect = ref('master');
  const filters = () => ({ shop: shopSelect.value, master: masterSelect.value });

  const redraw = () => {
    const today = todayText();
    const kept = calendarTasks(tasks, filters());
    ref('title').textContent = monthTitle(shown.year, shown.month);
    ref('count').textContent = monthCounter(kept, shown.year, shown.month);
    mount(ref('grid'), gridMarkup(kept, today));
    mount(ref('panel'), panelMarkup(kept, today, { userById, names }));
  };

  // The day's panel sits below the month grid, out of sight on a low window: a chosen day
  // brings it into view.
  const showPanel = () => ref('panel').scrollIntoView({ block: 'nearest' });

  const refresh = async () => {
    try {
      tasks = asList(await listTasks(null));
    } catch (err) {
      showError(err);
    }
    if (root.isConnected) redraw();
  };

  const taskOf = (el) => tasks.find((task) => String(task.id) === el.closest('tr[data-id]')?.dataset.id);
  const ask = (task, { dialogTitle, question, confirmText, danger, run, success }) => confirmDialog({
    title: dialogTitle,
    text: question,
    confirmText,
    cancelText: t('view.tasks.act.cancel', 'Отмена'),
    danger,
    onConfirm: async () => {
      try {
        await run(task.id);
        showToast(success, 'success');
      } catch (err) {
        showError(err);
      }
      closeModal();
      await refresh();
    },
  });

  shopSelect.addEventListener('change', redraw);
  masterSelect.addEventListener('change', redraw);
  onAction(root, {
    prev: () => {
      Object.assign(shown, stepMonth(shown, -1));
      redraw();
    },
    next: () => {
      Object.assign(shown, stepMonth(shown, 1));
      redraw();
    },
    today: () => {
      const now = new Date();
      Object.assign(shown, { year: now.getFullYear(), month: now.getMonth(), selected: todayText() });
      redraw();
      showPanel();
    },
    day: (el) => {
      shown.selected = el.dataset.day;
      redraw();
      showPanel();
    },
    add: () => {
      const { shop, master } = filters();
      openTaskModal({
        ...formLists,
        dueDate: shown.selected ?? todayText(),
        defaultShopId: shop === '' ? undefined : Number(shop),
        defaultMasterId: master === '' ? undefined : Number(master),
        onSaved: refresh,
      });
    },
    edit: (el) => {
      const task = taskOf(el);
      if (task) openTaskModal({ ...formLists, task, onSaved: refresh });
    },
    complete: (el) => {
      const task = taskOf(el);
      if (!task) return;
      ask(task, {
        dialogTitle: t('view.tasks.complete.title', 'Выполнить задачу'),
        question: t('view.tasks.complete.text', 'Отметить «{title}» выполненной?', { title: text(task.title) }),
        confirmText: t('view.tasks.act.complete', 'Выполнить'),
        danger: false,
        run: completeTask,
        success: t('view.calendar.toast.completed', 'Запись выполнена'),
      });
    },
    delete: (el) => {
      const task = taskOf(el);
      if (!task) return;
      ask(task, {
        dialogTitle: t('view.calendar.delete.title', 'Удаление записи'),
        question: t('view.calendar.delete.text', 'Удалить запись «{title}»?', { title: text(task.title) }),
        confirmText: t('view.tasks.act.delete', 'Удалить'),
        danger: true,
        run: deleteTask,
        success: t('view.calendar.toast.deleted', 'Запись удалена'),
      });
    },
  });
  redraw();
}
