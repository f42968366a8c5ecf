// The order form's lines and money: the editor of catalog and free-text lines that gives the
// lines set_order_items takes, the services-and-discount section of ordinary profiles and the
// payment section of the franchise one with their live totals, and the lift and floor of a
// delivery, kept in local storage and in two custom fields of the order.
import { listProducts, listCustomFields, createCustomField, getCustomFieldValues, setCustomFieldValues } from '../api.js';
import { html, raw, attrs, mount, append, onAction } from '../kit/html.js';
import { text, asList } from '../kit/text.js';
import { formatMoney } from '../kit/format.js';
import { moneyField, selectField, dateField, textField, numberInputAttrs } from '../kit/forms.js';
import { numberInputText, parseNumber } from '../kit/numbers.js';
import { t } from '../i18n.js';
import { paymentOptions } from './orders-rules.js';

const blank = (v) => text(v).trim() === '';

/** The number in a text whose first comma is the decimal point; 0 when there is none. */
export function parseAmount(value) {
  const n = Number(text(value).trim().replace(',', '.'));
  return text(value).trim() !== '' && Number.isFinite(n) ? n : 0;
}

/** An amount typed in the interface language's form; 0 when blank or not a number. */
export function typedAmount(value) {
  const n = parseNumber(text(value));
  return n === null || Number.isNaN(n) ? 0 : n;
}

// A typed price, or null when the input is empty or holds no number.
function typedPrice(value) {
  const n = parseNumber(text(value));
  return n === null || Number.isNaN(n) ? null : n;
}

const wholeAtLeast = (value, least) => {
  const n = Math.trunc(typedAmount(value));
  return Number.isFinite(n) && n >= least ? n : least;
};

/** Sum of the lines at their unit prices: the line's own, else the product's base price. */
export function itemsSum(items, byId) {
  let sum = 0;
  for (const item of asList(items)) {
    const price = item.price ?? byId?.get(String(item.product_id))?.base_price ?? 0;
    sum += (Number(price) || 0) * (Number(item.quantity) || 0);
  }
  return sum;
}

/** A percentage of an amount in roubles, rounded to the kopeck. */
export const percentOf = (amount, percent) => Math.round(amount * percent) / 100;

/**
 * The live totals of the money section. values(name) reads one form value as an amount.
 * The discount is the percentage of the items when one is chosen, else the typed amount.
 * What is due ("К оплате") is the order's whole price, as the order card shows it: the
 * prepayment is not taken off; what remains after it is the franchise form's remainder.
 */
export function moneyTotals({ items, byId, values }) {
  const sum = itemsSum(items, byId);
  const services = values('delivery_cost') + values('lift_cost') + values('assembly_cost');
  const percent = values('discount_percent');
  const discount = percent > 0 ? percentOf(sum, percent) : values('discount_amount');
  const due = Math.max(0, sum + services - discount);
  return { items: sum, services, discount, due, remaining: sum + services - discount - values('prepayment') };
}

// ---------- The line editor ----------

const productLabel = (p) => `${text(p.name)}${text(p.article) !== '' ? ` · ${p.article}` : ''}`;

export class ItemsEditor {
  static async create(container, options = {}) {
    const products = Array.isArray(options.products) ? options.products : asList(await listProducts());
    return new ItemsEditor(container, { ...options, products });
  }

  constructor(container, { products = [], rows = [], onChange = null } = {}) {
    this.container = container;
    this.products = asList(products);
    this.byId = new Map(this.products.map((p) => [String(p.id), p]));
    this.onChange = typeof onChange === 'function' ? onChange : null;
    this._build();
    const given = asList(rows);
    for (const row of given) {
      const custom = !row.product_id && (!blank(row.custom_name) || !blank(row.custom_sku) || !blank(row.custom_attrs));
      if (custom) this.addCustomRow(row);
      else this.addRow(row);
    }
    if (!given.length) this.addRow();
  }

