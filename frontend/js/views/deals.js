// The deals board: one column per lead status with the leads as cards that are dragged between
// columns to change their status; below it the directory of deal stages with its form.
import {
  listLeads, listShops, listUsers, updateLead, deleteLead, listDealStages, createDealStage, updateDealStage,
  deleteDealStage,
} from '../api.js';
import {
  html, raw, mount, fragment, showToast, showError, openModal, closeModal, confirmDialog, submitForm,
  textField, numberField, selectField, toOptions, formatMoney, formatDateTime, loadList, listView, text, asList, shownAccounts,
  ltr,
  ruCompare, onAction,
} from '../kit.js';
import { t } from '../i18n.js';
import { createOrderFromLead } from './orders-form.js';
import { openLeadModal } from './leads-modal.js';
import { leadInputOf } from './leads-model.js';
import {
  BOARD_COLUMNS, columnTitle, cardSourceLabel, shopLeads, columnLeads, columnSum, leadCountText, stageColor,
  sortStages, stageShopName, stageInput, STAGE_DOT_FALLBACK, STAGE_PICKER_FALLBACK,
} from './deals-model.js';
import { orderNumbers, orderRef } from './order-numbers.js';


const byRu = (key) => (a, b) => ruCompare(a?.[key], b?.[key]);

function card(lead, { shopById, userById, numbers }) {
  const user = userById.get(text(lead.assigned_to_id));
  const shop = shopById.get(text(lead.shop_id));
  const hasBudget = lead.budget !== null && lead.budget !== undefined && lead.budget !== '';
  return html`<div class="deal-card" draggable="true" data-lead="${lead.id}">
    <div class="deal-card__name">${text(lead.full_name) !== '' ? lead.full_name : '—'}</div>
    <div class="deal-card__line muted">${ltr(text(lead.phone))}${text(lead.source) !== '' ? ` · ${cardSourceLabel(lead.source)}` : ''}</div>
    ${hasBudget || user ? html`<div class="deal-card__line">
      ${hasBudget ? html`<span class="mono">${formatMoney(lead.budget)}</span>` : ''}
      ${user ? html`<span class="muted">${text(user.full_name)}</span>` : ''}
    </div>` : ''}
    ${text(lead.comment) !== '' ? html`<div class="deal-card__comment">${lead.comment}</div>` : ''}
    <div class="deal-card__line muted small">${shop ? text(shop.name) : '—'} · ${formatDateTime(lead.created_at)}</div>
    <div class="deal-card__actions">
      ${lead.converted_to_order_id != null
        ? html`<span class="badge green" title="${t('view.deals.card.convertedTitle', 'Лид конвертирован в заказ')}">${t('view.deals.card.order', 'Заказ №{number}', { number: orderRef(numbers, lead.converted_to_order_id) })}</span>`
        : html`<button type="button" class="btn small primary" data-act="convert" data-id="${lead.id}">${t('view.deals.card.toOrder', 'В заказ')}</button>`}
      <button type="button" class="btn small" data-act="edit" data-id="${lead.id}">${t('view.deals.card.edit', 'Изменить')}</button>
      <button type="button" class="btn small danger" data-act="delete" data-id="${lead.id}" title="${t('view.deals.card.deleteTitle', 'Удалить лид')}">✕</button>
    </div>
  </div>`;
}

function column(col, leads, ctx) {
  const sum = columnSum(leads);
  return html`<section class="${['deal-col', `deal-col--${col.tone}`]}" data-status="${col.status}">
    <header class="deal-col__head">
      <span class="${['badge', col.tone]}">${columnTitle(col.status)}</span>
      <span class="deal-col__count" data-ref="count">${leads.length}</span>
    </header>
    <div class="deal-col__sum mono">${sum !== 0 ? formatMoney(sum) : ''}</div>
    <div class="deal-col__body">
      ${leads.length ? leads.map((l) => card(l, ctx)) : html`<div class="deal-col__empty muted">${t('view.deals.col.empty', 'Нет лидов')}</div>`}
    </div>
  </section>`;
}

