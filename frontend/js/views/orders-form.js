// The order form: four steps (client, lines, details, money) shaped by the order kind of the
// profile, a client made on the spot, then the order, its lines and its lift and floor saved
// in that order; after a new order the offer to print its documents. The same form turns a
// lead into an order.
import {
  listOrderItems, setOrderItems, createOrder, updateOrder, listShops, listClients, createClient, convertLead,
  checkPermission, searchClientsByPhone, printDocuments, exportDocument, exportDocCommand, openOrReveal,
} from '../api.js';
import {
  html, raw, attrs, mount, showToast, showError, openModal, closeModal, submitForm,
  fieldWrap, selectField, dateField, moneyField, toOptions, escapeHtml, text, asList, orNull, checkFields,
  ltrText,
  onAction,
} from '../kit.js';
import { t } from '../i18n.js';
import { navigate } from '../router.js';
import {
  ORDER_STATUSES, orderStatusLabel, orderKind, orderNumberText, isFranchise, hidesWarehouse, ensurePdfEngine,
  documentLabel,
} from './orders-rules.js';
import {
  ItemsEditor, parseAmount, itemsSum, percentOf, moneySection, franchiseMoneySection, wireMoneySection,
  loadLiftDefaults, saveLiftDefaults, loadOrderExtFields, saveOrderExtFields,
} from './orders-items.js';

// A field the form did not read counts as emptied too.
const blankAsNull = (v) => orNull(v ?? null);
const digitsOf = (v) => text(v).replace(/[^0-9]/g, '');
const STEPS = ['client', 'items', 'details', 'money'];

// ---------- What the form computes ----------

/** The client choices for a search text; the chosen client stays offered whatever the search. */
export function clientOptions(clients, selectedId, query) {
  const needle = text(query).trim().toLowerCase();
  const selected = text(selectedId);
  const list = asList(clients);
  const label = (c) => `${text(c.full_name) !== '' ? c.full_name : `#${c.id}`}${text(c.phone) !== '' ? ` · ${ltrText(c.phone)}` : ''}`;
  const shown = list.filter((c) => needle === ''
    || `${text(c.full_name)} ${text(c.phone)} ${text(c.email)}`.toLowerCase().includes(needle));
  const options = shown.map((c) => ({ value: c.id, label: label(c) }));
  if (selected !== '' && !shown.some((c) => String(c.id) === selected)) {
    const chosen = list.find((c) => String(c.id) === selected);
    // A client the list no longer holds (deleted since) is still the order's client.
    options.unshift({ value: chosen ? chosen.id : selected, label: chosen ? label(chosen) : `#${selected}` });
  }
  return options;
}

/** A date typed in a date input, or the stored text when only its time part was hidden. */
export function keptDate(typed, stored) {
  const value = blankAsNull(typed);
  if (value === null) return null;
  const kept = text(stored);
  return kept.length > 10 && kept.slice(0, 10) === value ? kept : value;
}

const DATE_FIELDS = new Set(['warehouse_arrival_date', 'client_shipment_date', 'payment_date']);

/**
 * The OrderInput of the form's values V for a new order or an edit of O. `items` and `byId`
 * give the lines for a discount by percentage.
 */