  _build() {
    this.container.classList.add('items-editor');
    mount(this.container, html`<table class="items-table">
        <thead><tr><th>${t('view.orders.items.product', 'Товар')}</th><th>${t('view.orders.items.qty', 'Кол-во')}</th><th>${t('view.orders.items.price', 'Цена, ₽')}</th><th class="ie-sum-head">${t('view.orders.items.sum', 'Сумма')}</th><th></th></tr></thead>
        <tbody></tbody>
      </table>
      <div class="items-footer">
        <button type="button" class="btn small" data-act="add-row">${t('view.orders.items.addRow', '+ Добавить позицию')}</button>
        <button type="button" class="btn small" data-act="add-custom" title="${t('view.orders.items.addCustomHint', 'Позиция вне каталога — предзаказ с завода')}">${t('view.orders.items.addCustom', '+ Добавить свой товар')}</button>
        <div class="totals"></div>
      </div>`);
    this.tbody = this.container.querySelector('tbody');
    this.totalsEl = this.container.querySelector('.totals');
    this.tbody.addEventListener('input', (event) => {
      if (event.target.classList?.contains('ie-product')) this._fillPrice(event.target);
      this._recalc();
    });
    // A select reports its choice as change in some engines and input in others.
    this.tbody.addEventListener('change', (event) => {
      if (event.target.classList?.contains('ie-product')) {
        this._fillPrice(event.target);
        this._recalc();
      }
    });
    onAction(this.container, {
      del: (button) => {
        button.closest('tr')?.remove();
        this._recalc();
      },
      'add-row': () => this.addRow(),
      'add-custom': () => this.addCustomRow(),
    });

  }

  _tail(row) {
    const price = row?.price === undefined || row?.price === null || row?.price === '' ? '' : row.price;
    const qty = numberInputAttrs({ cls: 'ie-qty', type: 'int', min: 1, value: row?.quantity ?? 1, label: t('view.orders.items.qty', 'Кол-во') });
    const priceBox = numberInputAttrs({ cls: 'ie-price', type: 'money', min: 0, value: price, label: t('view.orders.items.price', 'Цена, ₽') });
    return html`<td class="ie-qty-cell"><input${raw(qty)}></td>
      <td class="ie-price-cell"><input${raw(priceBox)}></td>
      <td class="ie-sum">—</td>
      <td><button type="button" class="btn-icon" data-act="del" title="${t('view.orders.items.deleteRow', 'Удалить позицию')}" aria-label="${t('view.orders.items.deleteRow', 'Удалить позицию')}">×</button></td>`;
  }

  addRow(row = null) {
    const chosen = text(row?.product_id);
    // A line of a product the catalogue no longer lists keeps its product.
    const missing = chosen !== '' && !this.byId.has(chosen);
    append(this.tbody, html`<tr class="ie-row">
      <td><select class="ie-product" aria-label="${t('view.orders.items.product', 'Товар')}">
        <option value="">${t('view.orders.items.choose', '— выберите товар —')}</option>
        ${missing ? html`<option value="${chosen}" selected>${t('view.orders.items.productId', 'Товар #{id}', { id: chosen })}</option>` : ''}
        ${this.products.map((p) => html`<option value="${p.id}"${attrs({ selected: String(p.id) === chosen })}>${productLabel(p)}</option>`)}
      </select></td>
      ${this._tail(row)}
    </tr>`);
    const tr = this.tbody.lastElementChild;
    // The texts a catalog line may carry go back with it while its product stays.
    if (chosen !== '' && (!blank(row.custom_name) || !blank(row.custom_sku) || !blank(row.custom_attrs))) {
      tr._kept = { product_id: chosen, custom_name: row.custom_name ?? null, custom_sku: row.custom_sku ?? null, custom_attrs: row.custom_attrs ?? null };
    }
    this._recalc();
    return tr;
  }

  addCustomRow(row = null) {
    append(this.tbody, html`<tr class="ie-row ie-custom-row">
      <td class="ie-custom-cell">
        <input type="text" class="ie-cname" placeholder="${t('view.orders.items.customName', 'Наименование (модель)')}" value="${row?.custom_name ?? ''}">
        <input type="text" class="ie-csku" placeholder="${t('view.orders.items.customSku', 'Артикул (необязательно)')}" value="${row?.custom_sku ?? ''}">
        <input type="text" class="ie-cattrs" placeholder="${t('view.orders.items.customAttrs', 'Характеристики: ткань, размер, цвет')}" value="${row?.custom_attrs ?? ''}">
      </td>
      ${this._tail(row)}
    </tr>`);
    this._recalc();
    return this.tbody.lastElementChild;
  }

