// The leads page: every lead in a table with a search and filters by trade point, status and
// assignee; from here the wizard, the activity window, the conversion into an order, the
// deletion and the CSV export of one trade point's leads.
import { listLeads, listShops, listUsers, deleteLead, exportCsv, openPath } from '../api.js';
import {
  html, raw, mount, errorText, isForbiddenError, showToast, showError, confirmDialog, emptyState, skeleton, startDrawing, formatMoney,
} from '../kit.js';
import { getLocale } from '../i18n.js';
import { createOrderFromLead } from './orders-form.js';
import { openLeadModal } from './leads-modal.js';
import { openLeadActivities } from './lead-activities.js';
import {
  t, LEAD_STATUSES, sourceLabel, leadStatusLabel, leadStatusTone, byName, filterLeads, anyFilter,
} from './leads-model.js';

export { openLeadModal, openLeadActivities, createOrderFromLead };

const text = (v) => (v === undefined || v === null ? '' : String(v));
const asList = (v) => (Array.isArray(v) ? v : []);
const COLUMNS = 9;

const cell = (value) => (text(value).trim() === '' ? t('view.leads.cellEmpty', '—') : value);

function leadRow(lead, { shopById, userById }) {
  const user = userById.get(text(lead.assigned_to_id));
  const shop = shopById.get(text(lead.shop_id));
  const budget = lead.budget === undefined || lead.budget === null ? '' : formatMoney(lead.budget);
  return html`<tr data-lead="${lead.id}">
    <td class="strong">${cell(lead.full_name)}</td>
    <td><bdi>${cell(lead.phone)}</bdi></td>
    <td>${cell(text(lead.source) === '' ? '' : sourceLabel(lead.source))}</td>
    <td>${text(lead.status) === '' ? cell('') : html`<span class="${['badge', leadStatusTone(lead.status)]}">${leadStatusLabel(lead.status)}</span>`}</td>
    <td class="mono num">${cell(budget)}</td>
    <td>${cell(user?.full_name)}</td>
    <td>${cell(shop?.name)}</td>
    <td class="lead-comment">${cell(lead.comment)}</td>
    <td class="col-actions"><div class="row-actions">
      ${lead.converted_to_order_id != null
        ? html`<span class="badge green" title="${t('view.leads.convertedTitle', 'Лид конвертирован в заказ')}">${t('view.leads.converted', 'В заказ №{id}', { id: lead.converted_to_order_id })}</span>`
        : html`<button type="button" class="btn small primary" data-act="convert" data-id="${lead.id}">${t('view.leads.convert', 'В заказ')}</button>`}
      <button type="button" class="btn small" data-act="activities" data-id="${lead.id}" title="${t('view.leads.activitiesTitle', 'Лента активностей по лиду')}">${t('view.leads.activities', 'Активности')}</button>
      <button type="button" class="btn small" data-act="edit" data-id="${lead.id}">${t('view.leads.edit', 'Изменить')}</button>
      <button type="button" class="btn small danger" data-act="delete" data-id="${lead.id}">${t('view.leads.delete', 'Удалить')}</button>
    </div></td>
  </tr>`;
}

function emptyRow(filtered) {
  const state = filtered
    ? {
      icon: 'search',
      tone: 'neutral',
      title: t('view.leads.empty.filtered.title', 'Ничего не найдено'),
      description: t('view.leads.empty.filtered.desc', 'По заданным фильтрам лидов нет. Измените условия или сбросьте фильтры.'),
      primaryAction: { label: t('view.leads.empty.filtered.reset', 'Сбросить фильтры'), dataset: { act: 'reset' } },
    }
    : {
      icon: 'target',
      tone: 'brand',
      title: t('view.leads.empty.none.title', 'Пока нет лидов'),
      description: t('view.leads.empty.none.desc', 'Добавьте первый лид, чтобы отслеживать потенциальные продажи и конвертировать их в заказы.'),
      primaryAction: { label: t('view.leads.empty.none.add', 'Создать лид'), dataset: { act: 'add' } },
    };
  return html`<tr class="empty-row"><td class="empty" colspan="${COLUMNS}">${raw(emptyState(state))}</td></tr>`;
}

