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
  html, raw, attrs, mount, errorText, isForbiddenError, showToast, showError, openModal, closeModal, confirmDialog, dateField,
  emptyState, skeleton, startDrawing, formatMoney, formatDateTime, text, asList,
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
  label_l: { label: 'Наклейки A4 (L)', run: (ids) => exportKorfaLabelSheet(ids, false) },
  label_s: { label: 'Наклейки A4 (S)', run: (ids) => exportKorfaLabelSheet(ids, true) },
  delivery: { label: 'Наряды (листами)', run: (ids) => exportKorfaDeliverySheet(ids) },
  driver: { label: 'Список водителя', run: (ids) => exportKorfaDriverList(ids) },
  packer: { label: 'Список сборщика', run: (ids) => exportKorfaPackerList(ids) },
});

const groupLabel = (key) => t(`view.orders.groupPrint.${key}`, GROUP_PRINTS[key].label);

/** The rows a trade point shows, and the count line above them. */
export function shownOrders(orders, shop) {
  const list = asList(orders);
  const rows = text(shop) === '' ? list.slice() : list.filter((o) => text(o.shop_id) === text(shop));
  return { rows, count: t('view.orders.count', '{rows} из {total}', { rows: rows.length, total: list.length }) };
}

export const revenueLabel = () => `${documentName('revenue_report', t('view.orders.doc.revenue_report', 'Отчёт по выручке'))} (PDF)`;

function orderRow(order, { franchise, selected, clientById, shopById, latest }) {
  const request = latest.get(order.id) ?? null;
  const client = clientById.get(String(order.client_id));
  const shop = shopById.get(String(order.shop_id));
  return html`<tr data-id="${order.id}">
    ${franchise ? html`<td class="col-select"><input type="checkbox" data-select="${order.id}"${attrs({ checked: selected.includes(order.id) })} aria-label="${orderNumberText(order)}"></td>` : ''}
    <td class="mono">${orderNumberText(order)}</td>
    <td>${client ? client.full_name : '—'}</td>
    <td>${shop ? shop.name : '—'}</td>
    <td>${orderStatusBadge(order.status)}</td>
    <td>${factoryStatusBadge(request)}${factoryOverdue(request, order) ? html` <span class="badge red">${t('view.orders.factory.overdue', 'просрочен')}</span>` : ''}</td>
    <td class="num nowrap">${formatMoney(order.total_amount)}</td>
    <td class="num nowrap">${formatMoney(order.prepayment)}</td>
    <td class="num nowrap">${formatMoney(order.discount_amount)}</td>
    <td class="nowrap muted">${formatDateTime(order.created_at)}</td>
    <td class="col-actions"><div class="row-btns">
      <button type="button" class="btn small" data-view="${order.id}">${t('view.orders.act.details', 'Детали')}</button>
      <button type="button" class="btn small" data-edit="${order.id}">${t('view.orders.act.edit', 'Изменить')}</button>
      <button type="button" class="btn small danger" data-del="${order.id}">${t('view.orders.act.delete', 'Удалить')}</button>
    </div></td>
  </tr>`;
}

function emptyRows(span, anyOrders) {
  const state = anyOrders
    ? {
      icon: 'search',
      tone: 'neutral',
      title: t('view.orders.empty.filtered.title', 'Ничего не найдено'),
      description: t('view.orders.empty.filtered.desc', 'По выбранной точке заказов нет. Сбросьте фильтр, чтобы увидеть все.'),
      primaryAction: { label: t('view.orders.empty.filtered.reset', 'Сбросить фильтры'), dataset: { emptyReset: '1' } },
    }
    : {
      icon: 'cart',
      tone: 'brand',
      title: t('view.orders.empty.none.title', 'Пока нет предзаказов'),
      description: t('view.orders.empty.none.desc', 'Создайте первый предзаказ — выберите клиента или модель из каталога. Список появится здесь.'),
      primaryAction: { label: t('view.orders.empty.none.add', 'Создать предзаказ'), dataset: { emptyAdd: '1' } },
    };
  return html`<tr class="empty-row"><td class="empty" colspan="${span}">${raw(emptyState(state))}</td></tr>`;
}