  _fillPrice(select) {
    const product = this.byId.get(select.value);
    const price = select.closest('tr')?.querySelector('.ie-price');
    if (product && price && price.value === '') price.value = numberInputText(product.base_price, { kind: 'money' });
  }

  _recalc() {
    let total = 0;
    for (const tr of this.tbody.rows) {
      const qty = Math.max(0, Math.trunc(typedAmount(tr.querySelector('.ie-qty')?.value)) || 0);
      const priceText = text(tr.querySelector('.ie-price')?.value);
      const product = this.byId.get(text(tr.querySelector('.ie-product')?.value));
      const price = blank(priceText) ? (Number(product?.base_price) || 0) : typedAmount(priceText);
      const sum = qty * price;
      tr.querySelector('.ie-sum').textContent = sum > 0 ? formatMoney(sum) : '—';
      total += sum;
    }
    this.totalsEl.textContent = t('view.orders.items.total', 'Итого: {sum}', { sum: formatMoney(total) });
    this.onChange?.({ items: this.getItems(), total });
  }

  getItems() {
    const items = [];
    for (const tr of this.tbody.rows) {
      const quantity = wholeAtLeast(tr.querySelector('.ie-qty')?.value, 1);
      const price = typedPrice(tr.querySelector('.ie-price')?.value);
      if (tr.classList.contains('ie-custom-row')) {
        const name = text(tr.querySelector('.ie-cname')?.value).trim();
        if (name === '') continue;
        const sku = text(tr.querySelector('.ie-csku')?.value).trim();
        const attrsText = text(tr.querySelector('.ie-cattrs')?.value).trim();
        items.push({
          product_id: null, quantity, price: price ?? 0, custom_name: name, custom_sku: sku || null, custom_attrs: attrsText || null,
        });
        continue;
      }
      const chosen = text(tr.querySelector('.ie-product')?.value);
      if (chosen === '') continue;
      const item = { product_id: Number(chosen), quantity, price };
      if (tr._kept && tr._kept.product_id === chosen) {
        Object.assign(item, { custom_name: tr._kept.custom_name, custom_sku: tr._kept.custom_sku, custom_attrs: tr._kept.custom_attrs });
      }
      items.push(item);
    }
    return items;
  }

  isEmpty() {
    return this.getItems().length === 0;
  }
}

// ---------- Money sections ----------

export const DISCOUNT_CHIPS = Object.freeze([0, 5, 10, 15, 20]);
export const FRANCHISE_DISCOUNTS = Object.freeze([0, 5, 10]);

const SERVICES = [
  ['delivery_cost', 'view.orders.base.delivery', 'Доставка'],
  ['lift_cost', 'view.orders.base.lift', 'Подъём'],
  ['assembly_cost', 'view.orders.base.assembly', 'Сборка'],
];

function liftBlock(lift) {
  const floorMode = lift?.mode === 'floor';
  return html`<div class="svc-extra" data-extra="lift"${attrs({ hidden: !floorMode })}>
    <div class="svc-modes">
      <label class="checkbox-row"><input type="radio" name="lift_mode" value="lift"${attrs({ checked: !floorMode })}><span>${t('view.orders.lift.has', 'Есть лифт')}</span></label>
      <label class="checkbox-row"><input type="radio" name="lift_mode" value="floor"${attrs({ checked: floorMode })}><span>${t('view.orders.lift.floor', 'Лифта нет — этаж')}</span></label>
    </div>
    <input type="text" class="svc-floor" id="ord-floor" inputmode="numeric" placeholder="${t('view.orders.lift.floorPh', 'этаж')}" value="${lift?.floor ?? ''}"${attrs({ hidden: !floorMode })}>
    <div class="muted small" id="ord-floor-hint"${attrs({ hidden: !floorMode })}>${t('view.orders.lift.hint', 'Этаж нужен для расчёта подъёма')}</div>
  </div>`;
}

