// The orders page: overdue orders marked first, then every order in a table with a trade-point
// filter, its status, its latest factory request and its money; from here the form, the card
// and the deletion. Also the CSV export, the revenue report and, under the franchise profile,
// a selection of orders for group printing, the sales journal and the joint factory mailing.
import {
  listShops, listClients, listOrders, listFactoryRequests, refreshOverdueOrders, deleteOrder, exportCsv,
  exportKorfaSalesJournal, exportRevenuePdf, exportKorfaLabelSheet, exportKorfaDeliverySheet, exportKorfaDriverList,
  exportKorfaPackerList, openOrReveal,
} from '../api.js';
import {
  html, raw, attrs, fragment, errorText, showToast, showError, openModal, closeModal, confirmDialog, dateField,
  loadList, listView, formatMoney, formatDateTime, text, asList, jobProgress, mount, runJob,
  onAction,
} from '../kit.js';
import { getLocale, t } from '../i18n.js';
import {
  isFranchise, orderNumberText, orderStatusBadge, factoryStatusBadge, factoryOverdue, latestFactoryRequests,
  documentEnabled, ensurePdfEngine, openSavedFile,
} from './orders-rules.js';
import { documentName } from '../profile-state.js';
import { openOrderForm, createOrderFromLead } from './orders-form.js';
import { openOrderCard } from './orders-card.js';
import { factoryPending, sendFactoryBatch } from './orders-factory.js';

export { createOrderFromLead };

const byText = (key) => (a, b) => text(a?.[key]).localeCompare(text(b?.[key]), getLocale());

export const GROUP_PRINTS = Object.freeze({
  label_l: { label: 'Наклейки A4 (L)', kind: 'export_korfa_label_sheet', run: (ids) => exportKorfaLabelSheet(ids, false) },
  label_s: { label: 'Наклейки A4 (S)', kind: 'export_korfa_label_sheet', run: (ids) => exportKorfaLabelSheet(ids, true) },
  delivery: { label: 'Наряды (листами)', kind: 'export_korfa_delivery_sheet', run: (ids) => exportKorfaDeliverySheet(ids) },
  driver: { label: 'Список водителя', kind: 'export_korfa_driver_list', run: (ids) => exportKorfaDriverList(ids) },
  packer: { label: 'Список сборщика', kind: 'export_korfa_packer_list', run: (ids) => exportKorfaPackerList(ids) },
});

const groupLabel = (key) => t(`view.orders.groupPrint.${key}`, GROUP_PRINTS[key].label);

export const revenueLabel = () => `${documentName('revenue_report', t('view.orders.doc.revenue_report', 'Отчёт по выручке'))} (PDF)`;

const emptyStates = () => ({
  filtered: {
    icon: 'search',
    tone: 'neutral',
    title: t('view.orders.empty.filtered.title', 'Ничего не найдено'),
    description: t('view.orders.empty.filtered.desc', 'По выбранной точке заказов нет. Сбросьте фильтр, чтобы увидеть все.'),
    primaryAction: { label: t('view.orders.empty.filtered.reset', 'Сбросить фильтры'), dataset: { act: 'reset' } },
  },
  none: {
    icon: 'cart',
    tone: 'brand',
    title: t('view.orders.empty.none.title', 'Пока нет предзаказов'),
    description: t('view.orders.empty.none.desc', 'Создайте первый предзаказ — выберите клиента или модель из каталога. Список появится здесь.'),
    primaryAction: { label: t('view.orders.empty.none.add', 'Создать предзаказ'), dataset: { act: 'add' } },
  },
});

async function loadOrders() {
  await refreshOverdueOrders().catch(() => {});
  const [shops, clients, orders] = await Promise.all([listShops(), listClients(null), listOrders(null)]);
  const requests = await listFactoryRequests(null).catch(() => []);
  return { shops, clients, orders, requests };
}