// The directory of stages through the shared list view: a colour dot, name, order, probability
// and trade point, with its edit and delete buttons.
function stageList(target, stages, shopById, on) {
  return listView(target, {
    className: 'deal-stages__list',
    columns: [
      { title: t('view.deals.stage.thColor', 'Цвет'), cell: (s) => html`<span class="stage-dot" data-stage-dot="${s.id}"></span>` },
      { title: t('view.deals.stage.thName', 'Название'), cell: (s) => (text(s.name) !== '' ? s.name : '—') },
      { title: t('view.deals.stage.thOrder', 'Порядок'), cell: (s) => s.sort_order ?? 0, className: 'num', headClass: 'num' },
      {
        title: t('view.deals.stage.thProbability', 'Вероятность'),
        cell: (s) => (s.probability === null || s.probability === undefined ? '—' : `${s.probability}%`),
        className: 'num',
        headClass: 'num',
      },
      { title: t('view.deals.stage.thShop', 'Точка'), cell: (s) => stageShopName(s, shopById) },
    ],
    rowActions: () => [
      { act: 'stage-edit', label: t('view.deals.act.edit', 'Изменить') },
      { act: 'stage-delete', label: t('view.deals.act.delete', 'Удалить'), tone: 'danger' },
    ],
    rows: stages,
    empty: { none: html`<span class="muted">${t('view.deals.stage.empty', 'Справочник пуст — добавьте первую стадию')}</span>` },
    on,
  });
}

/** render(container, { shop }): `shop` is the trade-point filter as id text, empty for all. */
export async function render(container, options = {}) {
  const shopFilter = text(options?.shop);
  const loaded = await loadList(container, {
    load: async () => {
      const lists = await Promise.all([listLeads(null), listShops(), listUsers(), listDealStages(null)]);
      return [...lists, await orderNumbers(asList(lists[0]).map((l) => l.converted_to_order_id))];
    },
    columns: BOARD_COLUMNS.length,
    className: 'deals-view',
    errorTitle: t('view.deals.loadErrorTitle', 'Ошибка загрузки'),
    retry: () => render(container, options),
  });
  if (!loaded) return;
  let [leads, shops, users, stages] = loaded;
  const numbers = loaded[4];
  leads = asList(leads);
  shops = asList(shops).slice().sort(byRu('name'));
  users = shownAccounts(users).sort(byRu('full_name'));
  stages = sortStages(stages, 'ru');
  const shopById = new Map(shops.map((s) => [text(s.id), s]));
  const userById = new Map(users.map((u) => [text(u.id), u]));
  const leadById = new Map(leads.map((l) => [text(l.id), l]));
  const stageById = new Map(stages.map((s) => [text(s.id), s]));
  const shown = shopLeads(leads, shopFilter);
  const ctx = { shopById, userById, numbers };
  let filter = null;
  const rerender = () => render(container, { shop: filter ? filter.value : shopFilter });

  const root = mount(container, html`<div class="deals-view">
    <div class="page-actions">
      <button type="button" class="btn primary" data-act="add">${t('view.deals.addLead', '+ Лид')}</button>
    </div>
    <div class="toolbar list-toolbar">
      <select class="list-filter" data-ref="shop" aria-label="${t('view.deals.stage.thShop', 'Точка')}">
        <option value="">${t('view.deals.allShops', 'Все точки')}</option>
        ${shops.map((s) => html`<option value="${s.id}">${s.name}</option>`)}
      </select>
      <span class="muted list-count" data-ref="count"></span>
      <span class="muted deals-hint">${t('view.deals.dragHint', 'Перетащите карточку в другую колонку, чтобы сменить статус лида')}</span>
    </div>
    <div class="deals-board">${BOARD_COLUMNS.map((col) => column(col, columnLeads(shown, col.status), ctx))}</div>
    <section class="deal-stages">
      <div class="deal-stages__head">
        <h3>${t('view.deals.stage.title', 'Этапы воронки')}</h3>
        <button type="button" class="btn small" data-act="stage-add">${t('view.deals.stage.add', '+ Стадия')}</button>
      </div>
      <p class="muted deal-stages__note">${t('view.deals.stage.note', 'Настраиваемый справочник этапов будущих воронок. Колонки доски сейчас привязаны к системным статусам лидов.')}</p>
      <div data-ref="stages"></div>
    </section>
  </div>`).firstElementChild;

  stageList(root.querySelector('[data-ref="stages"]'), stages, shopById, {
    'stage-edit': (stage) => stage && openStageForm(stage, shops, rerender),
    'stage-delete': (stage) => stage && confirmStageDelete(stage, rerender),
  });
  // Colours reach the page only as style properties, never as markup.
  for (const dot of root.querySelectorAll('[data-stage-dot]')) {
    dot.style.backgroundColor = stageColor(stageById.get(dot.dataset.stageDot), STAGE_DOT_FALLBACK);
  }
  filter = root.querySelector('[data-ref="shop"]');
  filter.value = shopFilter;
  if (filter.value !== shopFilter) filter.value = '';
  root.querySelector('[data-ref="count"]').textContent = leadCountText(shown.length);
  filter.addEventListener('change', rerender);

  wireDrag(root, leadById, rerender);

  const leadContext = { shops, users, onSaved: rerender };
  const leadOf = (el) => leadById.get(text(el.dataset.id));
  onAction(root, {
    add: () => openLeadModal(leadContext),
    convert: (el) => { const lead = leadOf(el); if (lead) createOrderFromLead(lead); },
    edit: (el) => { const lead = leadOf(el); if (lead) openLeadModal({ ...leadContext, lead }); },
    delete: (el) => { const lead = leadOf(el); if (lead) confirmLeadDelete(lead, rerender); },
    'stage-add': () => openStageForm(null, shops, rerender),
  });

}