const pctLabel = (pct) => (pct === 0 ? t('view.orders.money.noDiscount', 'Без скидки') : `${pct}%`);

/** The services and discount of ordinary profiles, for an order or the prefill of a new one. */
export function moneySection(order, lift) {
  const o = order ?? {};
  const percent = parseAmount(o.discount_percent);
  const chips = DISCOUNT_CHIPS.includes(percent) || percent <= 0 ? DISCOUNT_CHIPS : [...DISCOUNT_CHIPS, percent];
  const active = percent > 0 ? percent : 0;
  return html`<div class="money-section">
    <div class="form-group">
      <div class="form-group-title">${t('view.orders.money.services', 'Услуги')}</div>
      ${SERVICES.map(([name, key, fallback]) => {
    const amount = parseAmount(o[name]);
    const on = amount > 0;
    return html`<div class="${['svc-row', on && 'is-on']}" data-svc="${name}">
        <label class="checkbox-row svc-label"><input type="checkbox" class="svc-box" data-target="${name}"${attrs({ checked: on })}><span>${t(key, fallback)}</span></label>
        <input${raw(numberInputAttrs({ id: `f-${name}`, name, cls: 'svc-sum', type: 'money', min: 0, value: amount, label: t(key, fallback) }))}${attrs({ readonly: !on })}>
        ${name === 'lift_cost' ? liftBlock(lift) : ''}
      </div>`;
  })}
    </div>
    <div class="form-group">
      <div class="form-group-title">${t('view.orders.base.discount', 'Скидка')}</div>
      <div class="disc-chips">${chips.map((pct) => html`<button type="button" class="${['disc-chip', pct === active && 'is-active']}" data-act="discount" data-pct="${pct}">${pctLabel(pct)}</button>`)}</div>
      <div class="disc-sum" id="ord-disc-sum">${formatMoney(0)}</div>
      <input type="hidden" name="discount_percent" id="f-discount_percent" data-type="float" value="${active}">
      <div class="money-lines">
        <div class="money-total"><span>${t('view.orders.money.total', 'Итого')}</span> <b id="ord-total-value"></b></div>
        <div><span>${t('view.orders.money.items', 'Товары:')}</span> <span id="ord-items-value"></span></div>
        <div><span>${t('view.orders.money.services', 'Услуги')}</span> <span id="ord-services-value"></span></div>
        <div><span>${t('view.orders.money.pay', 'К оплате:')}</span> <b id="ord-pay-value"></b></div>
      </div>
    </div>
  </div>`;
}

const franchiseLabel = (suffix, fallback) => t(`view.orders.f.${suffix}`, fallback);

function readonlyField(name, label, value) {
  return html`<div class="field"><label for="f-${name}">${label}</label><input type="text" id="f-${name}" readonly value="${value}"></div>`;
}

/** The payment section of the franchise profile. */
export function franchiseMoneySection(order) {
  const o = order ?? {};
  const percent = parseAmount(o.discount_percent);
  const choices = FRANCHISE_DISCOUNTS.includes(percent) ? FRANCHISE_DISCOUNTS : [percent, ...FRANCHISE_DISCOUNTS];
  const select = selectField({
    name: 'discount_percent',
    label: franchiseLabel('discountPercent', 'Скидка, %'),
    value: percent,
    options: choices.map((pct) => ({ value: pct, label: `${pct}%` })),
    emptyLabel: '',
  });
  // The amount the form cannot show stays as stored until a percentage replaces it.
  return html`<div class="money-section franchise-money form-grid">
    ${raw(select)}
    ${readonlyField('discount_amount_view', franchiseLabel('discountAmount', 'Сумма скидки, ₽'), formatMoney(o.discount_amount ?? 0))}
    <input type="hidden" name="discount_amount" data-type="money" value="${parseAmount(o.discount_amount)}">
    ${raw(moneyField({ name: 'prepayment', label: franchiseLabel('prepayment', 'Предоплата, ₽'), value: o.prepayment ?? 0 }))}
    ${readonlyField('remaining_view', franchiseLabel('remaining', 'Доплата, ₽'), '')}
    ${raw(selectField({ name: 'payment_method', label: franchiseLabel('paymentMethod', 'Способ оплаты'), value: o.payment_method ?? '', options: paymentOptions() }))}
    ${raw(dateField({ name: 'payment_date', label: franchiseLabel('paymentDate', 'Дата доплаты'), value: o.payment_date ?? '' }))}
    ${raw(textField({ name: 'receipt_number', label: franchiseLabel('receiptNumber', '№ товарного чека'), value: o.receipt_number ?? '', placeholder: franchiseLabel('receiptPh', 'напр. 0012') }))}
    ${raw(dateField({ name: 'warehouse_arrival_date', label: franchiseLabel('dueDate', 'Срок (дата готовности)'), value: o.warehouse_arrival_date ?? '' }))}
    ${raw(moneyField({ name: 'delivery_cost', label: franchiseLabel('delivery', 'Доставка, ₽'), value: o.delivery_cost ?? 0 }))}
    ${raw(moneyField({ name: 'lift_cost', label: franchiseLabel('lift', 'Подъём, ₽'), value: o.lift_cost ?? 0 }))}
    ${raw(moneyField({ name: 'assembly_cost', label: franchiseLabel('assembly', 'Сборка, ₽'), value: o.assembly_cost ?? 0 }))}
  </div>`;
}