/** render(container, { q, shop, status, user }): the filter values to start from. */
export async function render(container, filters = {}) {
  const start = { q: text(filters?.q), shop: text(filters?.shop), status: text(filters?.status), user: text(filters?.user) };
  const stale = startDrawing(container);
  mount(container, html`<div class="leads-view is-loading">${raw(skeleton({ type: 'table', rows: 6, cols: COLUMNS }))}</div>`);
  let leads;
  let shops;
  let users;
  try {
    [leads, shops, users] = await Promise.all([listLeads(null), listShops(), listUsers()]);
  } catch (err) {
    if (stale()) return;
    const block = emptyState({
      icon: 'alert',
      tone: 'danger',
      title: t('view.leads.loadError', 'Не удалось загрузить лиды'),
      description: t('view.leads.loadErrorDesc', '{error} Проверьте соединение и попробуйте снова.', { error: errorText(err) }),
      primaryAction: isForbiddenError(err) ? undefined : { label: t('view.leads.retry', 'Повторить'), dataset: { act: 'retry' } },
    });
    const root = mount(container, html`<div class="leads-view">${raw(block)}</div>`).firstElementChild;
    root.addEventListener('click', (event) => {
      if (event.target instanceof Element && event.target.closest('[data-act="retry"]')) render(container, start);
    });
    return;
  }
  if (stale()) return;
  const locale = getLocale();
  shops = asList(shops).slice().sort(byName('name', locale));
  users = asList(users).slice().sort(byName('full_name', locale));
  leads = asList(leads).slice().sort(byName('full_name', locale));
  const shopById = new Map(shops.map((s) => [text(s.id), s]));
  const userById = new Map(users.map((u) => [text(u.id), u]));
  const leadById = new Map(leads.map((l) => [text(l.id), l]));

  const col = (key, fallback) => html`<th>${t(`view.leads.col.${key}`, fallback)}</th>`;
  const root = mount(container, html`<div class="leads-view">
    <div class="page-actions">
      <button type="button" class="btn" data-act="export" title="${t('view.leads.exportTitle', 'Выгрузить лиды (с учётом фильтра по точке) в CSV')}">${t('view.leads.exportLabel', 'Экспорт CSV')}</button>
      <button type="button" class="btn primary" data-act="add">${t('view.leads.add', '+ Лид')}</button>
    </div>
    <div class="toolbar list-toolbar">
      <input type="search" class="list-search" data-ref="q" placeholder="${t('view.leads.searchPh', 'Поиск по имени, телефону, email, комментарию…')}">
      <select class="list-filter" data-ref="shop" aria-label="${t('view.leads.col.shop', 'Точка')}">
        <option value="">${t('view.leads.filter.allShops', 'Все точки')}</option>
        ${shops.map((s) => html`<option value="${s.id}">${s.name}</option>`)}
      </select>
      <select class="list-filter" data-ref="status" aria-label="${t('view.leads.col.status', 'Статус')}">
        <option value="">${t('view.leads.filter.allStatuses', 'Все статусы')}</option>
        ${LEAD_STATUSES.map((s) => html`<option value="${s.value}">${leadStatusLabel(s.value)}</option>`)}
      </select>
      <select class="list-filter" data-ref="user" aria-label="${t('view.leads.col.assignee', 'Ответственный')}">
        <option value="">${t('view.leads.filter.allUsers', 'Все ответственные')}</option>
        ${users.map((u) => html`<option value="${u.id}">${text(u.full_name) !== '' ? u.full_name : `#${u.id}`}</option>`)}
      </select>
      <span class="muted list-count" data-ref="count"></span>
    </div>
    <div class="table-wrap list-table-wrap"><table class="data data-table list-table wrap-actions leads-table">
      <thead><tr>
        ${col('name', 'Имя')}${col('phone', 'Телефон')}${col('source', 'Источник')}${col('status', 'Статус')}
        <th class="num">${t('view.leads.col.budget', 'Бюджет')}</th>${col('assignee', 'Ответственный')}${col('shop', 'Точка')}
        ${col('comment', 'Комментарий')}<th class="col-actions"></th>
      </tr></thead>
      <tbody data-ref="tbody"></tbody>
    </table></div>
  </div>`).firstElementChild;

  const ref = (name) => root.querySelector(`[data-ref="${name}"]`);
  const controls = { q: ref('q'), shop: ref('shop'), status: ref('status'), user: ref('user') };
  const current = () => ({ q: controls.q.value, shop: controls.shop.value, status: controls.status.value, user: controls.user.value });
  const rerender = () => render(container, current());
  for (const [name, el] of Object.entries(controls)) {
    el.value = start[name];
    if (el.value !== start[name]) el.value = '';
  }

  const fill = () => {
    const f = current();
    const shown = filterLeads(leads, f);
    ref('count').textContent = t('view.leads.count', '{shown} из {total}', { shown: shown.length, total: leads.length });
    mount(ref('tbody'), shown.length ? html`${shown.map((l) => leadRow(l, { shopById, userById }))}` : emptyRow(anyFilter(f)));
  };
  fill();
  controls.q.addEventListener('input', fill);
  for (const name of ['shop', 'status', 'user']) controls[name].addEventListener('change', fill);

  const context = { shops, users, onSaved: rerender };
  root.addEventListener('click', (event) => {
    const el = event.target instanceof Element ? event.target.closest('[data-act]') : null;
    if (!el || !root.contains(el) || el.disabled) return;
    const lead = leadById.get(text(el.dataset.id));
    switch (el.dataset.act) {
      case 'add': openLeadModal(context); break;
      case 'export': exportLeads(controls.shop.value); break;
      case 'reset':
        for (const c of Object.values(controls)) c.value = '';
        fill();
        break;
      case 'convert': if (lead) createOrderFromLead(lead); break;
      case 'activities': if (lead) openLeadActivities({ lead, onSaved: rerender }); break;
      case 'edit': if (lead) openLeadModal({ ...context, lead }); break;
      case 'delete': if (lead) confirmLeadDelete(lead, rerender); break;
      default:
    }
  });
}

async function exportLeads(shop) {
  try {
    const path = await exportCsv('leads', shop === '' ? null : Number(shop));
    showToast(t('view.leads.csvSaved', 'CSV сохранён: {path}', { path: text(path) }), 'success');
    await openPath(path);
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