export function orderInput(V, O = null, { items = [], byId = new Map() } = {}) {
  const editing = Boolean(O);
  const amount = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const shown = (name) => Object.prototype.hasOwnProperty.call(V, name);
  // A field the form does not show keeps what the edited order holds.
  const field = (name) => {
    if (shown(name)) return DATE_FIELDS.has(name) ? keptDate(V[name], O?.[name]) : blankAsNull(V[name]);
    return editing ? (O[name] ?? null) : null;
  };
  const percentNumber = Number(V.discount_percent);
  const percent = V.discount_percent !== null && V.discount_percent !== undefined && Number.isFinite(percentNumber) ? percentNumber : 0;
  const input = {
    client_id: Number(V.client_id),
    shop_id: blankAsNull(V.shop_id) === null ? null : Number(V.shop_id),
    status: editing ? (text(O.status) !== '' ? O.status : 'new') : (text(V.status) !== '' ? V.status : 'new'),
    total_amount: editing ? amount(O.total_amount) : 0,
    prepayment: amount(V.prepayment),
    warehouse_arrival_date: field('warehouse_arrival_date'),
    client_shipment_date: field('client_shipment_date'),
    delivery_cost: amount(V.delivery_cost),
    lift_cost: amount(V.lift_cost),
    assembly_cost: amount(V.assembly_cost),
    discount_amount: amount(V.discount_amount),
    discount_percent: percent,
    created_by_id: editing ? (O.created_by_id ?? null) : null,
    date_error_message: editing ? text(O.date_error_message) : '',
    receipt_number: field('receipt_number'),
    payment_method: field('payment_method'),
    payment_date: field('payment_date'),
    prefix: null,
  };
  if (percent > 0) input.discount_amount = percentOf(itemsSum(items, byId), percent);
  return input;
}

/** The lift and floor the save stores, or the refusal when the floor is needed and missing. */
export function liftState(V, floorText) {
  const floor = text(floorText).trim();
  let mode = 'lift';
  if (V.lift_mode === 'floor' || V.lift_mode === 'lift') mode = V.lift_mode;
  else if (floor !== '') mode = 'floor';
  const liftOn = parseAmount(V.lift_cost) > 0;
  if (liftOn && mode === 'floor' && floor === '') {
    return { error: t('view.orders.err.floor', 'Укажите этаж: лифта нет — этаж нужен для расчёта подъёма') };
  }
  return { mode, floor };
}

// ---------- Markup ----------

function clientMarkup(clients, selectedId) {
  return html`<div class="field"><label for="clientSearch">${t('view.orders.f.searchClient', 'Поиск клиента')}</label>
      <input type="search" id="clientSearch" autocomplete="off" placeholder="${t('view.orders.f.searchClientPh', 'Имя, телефон, email…')}"></div>
    <div class="field"><label for="f-client_id">${t('view.orders.f.client', 'Клиент')} <span class="req">*</span></label>
      <div class="client-pick">
        <select id="f-client_id" name="client_id" required>${clientChoices(clients, selectedId, '')}</select>
        <button type="button" class="btn" data-act="new-client" id="newClientToggle">${t('view.orders.f.newClient', '+ Новый клиент')}</button>
      </div></div>`;
}

function clientChoices(clients, selectedId, query) {
  const selected = text(selectedId);
  return html`<option value=""${attrs({ selected: selected === '' })}>${t('view.orders.f.clientEmpty', '— выберите клиента —')}</option>
    ${clientOptions(clients, selectedId, query).map((o) => html`<option value="${o.value}"${attrs({ selected: String(o.value) === selected })}>${o.label}</option>`)}`;
}

function inlineClient() {
  return html`<div id="inline-client" class="inline-client" hidden>
    <div class="form-group-title">${t('view.orders.f.newClientTitle', 'Новый клиент')}</div>
    <div class="form-grid">
      <div class="field"><label for="nc-full_name">${t('view.orders.f.name', 'ФИО')}</label><input type="text" id="nc-full_name"></div>
      <div class="field"><label for="nc-phone">${t('view.orders.f.phone', 'Телефон')}</label><input type="tel" id="nc-phone"></div>
      <div class="field"><label for="nc-delivery_address">${t('view.orders.f.address', 'Адрес доставки')}</label><input type="text" id="nc-delivery_address"></div>
    </div>
    <div class="form-actions">
      <button type="button" class="btn" data-act="new-client-cancel" id="nc-cancel">${t('view.orders.act.cancel', 'Отмена')}</button>
      <button type="button" class="btn primary" data-act="new-client-save" id="nc-save">${t('view.orders.f.createClient', 'Создать клиента')}</button>
    </div>
  </div>`;
}