/**
 * Attaches the money section's behaviour to the form and draws the totals once. Returns the
 * recomputation, for the editor's changes.
 */
export function wireMoneySection(form, editor, franchise) {
  const element = (name) => form.elements.namedItem(name);
  const amount = (name) => {
    const el = element(name);
    if (!el || typeof el.value !== 'string') return 0;
    return el.dataset?.num !== undefined ? typedAmount(el.value) : parseAmount(el.value);
  };
  const show = (id, value) => {
    const el = form.querySelector(`#${id}`);
    if (el) {
      if ('value' in el && el.tagName === 'INPUT') el.value = value;
      else el.textContent = value;
    }
  };
  const recompute = () => {
    const totals = moneyTotals({ items: editor.getItems(), byId: editor.byId, values: amount });
    if (franchise) {
      show('f-discount_amount_view', formatMoney(totals.discount));
      show('f-remaining_view', formatMoney(totals.remaining));
      return totals;
    }
    show('ord-items-value', formatMoney(totals.items));
    show('ord-services-value', formatMoney(totals.services));
    show('ord-pay-value', formatMoney(totals.due));
    show('ord-total-value', formatMoney(totals.due));
    show('ord-disc-sum', totals.discount > 0 ? `−${formatMoney(totals.discount)}` : formatMoney(0));
    return totals;
  };
  form.addEventListener('input', recompute);
  form.addEventListener('change', recompute);
  if (!franchise) wireServices(form, recompute);
  recompute();
  return recompute;
}

function wireServices(form, recompute) {
  const liftExtra = form.querySelector('[data-extra="lift"]');
  const floor = form.querySelector('#ord-floor');
  const floorHint = form.querySelector('#ord-floor-hint');
  const applyMode = (mode, focus) => {
    const floorMode = mode === 'floor';
    if (floor) floor.hidden = !floorMode;
    if (floorHint) floorHint.hidden = !floorMode;
    if (floorMode && focus) floor?.focus();
    if (!floorMode && floor) floor.value = '';
  };
  const checkedMode = () => form.querySelector('[name="lift_mode"]:checked')?.value ?? 'lift';
  const setService = (row, on) => {
    const box = row.querySelector('.svc-box');
    const input = row.querySelector('.svc-sum');
    box.checked = on;
    row.classList.toggle('is-on', on);
    input.readOnly = !on;
    if (on && typedAmount(input.value) === 0) input.value = '';
    if (!on) input.value = numberInputText(0, { kind: 'money' });
    if (row.dataset.svc === 'lift_cost' && liftExtra) {
      liftExtra.hidden = !on;
      if (on) applyMode(checkedMode(), false);
    }
    recompute();
    if (on) {
      input.focus();
      input.select();
    }
  };
  onAction(form, { discount: (chip) => {
    const hidden = form.querySelector('#f-discount_percent');
    hidden.value = chip.dataset.pct;
    for (const c of form.querySelectorAll('.disc-chip')) c.classList.toggle('is-active', parseAmount(c.dataset.pct) === parseAmount(chip.dataset.pct));
    recompute();
  } });
  form.addEventListener('change', (event) => {
    const target = event.target;
    if (target.classList?.contains('svc-box')) setService(target.closest('.svc-row'), target.checked);
    else if (target.name === 'lift_mode' && target.checked) applyMode(target.value, true);
  });
  form.addEventListener('pointerdown', (event) => {
    const input = event.target instanceof Element ? event.target.closest('.svc-sum') : null;
    if (!input || !input.readOnly) return;
    event.preventDefault();
    setService(input.closest('.svc-row'), true);
  });
}