function wireDrag(root, leadById, rerender) {
  let dragged = null;
  let moving = false;
  const columnOf = (event) => (event.target instanceof Element ? event.target.closest('.deal-col') : null);
  // Only a card of this board, whose drag this board started, is taken.
  const ours = () => dragged !== null;

  root.addEventListener('dragstart', (event) => {
    const cardEl = event.target instanceof Element ? event.target.closest('.deal-card') : null;
    if (!cardEl) return;
    dragged = cardEl.dataset.lead;
    cardEl.classList.add('is-dragging');
    event.dataTransfer.effectAllowed = 'move';
    event.dataTransfer.setData('text/plain', dragged);
  });
  root.addEventListener('dragend', (event) => {
    if (event.target instanceof Element) event.target.closest('.deal-card')?.classList.remove('is-dragging');
    for (const c of root.querySelectorAll('.deal-col.is-over')) c.classList.remove('is-over');
    dragged = null;
  });
  root.addEventListener('dragover', (event) => {
    const col = columnOf(event);
    if (!col || !ours()) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'move';
    col.classList.add('is-over');
  });
  root.addEventListener('dragleave', (event) => {
    const col = columnOf(event);
    if (col && !col.contains(event.relatedTarget)) col.classList.remove('is-over');
  });
  root.addEventListener('drop', async (event) => {
    const col = columnOf(event);
    if (!col || !ours()) return;
    event.preventDefault();
    col.classList.remove('is-over');
    const lead = leadById.get(text(dragged));
    const status = col.dataset.status;
    if (!lead || lead.status === status || moving) return;
    moving = true;
    try {
      await updateLead(lead.id, leadInputOf(lead, { status }));
    } catch (err) {
      showError(err);
      return;
    } finally {
      moving = false;
    }
    showToast(t('view.deals.toast.statusChanged', 'Статус: {status}', { status: columnTitle(status) }), 'success');
    rerender();
  });
}