function shopChoices(shops, start) {
  const options = toOptions(shops, 'id', 'name');
  const chosen = text(start.shop_id);
  // A trade point deleted since stays the order's own.
  if (chosen !== '' && !options.some((o) => String(o.value) === chosen)) {
    options.unshift({ value: chosen, label: t('view.orders.f.shopMissing', 'Точка #{id}', { id: chosen }) });
  }
  return options;
}

const statusReadonly = (status) => raw(fieldWrap(t('view.orders.f.status', 'Статус'),
  `<input type="text" id="f-status" name="status" value="${escapeHtml(orderStatusLabel(status))}" disabled>`));

function fieldMarkup(name, { kind, shops, start, editing }) {
  switch (name) {
    case 'shop_id':
      return raw(selectField({
        name, label: kind.labels.shop, value: start.shop_id ?? '', options: shopChoices(shops, start),
        emptyLabel: t('view.orders.f.shopEmpty', '— не выбрано —'),
      }));
    case 'status':
      if (editing) return statusReadonly(start.status);
      return raw(selectField({
        name, label: t('view.orders.f.status', 'Статус'), value: 'new', emptyLabel: '',
        options: ORDER_STATUSES.map((s) => ({ value: s, label: orderStatusLabel(s) })),
      }));
    case 'warehouse_arrival_date':
      if (hidesWarehouse()) return null;
      return raw(dateField({ name, label: kind.labels.warehouse_arrival_date, value: start.warehouse_arrival_date ?? '' }));
    case 'client_shipment_date':
      return raw(dateField({ name, label: kind.labels.client_shipment_date, value: start.client_shipment_date ?? '' }));
    default:
      return null;
  }
}

function detailsMarkup(ctx) {
  const { kind, start, editing, franchise } = ctx;
  const groups = kind.formGroups.filter((g) => g.key !== 'client').map((g) => {
    const fields = g.fields.filter((f) => f !== 'client' && f !== 'money').map((f) => fieldMarkup(f, ctx)).filter(Boolean);
    return fields.length ? html`<div class="form-group" data-group="${g.key}"><div class="form-group-title">${g.title}</div><div class="form-grid">${fields}</div></div>` : '';
  });
  const payment = franchise ? '' : html`<div class="form-group" data-group="payment">
      <div class="form-group-title">${t('view.orders.f.paymentGroup', 'Оплата')}</div>
      <div class="form-grid">
        ${raw(moneyField({ name: 'prepayment', label: t('view.orders.f.prepaymentPlain', 'Предоплата'), value: start.prepayment ?? '' }))}
        ${raw(moneyField({ name: 'discount_amount', label: t('view.orders.f.discountSum', 'Скидка суммой (если процент не выбран)'), value: start.discount_amount ?? '' }))}
      </div></div>`;
  return html`${groups}${payment}${editing ? html`<p class="muted small" data-status-hint>${t('view.orders.f.statusHint', 'Статус меняется в карточке заказа.')}</p>` : ''}`;
}