/** render(container, { shop }): the trade point to start from. */
export async function render(container, options = {}) {
  const keep = { shop: text(options?.shop) };
  const data = await loadList(container, {
    load: loadOrders,
    columns: 10,
    className: 'orders-view',
    errorTitle: t('view.orders.loadError', 'Не удалось загрузить заказы'),
    errorHint: t('view.orders.loadErrorHint', 'Проверьте соединение и попробуйте снова.'),
    retry: () => render(container, keep),
  });
  if (!data) return;

  const shops = asList(data.shops).slice().sort(byText('name'));
  const clients = asList(data.clients).slice().sort(byText('full_name'));
  const orders = asList(data.orders);
  const latest = latestFactoryRequests(data.requests);
  const franchise = isFranchise();
  const shopById = new Map(shops.map((s) => [String(s.id), s]));
  const clientById = new Map(clients.map((c) => [String(c.id), c]));
  const orderById = new Map(orders.map((o) => [String(o.id), o]));
  const inShop = (order, shop) => text(order.shop_id) === shop;

  // Ids in the order they were ticked; the group documents follow that order.
  let selected = [];
  let ticked = new Set();
  const select = (ids) => {
    selected = ids;
    ticked = new Set(ids);
  };
  if (franchise) select(factoryPending.list().filter((id) => orderById.has(String(id))));

  let view = null;
  const shopValue = () => (view ? view.state().shop ?? '' : keep.shop);
  const rerender = () => render(container, view ? view.state() : keep);
  // Rows paint a frame at a time, so the selection reads the records, not the boxes painted.
  const shownOrders = () => {
    const shop = shopValue();
    return shop === '' ? orders : orders.filter((o) => inShop(o, shop));
  };
  const paintedBoxes = () => [...view.root.querySelectorAll('tbody input[data-select]')];

  const selectAllLabel = t('view.orders.selectAll', 'Выбрать все');
  const selectColumn = {
    title: html`<input type="checkbox" id="selectAll" title="${selectAllLabel}" aria-label="${selectAllLabel}">`,
    headClass: 'col-select',
    className: 'col-select',
    cell: (order) => html`<input type="checkbox" data-select="${order.id}"${attrs({ checked: ticked.has(order.id) })} aria-label="${orderNumberText(order)}">`,
  };
  const money = (key, field, fallback) => ({
    title: t(`view.orders.col.${key}`, fallback), headClass: 'num', className: 'num nowrap', cell: (order) => formatMoney(order[field]),
  });
  const formContext = { shops, clients, onSaved: rerender };
  const byId = (order) => order && orderById.get(String(order.id));

  view = listView(container, {
    className: 'orders-view',
    actions: html`
      <button type="button" class="btn primary" id="addOrder" data-act="add">${t('view.orders.addOrder', '+ Заказ')}</button>
      <button type="button" class="btn" id="exportCsv" data-act="export-csv">${t('view.orders.exportCsv', 'Экспорт CSV')}</button>
      ${franchise ? html`<button type="button" class="btn" id="exportJournalXlsx" data-act="export-journal">${t('view.orders.exportJournal', 'Журнал продаж (XLSX)')}</button>` : ''}
      ${documentEnabled('revenue_report') ? html`<button type="button" class="btn" id="exportRevenue" data-act="export-revenue">${revenueLabel()}</button>` : ''}`,
    filters: [{
      key: 'shop',
      id: 'shopFilter',
      label: t('view.orders.col.shop', 'Точка'),
      all: t('view.orders.filter.allShops', 'Все точки'),
      options: shops.map((s) => ({ value: s.id, label: s.name })),
      match: inShop,
    }],
    count: { id: 'count' },
    columns: [
      ...(franchise ? [selectColumn] : []),
      { title: t('view.orders.col.number', 'Номер'), className: 'mono', cell: orderNumberText },
      { title: t('view.orders.col.client', 'Клиент'), cell: (order) => clientById.get(String(order.client_id))?.full_name ?? '—' },
      { title: t('view.orders.col.shop', 'Точка'), cell: (order) => shopById.get(String(order.shop_id))?.name ?? '—' },
      { title: t('view.orders.col.status', 'Статус'), cell: (order) => orderStatusBadge(order.status) },
      { title: t('view.orders.col.factory', 'Завод'), cell: (order) => factoryCell(latest.get(order.id) ?? null, order) },
      money('sum', 'total_amount', 'Сумма'),
      money('prepayment', 'prepayment', 'Предоплата'),
      money('discount', 'discount_amount', 'Скидка'),
      { title: t('view.orders.col.created', 'Создан'), className: 'nowrap muted', cell: (order) => formatDateTime(order.created_at) },
    ],
    rowActions: () => [
      { act: 'view', label: t('view.orders.act.details', 'Детали') },
      { act: 'edit', label: t('view.orders.act.edit', 'Изменить') },
      { act: 'delete', label: t('view.orders.act.delete', 'Удалить'), tone: 'danger' },
    ],
    rows: orders,
    empty: emptyStates(),
    state: keep,
    on: {
      add: () => openOrderForm(formContext),
      'export-csv': () => exportFile(() => exportCsv('orders', shopId(shopValue())), 'view.orders.toast.csvSaved', 'CSV сохранён: {path}'),
      'export-journal': (_, button) => exportFile(() => runWithProgress(() => exportKorfaSalesJournal(shopId(shopValue())), 'export_korfa_sales_journal', button), 'view.orders.toast.journalSaved', 'Журнал продаж сохранён: {path}'),
      'export-revenue': () => openRevenueDialog(),
      'group-print': (_, button) => runGroupPrint(button.dataset.print, selected.slice(), button),
      'factory-send': () => sendFactoryBatch(selected.map((id) => orderById.get(String(id))).filter(Boolean), { shops, clients, onSent: clearSelection }),
      'clear-selection': () => clearSelection(),
      view: (order) => byId(order) && openOrderCard({ refresh: rerender }, Number(order.id)),
      edit: (order) => byId(order) && openOrderForm({ ...formContext, order: byId(order) }),
      delete: (order) => byId(order) && confirmOrderDelete(byId(order), rerender),
    },
  });
  if (!franchise) return;

  const { root } = view;
  root.querySelector('.page-actions').after(fragment(html`<div class="toolbar group-print-bar" id="groupPrintBar" hidden>
    <span id="selCount" class="strong"></span>
    ${Object.keys(GROUP_PRINTS).map((key) => html`<button type="button" class="btn small" data-act="group-print" data-print="${key}">${groupLabel(key)}</button>`)}
    <button type="button" class="btn small primary" id="factoryBatchSend" data-act="factory-send">${t('view.orders.factory.sendBatch', 'Отправить запрос на завод')}</button>
    <button type="button" class="btn small" id="clearSelection" data-act="clear-selection">${t('view.orders.clearSelection', 'Снять выбор')}</button>
  </div>`));
  const selectAll = root.querySelector('#selectAll');
  const shownIds = new Set(shownOrders().map((o) => o.id));
  select(selected.filter((id) => shownIds.has(id)));

  const showSelection = () => {
    root.querySelector('#selCount').textContent = t('view.orders.selectedCount', 'Выбрано: {n}', { n: selected.length });
    root.querySelector('#groupPrintBar').hidden = selected.length === 0;
    if (!selectAll) return;
    const shown = shownOrders();
    const count = shown.filter((o) => ticked.has(o.id)).length;
    selectAll.checked = shown.length > 0 && count === shown.length;
    selectAll.indeterminate = count > 0 && count < shown.length;
  };
  function clearSelection() {
    select([]);
    factoryPending.clear();
    for (const box of paintedBoxes()) box.checked = false;
    showSelection();
  }

  root.addEventListener('change', (event) => {
    const box = event.target;
    if (!(box instanceof HTMLInputElement || box instanceof HTMLSelectElement)) return;
    if (box.dataset.filter === 'shop') {
      // A trade point chosen keeps only its own orders selected.
      const shown = new Set(shownOrders().map((o) => o.id));
      select(selected.filter((id) => shown.has(id)));
    } else if (box.dataset.select !== undefined) {
      const id = Number(box.dataset.select);
      select([...selected.filter((s) => s !== id), ...(box.checked ? [id] : [])]);
    } else if (box === selectAll) {
      const ids = shownOrders().map((o) => o.id);
      const shown = new Set(ids);
      select([...selected.filter((s) => !shown.has(s)), ...(selectAll.checked ? ids : [])]);
      for (const b of paintedBoxes()) b.checked = selectAll.checked;
    } else return;
    showSelection();
    if (box.dataset.filter === undefined) factoryPending.replace(selected);
  });
  showSelection();
}