// ---------- Lift and floor ----------

const LIFT_MODE_KEY = 'tarvik:lift-mode';
const FLOOR_KEY = 'tarvik:floor';

export function loadLiftDefaults() {
  try {
    const storage = globalThis.localStorage;
    return {
      mode: storage?.getItem(LIFT_MODE_KEY) === 'floor' ? 'floor' : 'lift',
      floor: text(storage?.getItem(FLOOR_KEY)),
    };
  } catch {
    return { mode: 'lift', floor: '' };
  }
}

export function saveLiftDefaults(mode, floor) {
  try {
    const storage = globalThis.localStorage;
    storage?.setItem(LIFT_MODE_KEY, mode === 'floor' ? 'floor' : 'lift');
    if (text(floor) !== '') storage?.setItem(FLOOR_KEY, text(floor));
  } catch {
    /* the next order starts from the built-in defaults */
  }
}

export const ORDER_EXT_FIELDS = Object.freeze([
  { field_name: 'floor', label: 'Этаж', field_type: 'number', sort_order: 900 },
  { field_name: 'has_lift', label: 'Лифт', field_type: 'boolean', sort_order: 901 },
]);

let extFields = null;

/** The names of the order's lift and floor fields that exist, made where missing; asked once. */
export function ensureOrderExtFields() {
  if (extFields) return extFields;
  const pending = (async () => {
    const listed = asList(await listCustomFields('order'));
    const names = new Set(listed.map((f) => f.field_name));
    for (const f of ORDER_EXT_FIELDS) {
      if (names.has(f.field_name)) continue;
      await createCustomField({
        entity_type: 'order',
        field_name: f.field_name,
        // Stored in Russian as the back end seeds it, so every language shows its own word.
        field_label: f.label,
        field_type: f.field_type,
        is_required: false,
        default_value: null,
        validation_regex: null,
        validation_error_message: null,
        options: [],
        placeholder: null,
        sort_order: f.sort_order,
        is_active: true,
      });
      names.add(f.field_name);
    }
    return names;
  })();
  extFields = pending;
  // A failed question is asked again next time rather than remembered.
  pending.catch(() => {
    if (extFields === pending) extFields = null;
  });
  return pending;
}

/** The values saved for the order's fields that exist. */
export function extFieldValues(names, { floor, hasLift }) {
  const values = {};
  if (names.has('floor')) values.floor = text(floor);
  if (names.has('has_lift')) values.has_lift = hasLift ? 'true' : 'false';
  return values;
}

export async function saveOrderExtFields(orderId, state) {
  try {
    const values = extFieldValues(await ensureOrderExtFields(), state);
    if (Object.keys(values).length) await setCustomFieldValues('order', orderId, values);
  } catch (err) {
    console.warn('order-ext-fields:', err);
  }
}

const LIFT_WORDS = new Set(['true', '1', 'да', 'yes']);

/** The floor and lift mode of stored custom-field values; mode null when none was kept. */
export function extFieldState(values) {
  const floorValue = values?.floor?.value;
  const liftValue = text(values?.has_lift?.value).trim().toLowerCase();
  let mode = null;
  if (liftValue !== '') mode = LIFT_WORDS.has(liftValue) ? 'lift' : 'floor';
  return { floor: text(floorValue).trim(), mode };
}

export async function loadOrderExtFields(orderId) {
  try {
    return extFieldState(await getCustomFieldValues('order', orderId));
  } catch (err) {
    console.warn('order-ext-fields:', err);
    return { floor: '', mode: null };
  }
}