function formMarkup(ctx) {
  const { kind, start, clients, editing, franchise, lift } = ctx;
  const clientGroup = kind.formGroups.find((g) => g.key === 'client');
  const sections = [
    html`<div class="form-group"><div class="form-group-title">${clientGroup?.title ?? ''}</div>${clientMarkup(clients, start.client_id)}</div>${inlineClient()}`,
    html`<div class="form-group-title">${kind.itemsTitle}</div><div id="order-items"></div>
      <p class="muted small">${t('view.orders.f.itemsHint', 'Оставьте цену пустой — подставится базовая цена товара.')}</p>`,
    detailsMarkup(ctx),
    franchise ? franchiseMoneySection(start) : moneySection(start, lift),
  ];
  return html`<form id="order-form" class="order-form" novalidate data-own-checks>
    <div class="ord-head">
      <div class="wz-chips">${STEPS.map((step, i) => html`<button type="button" class="wz-chip" data-act="step" data-step="${i}"><span class="wz-chip-n">${i + 1}</span>${kind.steps[step]}</button>`)}</div>
      <div class="wz-rail"><div class="wz-rail-fill" id="ord-rail-fill"></div></div>
      ${kind.hint ? html`<div class="ord-hint">${kind.hint}</div>` : ''}
    </div>
    ${sections.map((body, i) => html`<section class="wz-sec" data-sec="${i}" hidden>${body}</section>`)}
    <div class="ord-foot">
      <button type="button" class="btn" data-act="back" id="wz-back">${t('view.orders.nav.back', 'Назад')}</button>
      <span class="muted" id="wz-count"></span>
      <span class="ord-foot-gap"></span>
      <button type="button" class="btn" data-act="close">${t('view.orders.act.cancel', 'Отмена')}</button>
      <button type="button" class="btn primary" data-act="next" id="wz-next">${t('view.orders.nav.next', 'Далее')}</button>
      <button type="submit" class="btn primary" id="wz-submit">${editing ? t('view.orders.nav.save', 'Сохранить') : t('view.orders.nav.create', 'Создать')}</button>
    </div>
  </form>`;
}

const editTitle = (order) => t('view.orders.title.edit', 'Заказ {no} — редактирование', { no: orderNumberText(order) });

// ---------- The form ----------

/**
 * Opens the form; onSaved receives the saved order. `create` makes the new order from the
 * form's input (a lead's conversion makes it together with the lead's write-back).
 */