function factoryCell(request, order) {
  return html`${factoryStatusBadge(request)}${factoryOverdue(request, order) ? html` <span class="badge red">${t('view.orders.factory.overdue', 'просрочен')}</span>` : ''}`;
}

export const renderOrdersView = render;

const shopId = (value) => (value === '' ? null : Number(value));

async function exportFile(run, key, fallback) {
  try {
    const path = await run();
    showToast(t(key, fallback, { path: text(path) }), 'success');
    await openOrReveal(path);
  } catch (err) {
    if (err?.cancelled) showToast(t('jobs.state.cancelled', 'Отменено'));
    else showError(errorText(err));
  }
}

// Where the page shows the bar of a job it started: under its actions.
function jobPlace(from) {
  const root = from?.closest?.('#view') ?? globalThis.document;
  let place = root?.querySelector?.('#ordersJob');
  if (!place) {
    const actions = root?.querySelector?.('.page-actions');
    if (!actions) return null;
    place = globalThis.document.createElement('div');
    place.id = 'ordersJob';
    place.className = 'orders-job';
    actions.after(place);
  }
  return place;
}

// A long export as a job: its bar with "Отменить" on the page while it runs; its result (the
// saved file's path) once it ends.
async function runWithProgress(start, kind, from) {
  const job = runJob(start, { kind });
  const place = jobPlace(from);
  if (place) jobProgress(place, job);
  try {
    return await job.result;
  } finally {
    if (place?.isConnected) mount(place, html``);
  }
}

