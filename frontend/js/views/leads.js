// The leads page: every lead in a table with a search and filters by trade point, status and
// assignee; from here the wizard, the activity window, the conversion into an order, the
// deletion and the CSV export of one trade point's leads.
import { listLeads, listShops, listUsers, deleteLead, exportCsv } from '../api.js';
import {
  html, errorText, showToast, showError, confirmDialog, formatMoney, loadList, listView, text, asList, shownAccounts,
  ltr,
} from '../kit.js';
import { t, getLocale } from '../i18n.js';
import { createOrderFromLead } from './orders-form.js';
import { openLeadModal } from './leads-modal.js';
import { openLeadActivities } from './lead-activities.js';
import { LEAD_STATUSES, sourceLabel, leadStatusLabel, leadStatusTone, byName } from './leads-model.js';
import { openSavedFile } from '../open-file.js';
import { orderNumbers, orderRef } from './order-numbers.js';

export { openLeadModal, openLeadActivities, createOrderFromLead };

const COLUMNS = 9;

const cell = (value) => (text(value).trim() === '' ? t('view.leads.cellEmpty', '—') : value);

// The status, and beside it the order a converted lead became.
function statusCell(lead, numbers) {
  const status = text(lead.status) === '' ? cell('') : html`<span class="${['badge', leadStatusTone(lead.status)]}">${leadStatusLabel(lead.status)}</span>`;
  if (lead.converted_to_order_id == null) return status;
  return html`${status} <span class="badge green" title="${t('view.leads.convertedTitle', 'Лид конвертирован в заказ')}">${t('view.leads.converted', 'В заказ №{number}', { number: orderRef(numbers, lead.converted_to_order_id) })}</span>`;
}

const emptyStates = () => ({
  none: {
    icon: 'target',
    tone: 'brand',
    title: t('view.leads.empty.none.title', 'Пока нет лидов'),
    description: t('view.leads.empty.none.desc', 'Добавьте первый лид, чтобы отслеживать потенциальные продажи и конвертировать их в заказы.'),
    primaryAction: { label: t('view.leads.empty.none.add', 'Создать лид'), dataset: { act: 'add' } },
  },
  filtered: {
    icon: 'search',
    tone: 'neutral',
    title: t('view.leads.empty.filtered.title', 'Ничего не найдено'),
    description: t('view.leads.empty.filtered.desc', 'По заданным фильтрам лидов нет. Измените условия или сбросьте фильтры.'),
    primaryAction: { label: t('view.leads.empty.filtered.reset', 'Сбросить фильтры'), dataset: { act: 'reset' } },
  },
});