export async function openOrderForm({
  order = null, shops = [], clients = [], onSaved, prefill = null, create = createOrder,
} = {}) {
  // Set once an order exists: after a creation whose lines failed the form edits that order.
  let saved = order;
  let createdHere = null;
  let finished = false;
  const editing = () => Boolean(saved);
  const start = { ...(prefill ?? {}), ...(order ?? {}) };
  let lines = [];
  if (order) {
    try {
      lines = asList(await listOrderItems(order.id));
    } catch (err) {
      showError(err);
      return null;
    }
  }
  const franchise = isFranchise();
  const lift = loadLiftDefaults();
  if (order && !franchise) {
    const ext = await loadOrderExtFields(order.id);
    if (ext.floor !== '') lift.floor = ext.floor;
    if (ext.mode) lift.mode = ext.mode;
  }
  const kind = orderKind();
  const clientList = asList(clients).slice();
  const ctx = { kind, shops: asList(shops), clients: clientList, start, editing: Boolean(order), franchise, lift };

  // Closing a form whose order was made but whose lines were not still shows that order.
  const closedUnsaved = () => {
    if (createdHere && !finished) {
      finished = true;
      Promise.resolve(onSaved?.(createdHere)).catch((err) => console.warn('order form:', err));
    }
  };
  const dialog = openModal({
    title: order ? editTitle(order) : t('view.orders.title.new', 'Новый заказ'),
    body: formMarkup(ctx),
    wide: true,
    onClose: closedUnsaved,
  });
  const form = dialog.querySelector('#order-form');
  const sections = [...form.querySelectorAll('.wz-sec')];
  const chips = [...form.querySelectorAll('.wz-chip')];
  const back = form.querySelector('#wz-back');
  const next = form.querySelector('#wz-next');
  const submit = form.querySelector('#wz-submit');
  const clientSelect = form.querySelector('#f-client_id');
  let current = 0;
  let editor = null;
  let recompute = () => {};

  const showStep = (n, { focus = true } = {}) => {
    current = n;
    sections.forEach((s, i) => { s.hidden = i !== n; });
    chips.forEach((c, i) => {
      c.classList.toggle('is-active', i === n);
      c.classList.toggle('is-done', i < n);
    });
    form.querySelector('#ord-rail-fill').style.width = `${((n + 1) / STEPS.length) * 100}%`;
    back.disabled = n === 0;
    next.hidden = n === STEPS.length - 1;
    submit.hidden = n !== STEPS.length - 1;
    form.querySelector('#wz-count').textContent = t('view.orders.f.stage', 'Шаг {n} из {total}', { n: n + 1, total: STEPS.length });
    if (focus) {
      const first = [...sections[n].querySelectorAll('input, select, textarea')]
        .find((el) => el.type !== 'hidden' && !el.disabled && el.offsetParent !== null);
      first?.focus();
    }
  };
  const stepError = (n) => {
    if (n === 0 && clientSelect.value === '') return t('view.orders.err.client', 'Выберите клиента');
    if (n === 1 && (!editor || editor.isEmpty())) return t('view.orders.err.items', 'Добавьте хотя бы одну позицию');
    return null;
  };
  // Checks the steps from `from` up to the one before `to`; false after showing the first failure.
  const passes = (from, to) => {
    for (let n = from; n < to; n += 1) {
      // A wrong number or day shows its message under its own box.
      if (!checkFields(sections[n])) {
        showStep(n, { focus: false });
        checkFields(sections[n]);
        return false;
      }
      const error = stepError(n);
      if (error) {
        showStep(n);
        showToast(error, 'error');
        return false;
      }
    }
    return true;
  };
  const goTo = (n) => {
    if (n > current && !passes(current, n)) return;
    showStep(n);
  };
  onAction(form, {
    step: (chip) => goTo(Number(chip.dataset.step)),
    back: () => goTo(Math.max(0, current - 1)),
    next: () => goTo(Math.min(STEPS.length - 1, current + 1)),
    close: () => {
      closeModal();
      closedUnsaved();
    },
  });

  wireClientPicker(form, ctx);

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (!passes(0, STEPS.length)) return;
    await submitForm(form, async (V) => {
      if (text(V.client_id) === '') throw new Error(t('view.orders.err.client', 'Выберите клиента'));
      if (!editor || editor.isEmpty()) throw new Error(t('view.orders.err.items', 'Добавьте хотя бы одну позицию'));
      const state = franchise ? { mode: 'lift', floor: '' } : liftState(V, form.querySelector('#ord-floor')?.value);
      if (state.error) throw new Error(state.error);
      const items = editor.getItems();
      const input = orderInput(V, saved, { items, byId: editor.byId });
      let target = saved;
      if (saved) {
        await updateOrder(saved.id, input);
        await setOrderItems(target.id, items);
      } else {
        target = await create(input, items);
        saved = target;
        createdHere = target;
        becomeEdit(target);
      }
      if (!franchise) {
        await saveOrderExtFields(target.id, { floor: state.floor, hasLift: state.mode !== 'floor' });
        saveLiftDefaults(state.mode, state.floor);
      }
      const wasNew = !order;
      finished = true;
      showToast(wasNew ? t('view.orders.toast.created', 'Заказ создан') : t('view.orders.toast.updated', 'Заказ обновлён'), 'success');
      closeModal();
      await onSaved?.(wasNew ? target : order);
      if (wasNew) {
        offerPrintAfterCreate(target.id, target.order_number ?? null).catch((err) => console.warn('print-after-create:', err));
      }
    });
  });

  // The order now exists: a second save changes it instead of making another.
  function becomeEdit(created) {
    const title = dialog.querySelector('.modal-title');
    if (title) title.textContent = editTitle(created);
    submit.textContent = t('view.orders.nav.save', 'Сохранить');
    const status = form.querySelector('select[name="status"]');
    const field = status?.closest('.field');
    if (field) {
      const holder = globalThis.document.createElement('div');
      mount(holder, html`${statusReadonly(created.status)}`);
      field.replaceWith(holder.firstElementChild);
    }
  }

  try {
    editor = await ItemsEditor.create(form.querySelector('#order-items'), {
      rows: lines.map((l) => ({
        product_id: l.product_id ?? null,
        quantity: l.quantity,
        price: l.price ?? null,
        custom_name: l.custom_name ?? null,
        custom_sku: l.custom_sku ?? null,
        custom_attrs: l.custom_attrs ?? null,
      })),
      onChange: () => recompute(),
    });
  } catch (err) {
    closeModal();
    showError(err);
    return null;
  }
  if (!dialog.isConnected) return null;
  recompute = wireMoneySection(form, editor, franchise);
  showStep(0, { focus: false });
  form.querySelector('#clientSearch')?.focus();
  return dialog;
}