export function confirmOrderDelete(order, after) {
  return confirmDialog({
    title: t('view.orders.delete.title', 'Удаление заказа'),
    text: t('view.orders.delete.text', 'Удалить заказ {no}?', { no: orderNumberText(order) }),
    confirmText: t('view.orders.delete.confirm', 'Удалить'),
    cancelText: t('view.orders.act.cancel', 'Отмена'),
    onConfirm: async () => {
      await deleteOrder(order.id);
      showToast(t('view.orders.toast.deleted', 'Заказ удалён'), 'success');
      await after?.();
    },
  });
}

export function openRevenueDialog() {
  const body = html`<form id="revenue-pdf-form" class="catalog-form" novalidate>
    <div class="form-grid">
      ${raw(dateField({ name: 'date_from', label: t('view.orders.rev.from', 'Дата с') }))}
      ${raw(dateField({ name: 'date_to', label: t('view.orders.rev.to', 'Дата по') }))}
    </div>
    <p class="muted small">${t('view.orders.rev.note', 'Пустые даты = весь период (учитываются выполненные заказы).')}</p>
    <div class="form-actions">
      <button type="button" class="btn" data-act="close">${t('view.orders.act.cancel', 'Отмена')}</button>
      <button type="submit" class="btn primary">${t('view.orders.rev.submit', 'Сформировать PDF')}</button>
    </div>
  </form>`;
  const dialog = openModal({ title: t('view.orders.rev.title', 'Отчёт по выручке (PDF)'), body });
  const form = dialog.querySelector('#revenue-pdf-form');
  const submit = form.querySelector('[type="submit"]');
  onAction(form, { close: () => closeModal() });
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    // The program draws this report itself: no browser is needed.
    if (submit.disabled) return;
    const label = submit.textContent;
    submit.disabled = true;
    submit.textContent = t('view.orders.rev.working', 'Формируем…');
    const from = form.elements.namedItem('date_from').value;
    const to = form.elements.namedItem('date_to').value;
    try {
      const path = await exportRevenuePdf(from === '' ? null : from, to === '' ? null : to);
      closeModal();
      showToast(t('view.orders.rev.saved', 'Отчёт сохранён'), 'success');
      await openSavedFile(path, t('view.orders.rev.name', 'Отчёт по выручке'));
    } catch (err) {
      showError(err);
      submit.disabled = false;
      submit.textContent = label;
    }
  });
  return dialog;
}

export async function runGroupPrint(key, ids, button) {
  if (!Object.prototype.hasOwnProperty.call(GROUP_PRINTS, key)) return;
  if (!ids.length) {
    showToast(t('view.orders.selectAtLeastOne', 'Выберите хотя бы один заказ'), 'error');
    return;
  }
  if (!(await ensurePdfEngine())) return;
  const label = groupLabel(key);
  const before = button?.textContent;
  if (button) {
    button.disabled = true;
    button.textContent = t('view.orders.preparing', 'Готовим…');
  }
  try {
    const path = await runWithProgress(() => GROUP_PRINTS[key].run(ids), GROUP_PRINTS[key].kind, button);
    showToast(t('view.orders.groupPrintSaved', '{label}: сохранено ({count})', { label, count: ids.length }), 'success');
    await openSavedFile(path, label);
  } catch (err) {
    if (err?.cancelled) showToast(t('jobs.state.cancelled', 'Отменено'));
    else showError(errorText(err));
  } finally {
    if (button) {
      button.textContent = before;
      button.disabled = false;
    }
  }
}