export async function render(container, options = {}) {
  const shopPreset = text(options?.shop);
  const stale = startDrawing(container);
  mount(container, html`<div class="orders-view is-loading">${raw(skeleton({ type: 'table', rows: 6, cols: 10 }))}</div>`);
  await refreshOverdueOrders().catch(() => {});
  let shops;
  let clients;
  let orders;
  try {
    [shops, clients, orders] = await Promise.all([listShops(), listClients(null), listOrders(null)]);
  } catch (err) {
    if (stale()) return;
    const block = emptyState({
      icon: 'alert',
      tone: 'danger',
      title: t('view.orders.loadError', 'Не удалось загрузить заказы'),
      description: t('view.orders.loadErrorDesc', '{err} Проверьте соединение и попробуйте снова.', { err: errorText(err) }),
      primaryAction: isForbiddenError(err) ? undefined : { label: t('view.orders.retry', 'Повторить'), dataset: { retry: '1' } },
    });
    const root = mount(container, html`<div class="orders-view">${raw(block)}</div>`).firstElementChild;
    root.querySelector('[data-retry]')?.addEventListener('click', () => render(container, { shop: shopPreset }), { once: true });
    return;
  }
  if (stale()) return;
  const requests = await listFactoryRequests(null).catch(() => []);
  if (stale()) return;

  shops = asList(shops).slice().sort(byText('name'));
  clients = asList(clients).slice().sort(byText('full_name'));
  orders = asList(orders);
  const latest = latestFactoryRequests(requests);
  const franchise = isFranchise();
  const shopById = new Map(shops.map((s) => [String(s.id), s]));
  const clientById = new Map(clients.map((c) => [String(c.id), c]));
  const orderById = new Map(orders.map((o) => [String(o.id), o]));
  const span = franchise ? 11 : 10;
  // Ids in the order they were ticked; the group documents follow that order.
  let selected = franchise ? factoryPending.list().filter((id) => orderById.has(String(id))) : [];

  const col = (key, fallback) => html`<th>${t(`view.orders.col.${key}`, fallback)}</th>`;
  const root = mount(container, html`<div class="orders-view">
    <div class="page-actions">
      <button type="button" class="btn primary" id="addOrder">${t('view.orders.addOrder', '+ Заказ')}</button>
      <button type="button" class="btn" id="exportCsv">${t('view.orders.exportCsv', 'Экспорт CSV')}</button>
      ${franchise ? html`<button type="button" class="btn" id="exportJournalXlsx">${t('view.orders.exportJournal', 'Журнал продаж (XLSX)')}</button>` : ''}
      ${documentEnabled('revenue_report') ? html`<button type="button" class="btn" id="exportRevenue">${revenueLabel()}</button>` : ''}
    </div>
    ${franchise ? html`<div class="toolbar group-print-bar" id="groupPrintBar" hidden>
      <span id="selCount" class="strong"></span>
      ${Object.keys(GROUP_PRINTS).map((key) => html`<button type="button" class="btn small" data-group-print="${key}">${groupLabel(key)}</button>`)}
      <button type="button" class="btn small primary" id="factoryBatchSend">${t('view.orders.factory.sendBatch', 'Отправить запрос на завод')}</button>
      <button type="button" class="btn small" id="clearSelection">${t('view.orders.clearSelection', 'Снять выбор')}</button>
    </div>` : ''}
    <div class="toolbar list-toolbar">
      <select id="shopFilter" class="list-filter" aria-label="${t('view.orders.col.shop', 'Точка')}">
        <option value="">${t('view.orders.filter.allShops', 'Все точки')}</option>
        ${shops.map((s) => html`<option value="${s.id}">${s.name}</option>`)}
      </select>
      <span id="count" class="muted list-count"></span>
    </div>
    <div class="table-wrap list-table-wrap"><table class="data data-table list-table wrap-actions orders-table">
      <thead><tr>
        ${franchise ? html`<th class="col-select"><input type="checkbox" id="selectAll" title="${t('view.orders.selectAll', 'Выбрать все')}" aria-label="${t('view.orders.selectAll', 'Выбрать все')}"></th>` : ''}
        ${col('number', 'Номер')}${col('client', 'Клиент')}${col('shop', 'Точка')}${col('status', 'Статус')}${col('factory', 'Завод')}
        <th class="num">${t('view.orders.col.sum', 'Сумма')}</th><th class="num">${t('view.orders.col.prepayment', 'Предоплата')}</th>
        <th class="num">${t('view.orders.col.discount', 'Скидка')}</th>${col('created', 'Создан')}<th class="col-actions"></th>
      </tr></thead>
      <tbody id="tbody"></tbody>
    </table></div>
  </div>`).firstElementChild;

  const filter = root.querySelector('#shopFilter');
  const tbody = root.querySelector('#tbody');
  const selectAll = root.querySelector('#selectAll');
  const rerender = () => render(container, { shop: filter.value });
  const visibleBoxes = () => [...tbody.querySelectorAll('input[data-select]')];

  const showSelection = () => {
    if (!franchise) return;
    root.querySelector('#selCount').textContent = t('view.orders.selectedCount', 'Выбрано: {n}', { n: selected.length });
    root.querySelector('#groupPrintBar').hidden = selected.length === 0;
    const boxes = visibleBoxes();
    const ticked = boxes.filter((b) => b.checked).length;
    selectAll.checked = boxes.length > 0 && ticked === boxes.length;
    selectAll.indeterminate = ticked > 0 && ticked < boxes.length;
  };
  const fillRows = () => {
    const { rows, count } = shownOrders(orders, filter.value);
    root.querySelector('#count').textContent = count;
    const shownIds = new Set(rows.map((o) => o.id));
    selected = selected.filter((id) => shownIds.has(id));
    const ctx = { franchise, selected, clientById, shopById, latest };
    mount(tbody, rows.length ? html`${rows.map((o) => orderRow(o, ctx))}` : emptyRows(span, orders.length > 0));
    showSelection();
  };
  const clearSelection = () => {
    selected = [];
    factoryPending.clear();
    for (const box of visibleBoxes()) box.checked = false;
    showSelection();
  };

  filter.value = shopPreset;
  if (filter.value !== shopPreset) filter.value = '';
  fillRows();
  filter.addEventListener('change', fillRows);

  root.addEventListener('change', (event) => {
    const box = event.target;
    if (!(box instanceof HTMLInputElement) || !franchise) return;
    if (box.dataset.select !== undefined) {
      const id = Number(box.dataset.select);
      selected = selected.filter((s) => s !== id);
      if (box.checked) selected.push(id);
    } else if (box === selectAll) {
      for (const b of visibleBoxes()) {
        const id = Number(b.dataset.select);
        b.checked = selectAll.checked;
        selected = selected.filter((s) => s !== id);
        if (selectAll.checked) selected.push(id);
      }
    } else return;
    showSelection();
    factoryPending.replace(selected);
  });

  const formContext = { shops, clients, onSaved: rerender };
  root.addEventListener('click', (event) => {
    const el = event.target instanceof Element ? event.target.closest('button') : null;
    if (!el || !root.contains(el) || el.disabled) return;
    const d = el.dataset;
    const byId = (id) => orderById.get(String(id));
    if (el.id === 'addOrder' || d.emptyAdd !== undefined) openOrderForm(formContext);
    else if (el.id === 'exportCsv') exportFile(() => exportCsv('orders', filterShop(filter)), 'view.orders.toast.csvSaved', 'CSV сохранён: {path}');
    else if (el.id === 'exportJournalXlsx') {
      exportFile(() => exportKorfaSalesJournal(filterShop(filter)), 'view.orders.toast.journalSaved', 'Журнал продаж сохранён: {path}');
    } else if (el.id === 'exportRevenue') openRevenueDialog();
    else if (d.groupPrint !== undefined) runGroupPrint(d.groupPrint, selected.slice(), el);
    else if (el.id === 'factoryBatchSend') {
      sendFactoryBatch(selected.map(byId).filter(Boolean), { shops, clients, onSent: clearSelection });
    } else if (el.id === 'clearSelection') clearSelection();
    else if (d.emptyReset !== undefined) {
      filter.value = '';
      fillRows();
    } else if (d.view !== undefined && byId(d.view)) openOrderCard({ refresh: rerender }, Number(d.view));
    else if (d.edit !== undefined && byId(d.edit)) openOrderForm({ ...formContext, order: byId(d.edit) });
    else if (d.del !== undefined && byId(d.del)) confirmOrderDelete(byId(d.del), rerender);
  });
}