function wireClientPicker(form, ctx) {
  const search = form.querySelector('#clientSearch');
  const select = form.querySelector('#f-client_id');
  const panel = form.querySelector('#inline-client');
  const name = form.querySelector('#nc-full_name');
  const phone = form.querySelector('#nc-phone');
  const address = form.querySelector('#nc-delivery_address');
  const save = form.querySelector('#nc-save');
  const refill = () => {
    const chosen = select.value;
    mount(select, clientChoices(ctx.clients, chosen, search.value));
    select.value = chosen;
  };
  search.addEventListener('input', refill);
  const saveClient = async () => {
    const fullName = name.value.trim();
    const phoneText = phone.value.trim();
    if (fullName === '') {
      showToast(t('view.orders.err.name', 'Укажите ФИО клиента'), 'error');
      return;
    }
    if (phoneText === '') {
      showToast(t('view.orders.err.phone', 'Укажите телефон клиента'), 'error');
      return;
    }
    const selectedClient = ctx.clients.find((c) => String(c.id) === select.value);
    const shop = blankAsNull(form.querySelector('[name="shop_id"]')?.value) ?? selectedClient?.shop_id ?? ctx.shops[0]?.id ?? null;
    if (shop === null || shop === undefined) {
      showToast(t('view.orders.err.shop', 'Сначала создайте торговую точку'), 'error');
      return;
    }
    save.disabled = true;
    try {
      const client = await createClient({
        full_name: fullName,
        phone: phoneText,
        email: null,
        delivery_address: address.value.trim(),
        source: 'direct',
        note: '',
        company_id: null,
        shop_id: Number(shop),
      });
      ctx.clients.push(client);
      mount(select, clientChoices(ctx.clients, client.id, search.value));
      select.value = String(client.id);
      name.value = '';
      phone.value = '';
      address.value = '';
      panel.hidden = true;
      showToast(t('view.orders.toast.clientCreated', 'Клиент создан'), 'success');
    } catch (err) {
      showError(err);
    } finally {
      save.disabled = false;
    }
  };
  onAction(form, {
    'new-client': () => {
      panel.hidden = !panel.hidden;
      if (!panel.hidden) name.focus();
    },
    'new-client-cancel': () => { panel.hidden = true; },
    'new-client-save': saveClient,
  });
}

// ---------- Printing after a new order ----------