function confirmLeadDelete(lead, after) {
  confirmDialog({
    title: t('view.deals.deleteLeadTitle', 'Удаление лида'),
    text: t('view.deals.deleteLeadText', 'Удалить лид «{name}»?', { name: text(lead.full_name) }),
    confirmText: t('view.deals.act.delete', 'Удалить'),
    cancelText: t('view.deals.act.cancel', 'Отмена'),
    onConfirm: async () => {
      await deleteLead(lead.id);
      showToast(t('view.deals.toast.leadDeleted', 'Лид удалён'), 'success');
      after();
    },
  });
}

function confirmStageDelete(stage, after) {
  confirmDialog({
    title: t('view.deals.deleteStageTitle', 'Удаление стадии'),
    text: t('view.deals.deleteStageText', 'Удалить стадию «{name}» из справочника?', { name: text(stage.name) }),
    confirmText: t('view.deals.act.delete', 'Удалить'),
    cancelText: t('view.deals.act.cancel', 'Отмена'),
    onConfirm: async () => {
      await deleteDealStage(stage.id);
      showToast(t('view.deals.toast.stageDeleted', 'Стадия удалена'), 'success');
      after();
    },
  });
}

/** The stage form in a modal, for a new stage (none) or the given one. */
export function openStageForm(stage, shops, afterSave) {
  const editing = stage != null;
  const S = stage ?? {};
  const shopValue = S.shop_id != null && asList(shops).some((s) => text(s.id) === text(S.shop_id)) ? text(S.shop_id) : '';
  const body = fragment(html`<form class="stage-form">
    <div class="form-grid">
      <div class="full">${raw(textField({ name: 'name', label: t('view.deals.stage.fName', 'Название'), value: text(S.name), placeholder: t('view.deals.stage.fNamePh', 'Например: Первичный контакт'), required: true }))}</div>
      ${raw(numberField({ name: 'sort_order', label: t('view.deals.stage.fOrder', 'Порядок'), value: S.sort_order ?? 0, min: 0, required: true }))}
      ${raw(numberField({ name: 'probability', label: t('view.deals.stage.fProbability', 'Вероятность, %'), value: S.probability ?? 0, min: 0, max: 100, required: true }))}
      <div class="field"><label for="f-color">${t('view.deals.stage.fColor', 'Цвет')}</label>
        <div class="stage-color"><input type="color" id="f-color" name="color"><span class="muted">${t('view.deals.stage.fColorHint', 'Метка стадии (на будущих воронках)')}</span></div></div>
      ${raw(selectField({ name: 'shop_id', label: t('view.deals.stage.fShop', 'Торговая точка'), value: shopValue, options: toOptions(asList(shops), 'id', 'name'), emptyLabel: t('view.deals.stage.fShopEmpty', '— для всех точек —') }))}
    </div>
    <div class="form-actions">
      <button type="button" class="btn" data-act="cancel">${t('view.deals.act.cancel', 'Отмена')}</button>
      <button type="submit" class="btn primary">${editing ? t('view.deals.act.save', 'Сохранить') : t('view.deals.act.create', 'Создать')}</button>
    </div>
  </form>`);
  const form = body.firstElementChild;
  // Set as a property: the colour never passes through markup.
  form.elements.color.value = stageColor(S, STAGE_PICKER_FALLBACK);
  openModal({
    title: editing ? t('view.deals.stage.editTitle', 'Стадия — {name}', { name: text(S.name) }) : t('view.deals.stage.newTitle', 'Новая стадия воронки'),
    body,
  });
  onAction(form, { cancel: () => closeModal() });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    submitForm(form, async (V) => {
      const input = stageInput(V);
      if (editing) await updateDealStage(stage.id, input);
      else await createDealStage(input);
      showToast(editing ? t('view.deals.toast.stageUpdated', 'Стадия обновлена') : t('view.deals.toast.stageCreated', 'Стадия создана'), 'success');
      closeModal();
      afterSave?.();
    });
  });
  setTimeout(() => form.elements.name?.focus(), 0);
}