export const renderOrdersView = render;

const filterShop = (filter) => (filter.value === '' ? null : Number(filter.value));

async function exportFile(run, key, fallback) {
  try {
    const path = await run();
    showToast(t(key, fallback, { path: text(path) }), 'success');
    await openOrReveal(path);
  } catch (err) {
    showError(errorText(err));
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
      <button type="button" class="btn" data-close>${t('view.orders.act.cancel', 'Отмена')}</button>
      <button type="submit" class="btn primary">${t('view.orders.rev.submit', 'Сформировать PDF')}</button>
    </div>
  </form>`;
  const dialog = openModal({ title: t('view.orders.rev.title', 'Отчёт по выручке (PDF)'), body });
  const form = dialog.querySelector('#revenue-pdf-form');
  const submit = form.querySelector('[type="submit"]');
  form.querySelector('[data-close]').addEventListener('click', () => closeModal());
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (submit.disabled || !(await ensurePdfEngine())) return;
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
    const path = await GROUP_PRINTS[key].run(ids);
    showToast(t('view.orders.groupPrintSaved', '{label}: сохранено ({count})', { label, count: ids.length }), 'success');
    await openSavedFile(path, label);
  } catch (err) {
    showError(errorText(err));
  } finally {
    if (button) {
      button.textContent = before;
      button.disabled = false;
    }
  }
}