export async function offerPrintAfterCreate(orderId, number) {
  let reply;
  try {
    reply = await printDocuments();
  } catch (err) {
    console.warn('print_documents:', err);
    return;
  }
  const docs = asList(reply?.documents).filter((d) => text(d?.command) !== '');
  if (!reply?.show || !docs.length) return;
  const shown = text(number) !== '' ? number : `#${orderId}`;
  // The number stands out inside the sentence of whichever language.
  const created = t('view.orders.print.created', 'Заказ {no} создан.').split('{no}');
  const body = html`<div class="print-offer">
    <p>${created[0]}<b>${shown}</b>${created.slice(1).join(shown)} ${t('view.orders.print.choose', 'Отметьте формы для печати.')}</p>
    ${docs.map((d, i) => html`<div class="field"><label class="checkbox-row"><input type="checkbox" id="print-doc-${i}"${attrs({ checked: d.default_checked !== false })}><span>${documentLabel(d.key)}</span></label></div>`)}
  </div>`;
  const footer = html`<button type="button" class="btn" data-act="skip" data-skip>${t('view.orders.print.skip', 'Пропустить')}</button><button type="button" class="btn primary" data-act="print" data-print>${t('view.orders.print.submit', 'Печать выбранных')}</button>`;
  const dialog = openModal({ title: t('view.orders.print.title', 'Заказ создан. Распечатать?'), body, footer });
  const skip = dialog.querySelector('[data-skip]');
  const print = dialog.querySelector('[data-print]');
  const boxes = docs.map((_, i) => dialog.querySelector(`#print-doc-${i}`));
  const chosen = () => docs.filter((_, i) => boxes[i].checked);
  const sync = () => { print.disabled = chosen().length === 0; };
  for (const box of boxes) box.addEventListener('change', sync);
  sync();
  print.focus();
  const printChosen = async () => {
    const picked = chosen();
    if (!picked.length || !(await ensurePdfEngine())) return;
    print.disabled = true;
    skip.disabled = true;
    let made = 0;
    let failed = false;
    for (const doc of picked) {
      try {
        const path = doc.command === 'export_document' ? await exportDocument(doc.key, orderId) : await exportDocCommand(doc.command, orderId);
        made += 1;
        await openOrReveal(path);
      } catch (err) {
        failed = true;
        showError(err);
      }
    }
    if (dialog.isConnected) closeModal();
    if (!failed) showToast(t('view.orders.print.done', 'Печатные формы готовы: {n}', { n: made }), 'success');
  };
  onAction(dialog, { skip: () => closeModal(), print: printChosen });
}

// ---------- From a lead ----------

/**
 * The client a lead's phone names among the server's phone search results: one whose shown
 * phone has exactly the lead's digits, or one whose phone the viewer may not see, which that
 * search finds only by the whole number. The page never compares a masked phone.
 */
export function leadClientMatch(found, phone) {
  const digits = digitsOf(phone);
  if (digits === '') return undefined;
  return asList(found).find((c) => c?.phone_hidden === true || digitsOf(c?.phone) === digits);
}

async function findLeadClient(phone) {
  if (digitsOf(phone) === '') return undefined;
  return leadClientMatch(await searchClientsByPhone(text(phone)), phone);
}

// What the conversion needs, asked before a client is found or made, so a refusal leaves nothing.
const CONVERSION_RIGHTS = ['lead:convert', 'order:create', 'order:edit', 'lead:edit'];

async function missingConversionRight() {
  const held = await Promise.all(CONVERSION_RIGHTS.map((codename) => checkPermission(codename)));
  return CONVERSION_RIGHTS.find((_, i) => held[i] !== true) ?? null;
}

export async function createOrderFromLead(lead) {
  try {
    const missing = await missingConversionRight();
    if (missing) {
      // The back end's own refusal, which the conversion would answer.
      showError(new Error(`доступ запрещён: ${missing}`));
      return;
    }
  } catch (err) {
    showError(err);
    return;
  }
  let shops;
  let clients;
  try {
    [shops, clients] = await Promise.all([listShops(), listClients(null)]);
  } catch (err) {
    showError(err);
    return;
  }
  clients = asList(clients).slice();
  let client;
  try {
    client = await findLeadClient(lead?.phone);
  } catch (err) {
    showError(err);
    return;
  }
  if (client && !clients.some((c) => c.id === client.id)) clients.push(client);
  if (!client) {
    try {
      client = await createClient({
        full_name: text(lead?.full_name),
        phone: text(lead?.phone),
        email: lead?.email ?? null,
        delivery_address: '',
        source: 'direct',
        note: t('view.orders.noteFromLead', 'Создан из лида #{id}', { id: lead?.id }),
        company_id: null,
        shop_id: lead?.shop_id ?? null,
      });
    } catch (err) {
      showError(err);
      return;
    }
    clients.push(client);
  }
  await openOrderForm({
    shops,
    clients,
    prefill: { client_id: client.id, shop_id: lead?.shop_id ?? '' },
    // The order and the lead's "deal" mark are written in one step by the back end.
    create: (input, items) => convertLead(lead.id, input, items),
    onSaved: async () => {
      await navigate('orders');
    },
  });
}