/** render(container, { q, shop, status, user }): the filter values to start from. */
export async function render(container, filters = {}) {
  const start = { q: text(filters?.q), shop: text(filters?.shop), status: text(filters?.status), user: text(filters?.user) };
  const loaded = await loadList(container, {
    load: async () => {
      const lists = await Promise.all([listLeads(null), listShops(), listUsers()]);
      return [...lists, await orderNumbers(asList(lists[0]).map((l) => l.converted_to_order_id))];
    },
    columns: COLUMNS,
    className: 'leads-view',
    errorTitle: t('view.leads.loadError', 'Не удалось загрузить лиды'),
    errorHint: t('view.leads.loadErrorHint', 'Проверьте соединение и попробуйте снова.'),
    retry: () => render(container, start),
  });
  if (!loaded) return;
  const locale = getLocale();
  const numbers = loaded[3];
  const [leads, shops, users] = loaded.slice(0, 3).map((list, i) => (i === 2 ? shownAccounts(list) : asList(list).slice()).sort(byName(i === 1 ? 'name' : 'full_name', locale)));
  const shopById = new Map(shops.map((s) => [text(s.id), s]));
  const userById = new Map(users.map((u) => [text(u.id), u]));

  let view = null;
  const rerender = () => render(container, view ? view.state() : start);
  const context = { shops, users, onSaved: rerender };
  const col = (key, fallback, cellOf, extra = {}) => ({ title: t(`view.leads.col.${key}`, fallback), cell: cellOf, ...extra });
  view = listView(container, {
    className: 'leads-view',
    actions: html`<button type="button" class="btn" data-act="export" title="${t('view.leads.exportTitle', 'Выгрузить лиды (с учётом фильтра по точке) в CSV')}">${t('view.leads.exportLabel', 'Экспорт CSV')}</button>
      <button type="button" class="btn primary" data-act="add">${t('view.leads.add', '+ Лид')}</button>`,
    search: {
      placeholder: t('view.leads.searchPh', 'Поиск по имени, телефону, email, комментарию…'),
      label: t('view.leads.searchPh', 'Поиск по имени, телефону, email, комментарию…'),
    },
    filters: [
      {
        key: 'shop',
        label: t('view.leads.col.shop', 'Точка'),
        all: t('view.leads.filter.allShops', 'Все точки'),
        options: shops.map((s) => ({ value: s.id, label: s.name })),
        match: (l, v) => text(l.shop_id) === v,
      },
      {
        key: 'status',
        label: t('view.leads.col.status', 'Статус'),
        all: t('view.leads.filter.allStatuses', 'Все статусы'),
        options: LEAD_STATUSES.map((s) => ({ value: s.value, label: leadStatusLabel(s.value) })),
        match: (l, v) => text(l.status) === v,
      },
      {
        key: 'user',
        label: t('view.leads.col.assignee', 'Ответственный'),
        all: t('view.leads.filter.allUsers', 'Все ответственные'),
        options: users.map((u) => ({ value: u.id, label: text(u.full_name) !== '' ? u.full_name : `#${u.id}` })),
        match: (l, v) => l.assigned_to_id != null && text(l.assigned_to_id) === v,
      },
    ],
    columns: [
      col('name', 'Имя', (l) => cell(l.full_name), { className: 'strong' }),
      col('phone', 'Телефон', (l) => html`<bdi dir="ltr">${cell(l.phone)}</bdi>`),
      col('source', 'Источник', (l) => cell(text(l.source) === '' ? '' : sourceLabel(l.source))),
      col('status', 'Статус', (l) => statusCell(l, numbers)),
      col('budget', 'Бюджет', (l) => cell(l.budget === undefined || l.budget === null ? '' : formatMoney(l.budget)), { className: 'mono num', headClass: 'num' }),
      col('assignee', 'Ответственный', (l) => cell(userById.get(text(l.assigned_to_id))?.full_name)),
      col('shop', 'Точка', (l) => cell(shopById.get(text(l.shop_id))?.name)),
      col('comment', 'Комментарий', (l) => cell(l.comment), { className: 'lead-comment' }),
    ],
    rowActions: (l) => [
      l.converted_to_order_id == null && { act: 'convert', label: t('view.leads.convert', 'В заказ'), tone: 'primary' },
      { act: 'activities', label: t('view.leads.activities', 'Активности'), title: t('view.leads.activitiesTitle', 'Лента активностей по лиду') },
      { act: 'edit', label: t('view.leads.edit', 'Изменить') },
      { act: 'delete', label: t('view.leads.delete', 'Удалить'), tone: 'danger' },
    ],
    rows: leads,
    text: (l) => [l.full_name, l.phone, l.email, l.comment],
    empty: emptyStates(),
    state: start,
    on: {
      add: () => openLeadModal(context),
      export: () => exportLeads(view.state().shop ?? ''),
      convert: (lead) => lead && createOrderFromLead(lead),
      activities: (lead) => lead && openLeadActivities({ lead, onSaved: rerender }),
      edit: (lead) => lead && openLeadModal({ ...context, lead }),
      delete: (lead) => lead && confirmLeadDelete(lead, rerender),
    },
  });
}

async function exportLeads(shop) {
  try {
    const path = await exportCsv('leads', shop === '' ? null : Number(shop));
    showToast(t('view.leads.csvSaved', 'CSV сохранён: {path}', { path: text(path) }), 'success');
    await openSavedFile(path);
  } catch (err) {
    showError(errorText(err));
  }
}

function confirmLeadDelete(lead, after) {
  confirmDialog({
    title: t('view.leads.delete.title', 'Удаление лида'),
    text: t('view.leads.delete.text', 'Удалить лид «{name}»?', { name: text(lead.full_name) }),
    confirmText: t('view.leads.delete.confirm', 'Удалить'),
    cancelText: t('view.leads.delete.cancel', 'Отмена'),
    onConfirm: async () => {
      await deleteLead(lead.id);
      showToast(t('view.leads.toast.deleted', 'Лид удалён'), 'success');
      after();
    },
  });
}
