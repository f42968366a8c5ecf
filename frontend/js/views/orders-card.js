// The order card: the order in full as its kind arranges it (facts, lines, money, status
// history, the latest factory request and the documents), the status change, and the next
// step of the factory request. It opens itself again after every change it makes.
import {
  listOrders, listShops, listClients, listProducts, listOrderItems, listOrderStatusHistory, listFactoryRequests,
  createFactoryRequest, updateFactoryRequestStatus, updateOrderStatus, exportDocument, exportKorfaLabel,
} from '../api.js';
import {
  html, raw, showToast, showError, openModal, closeModal, submitForm, selectField, textAreaField,
  formatMoney, formatNumber, formatDateTime, text, asList,
  onAction,
} from '../kit.js';
import {
  ORDER_STATUSES, orderStatusLabel, isFinalStatus, nextOrderStatus, orderNumberText, orderStatusBadge, formatDay, paymentLabel,
  factoryStatusBadge, factoryStatusLabel, nextFactoryStatus, factoryDueDate, factoryOverdue, FINAL_FACTORY_STATUSES,
  orderKind, hidesWarehouse, isFranchise, enabledDocuments, documentLabel, ensurePdfEngine, openSavedFile,
} from './orders-rules.js';
import { t } from '../i18n.js';
import { openFactoryChoice } from './orders-factory.js';

const amount = (v) => Number(v) || 0;
const dash = html`<span class="muted">—</span>`;

// ---------- What the card computes ----------

export function cardNumber(order) {
  return text(order.order_prefix) !== '' && text(order.order_counter) !== ''
    ? `${order.order_prefix}/${order.order_counter}` : orderNumberText(order);
}

export const unitPrice = (line, product) => line.price ?? product?.base_price ?? 0;

export function cardTotals(order, lines, productById) {
  let items = 0;
  for (const line of asList(lines)) items += amount(unitPrice(line, productById.get(String(line.product_id)))) * amount(line.quantity);
  const due = Math.max(0, items + amount(order.delivery_cost) + amount(order.lift_cost) + amount(order.assembly_cost) - amount(order.discount_amount));
  return { items, due };
}

/** The name a line shows: its product's, else its own with its attributes, else what it was. */
export function lineName(line, product) {
  if (product) return text(product.name);
  const own = text(line.custom_name);
  if (own !== '') return text(line.custom_attrs) !== '' ? `${own} (${line.custom_attrs})` : own;
  if (line.product_id !== undefined && line.product_id !== null) return t('view.orders.items.productId', 'Товар #{id}', { id: line.product_id });
  return t('view.orders.items.custom', 'Произвольная позиция');
}

export const lineArticle = (line, product) => (text(product?.article) !== '' ? product.article : text(line.custom_sku));

const latestRequest = (requests) => asList(requests).reduce((best, r) => (!best || Number(r.id) > Number(best.id) ? r : best), null);

// ---------- Sections ----------

function factoryBlock({ order, latest }) {
  const overdue = factoryOverdue(latest, order);
  const due = factoryDueDate(order);
  const next = latest ? nextFactoryStatus(latest.status) : null;
  let actions;
  if (latest) {
    actions = html`${next ? html`<button type="button" class="btn small primary" data-act="factory-next" id="factoryNext">→ ${factoryStatusLabel(next)}</button>` : ''}
      ${!FINAL_FACTORY_STATUSES.includes(latest.status) ? html`<button type="button" class="btn small danger" data-act="factory-cancel" id="factoryCancel">${t('view.orders.factory.cancel', 'Отменить запрос')}</button>` : ''}`;
  } else {
    actions = html`<button type="button" class="btn small primary" data-act="factory-create" id="factoryCreate">${t('view.orders.factory.send', 'Отправить на завод')}</button>`;
  }
  return html`<div class="order-factory">
    <h4 class="order-sec-title">${t('view.orders.factory.title', 'Запрос на завод')}</h4>
    <dl class="kv order-facts">
      <dt>${t('view.orders.factory.status', 'Статус запроса')}</dt>
      <dd>${factoryStatusBadge(latest)}${overdue ? html` <span class="badge red">${t('view.orders.factory.overdue', 'просрочен')}</span>` : ''}</dd>
      <dt>${t('view.orders.factory.due', 'Ожидаемая дата')}</dt>
      <dd>${due ? formatDay(due) : dash}${latest ? html` <span class="muted">${t('view.orders.factory.created', '· создан {date}', { date: formatDateTime(latest.created_at) })}</span>` : ''}</dd>
    </dl>
    <div class="row-actions order-factory-actions">${actions}</div>
  </div>`;
}

function infoSection(data) {
  const { order, kind, shop, client, number, showFactory } = data;
  const fact = (label, value) => html`<dt>${label}</dt><dd>${value}</dd>`;
  const set = (v) => text(v) !== '';
  const facts = {
    number: () => fact(t('view.orders.fact.number', 'Номер'), html`<span class="mono">${number}</span>`),
    client: () => fact(kind.labels.client, client ? client.full_name : '—'),
    shop: () => fact(kind.labels.shop, shop ? shop.name : '—'),
    status: () => fact(t('view.orders.fact.status', 'Статус'), orderStatusBadge(order.status)),
    created: () => fact(kind.labels.created, html`<span class="muted">${formatDateTime(order.created_at)}</span>`),
    warehouse: () => (set(order.warehouse_arrival_date) && !hidesWarehouse()
      ? fact(kind.labels.warehouse_arrival_date, formatDay(order.warehouse_arrival_date)) : ''),
    shipment: () => (set(order.client_shipment_date) ? fact(kind.labels.client_shipment_date, formatDay(order.client_shipment_date)) : ''),
    payment_method: () => (set(order.payment_method) ? fact(t('view.orders.fact.payment', 'Способ оплаты'), paymentLabel(order.payment_method)) : ''),
    payment_date: () => (set(order.payment_date) ? fact(kind.labels.payment_date, formatDay(order.payment_date)) : ''),
    receipt: () => (set(order.receipt_number) ? fact(t('view.orders.fact.receipt', 'Чек'), html`<span class="mono">${order.receipt_number}</span>`) : ''),
  };
  return html`<section class="order-sec" data-section="info">
    <div class="order-head">
      <div>
        <div class="mono order-no">${number}</div>
        <div class="muted">${kind.kind}${shop ? ` · ${text(shop.name)}` : ''}</div>
      </div>
      <div>${orderStatusBadge(order.status)}</div>
    </div>
    ${kind.hint ? html`<div class="ord-hint">${kind.hint}</div>` : ''}
    <dl class="kv order-facts">${kind.info.map((key) => facts[key]?.() ?? '')}</dl>
    ${showFactory && kind.factoryPlace === 'top' ? factoryBlock(data) : ''}
  </section>`;
}

function itemsSection({ kind, lines, productById }) {
  const rows = asList(lines).map((line) => {
    const product = productById.get(String(line.product_id));
    const price = amount(unitPrice(line, product));
    const article = lineArticle(line, product);
    return html`<tr>
      <td>${lineName(line, product)}${article !== '' ? html` · <span class="muted">${article}</span>` : ''}</td>
      <td class="num">${line.quantity}</td>
      <td class="num nowrap">${formatMoney(price)}</td>
      <td class="num nowrap">${formatMoney(price * amount(line.quantity))}</td>
    </tr>`;
  });
  return html`<section class="order-sec" data-section="items">
    <h4 class="order-sec-title">${kind.itemsTitle}</h4>
    ${rows.length ? html`<table class="data order-items">
      <thead><tr><th>${kind.itemsCol}</th><th class="num">${t('view.orders.items.qty', 'Кол-во')}</th>
        <th class="num">${t('view.orders.items.price', 'Цена')}</th><th class="num">${t('view.orders.items.sum', 'Сумма')}</th></tr></thead>
      <tbody>${rows}</tbody></table>`
    : html`<p class="muted">${t('view.orders.items.empty', 'Нет позиций')}</p>`}
  </section>`;
}

function totalsSection({ order, kind, totals }) {
  const row = (label, value) => html`<dt>${label}</dt><dd class="num">${value}</dd>`;
  const percent = amount(order.discount_percent);
  return html`<section class="order-sec" data-section="totals">
    <h4 class="order-sec-title">${kind.totalsTitle}</h4>
    <dl class="kv order-totals">
      ${row(kind.labels.items_sum, formatMoney(totals.items))}
      ${row(kind.labels.delivery_cost, formatMoney(order.delivery_cost))}
      ${row(kind.labels.lift_cost, formatMoney(order.lift_cost))}
      ${row(kind.labels.assembly_cost, formatMoney(order.assembly_cost))}
      ${row(kind.labels.discount, html`${formatMoney(order.discount_amount)}${percent > 0 ? html` <span class="muted">(${formatNumber(percent)}%)</span>` : ''}`)}
      ${row(kind.labels.prepayment, formatMoney(order.prepayment))}
      <dt class="order-due">${t('view.orders.totals.due', 'К оплате')}</dt><dd class="num order-due">${formatMoney(totals.due)}</dd>
    </dl>
  </section>`;
}

// The comment the back end itself gives an order's first status; people's own comments stay as written.
const CREATION_COMMENT = 'создание заказа';
const commentText = (comment) => (comment === CREATION_COMMENT ? t('view.orders.history.creation', CREATION_COMMENT) : comment);

function historySection({ history }) {
  const entries = asList(history).slice().sort((a, b) => Number(a.id) - Number(b.id));
  return html`<section class="order-sec" data-section="history">
    <h4 class="order-sec-title">${t('view.orders.history.title', 'История статусов')}</h4>
    ${entries.length ? html`<ol class="timeline">${entries.map((e, i) => html`<li class="${['tl-item', 'is-done', i === entries.length - 1 && 'is-current']}">
        <span class="tl-status">${orderStatusLabel(e.status)}</span>
        <span class="muted tl-time">${formatDateTime(e.changed_at)}</span>
        ${text(e.comment).trim() !== '' ? html`<div class="tl-comment">${commentText(e.comment)}</div>` : ''}
      </li>`)}</ol>`
    : html`<p class="muted">${t('view.orders.history.empty', 'Нет записей')}</p>`}
  </section>`;
}

function docsSection({ order }) {
  const docs = enabledDocuments();
  return html`<section class="order-sec" data-section="docs">
    <h4 class="order-sec-title">${t('view.orders.docs.title', 'Документы')}</h4>
    ${docs.length ? html`<div class="row-actions order-docs">${docs.map((key) => html`<button type="button" class="btn small" data-act="document" data-pdf-doc="${key}" data-order="${order.id}">${documentLabel(key)}</button>`)}</div>`
    : html`<p class="muted">${t('view.orders.docs.unavailable', 'Экспорт PDF недоступен для выбранного профиля')}</p>`}
  </section>`;
}

const SECTION_DRAWERS = {
  info: infoSection,
  items: itemsSection,
  totals: totalsSection,
  history: historySection,
  factory: (data) => (data.showFactory && data.kind.factoryPlace === 'bottom'
    ? html`<section class="order-sec" data-section="factory">${factoryBlock(data)}</section>` : ''),
  docs: docsSection,
};

/** The card's body for what was read; kept apart from reading so it can be drawn from a table. */
export function cardBody(data) {
  return html`<div class="order-card">${data.kind.sections.map((key) => SECTION_DRAWERS[key]?.(data) ?? '')}</div>`;
}

// ---------- The card ----------

export async function openOrderCard(context, orderId) {
  const ctx = context ?? {};
  let orders;
  let shops;
  let clients;
  let products;
  let lines;
  let history;
  try {
    [orders, shops, clients, products] = await Promise.all([listOrders(null), listShops(), listClients(null), listProducts()]);
  } catch (err) {
    showError(err);
    return null;
  }
  const order = asList(orders).find((o) => String(o.id) === String(orderId));
  if (!order) {
    showToast(t('view.orders.err.notFound', 'Заказ не найден'), 'error');
    return null;
  }
  try {
    [lines, history] = await Promise.all([listOrderItems(order.id), listOrderStatusHistory(order.id)]);
  } catch (err) {
    showError(err);
    return null;
  }
  const requests = await listFactoryRequests(order.id).catch(() => []);
  const kind = orderKind();
  const productById = new Map(asList(products).map((p) => [String(p.id), p]));
  const shop = asList(shops).find((s) => String(s.id) === String(order.shop_id)) ?? null;
  const client = asList(clients).find((c) => String(c.id) === String(order.client_id)) ?? null;
  const latest = latestRequest(requests);
  const data = {
    order, kind, shop, client, lines: asList(lines), history: asList(history), productById, latest,
    number: cardNumber(order), totals: cardTotals(order, lines, productById), showFactory: Boolean(latest) || kind.factoryAlways,
  };
  const footer = html`<button type="button" class="btn" data-act="close">${t('view.orders.act.close', 'Закрыть')}</button>
    ${isFinalStatus(order.status) ? '' : html`<button type="button" class="btn primary" data-act="change-status" id="changeStatus">${t('view.orders.act.changeStatus', 'Сменить статус')}</button>`}`;
  const dialog = openModal({
    title: t('view.orders.title.details', 'Заказ {no}', { no: data.number }),
    body: cardBody(data),
    footer,
    wide: true,
  });
  const reopen = async () => {
    closeModal();
    await ctx.refresh?.();
    await openOrderCard(ctx, order.id);
  };
  const act = async (button, call, toast) => {
    button.disabled = true;
    try {
      await call();
    } catch (err) {
      showError(err);
      button.disabled = false;
      return;
    }
    showToast(toast, 'success');
    await reopen();
  };
  onAction(dialog, {
    close: () => closeModal(),
    'change-status': () => openStatusDialog(ctx, order),
    'factory-create': (el) => {
      act(el, () => createFactoryRequest(order.id, null), t('view.orders.toast.factoryCreated', 'Запрос на завод создан'));
    },
    'factory-next': (el) => {
      if (latest) act(el, () => updateFactoryRequestStatus(latest.id, nextFactoryStatus(latest.status)), t('view.orders.toast.factoryUpdated', 'Статус запроса обновлён'));
    },
    'factory-cancel': (el) => {
      if (latest) act(el, () => updateFactoryRequestStatus(latest.id, 'cancelled'), t('view.orders.toast.factoryCancelled', 'Запрос на завод отменён'));
    },
    document: (el) => {
      const key = el.dataset.pdfDoc;
      if (key === 'work_order' && isFranchise()) {
        openFactoryChoice({
          order, items: data.lines.filter((l) => !l.deleted), productMap: productById, client, shopName: text(shop?.name),
        }, { onBack: () => openOrderCard(ctx, order.id) });
      } else exportCardDocument(key, order.id, el);
    },
  });

  return dialog;
}

export async function exportCardDocument(key, orderId, button) {
  if (!(await ensurePdfEngine())) return;
  const label = documentLabel(key);
  const before = button?.textContent;
  if (button) {
    button.disabled = true;
    button.textContent = t('view.orders.preparing', 'Готовим…');
  }
  try {
    const path = key === 'label' ? await exportKorfaLabel(orderId, 1) : await exportDocument(key, orderId);
    showToast(t('view.orders.docSaved', 'Документ «{label}» сохранён', { label }), 'success');
    await openSavedFile(path, label);
  } catch (err) {
    showError(err);
  } finally {
    if (button) {
      button.textContent = before;
      button.disabled = false;
    }
  }
}

export function openStatusDialog(context, order) {
  const ctx = context ?? {};
  const choices = ORDER_STATUSES.filter((s) => s !== order.status);
  const preset = nextOrderStatus(order.status);
  const value = preset && choices.includes(preset) ? preset : choices[0];
  const body = html`<form id="status-form" class="catalog-form" novalidate>
    ${raw(selectField({
    name: 'status', label: t('view.orders.status.new', 'Новый статус'), value, emptyLabel: '', required: true,
    options: choices.map((s) => ({ value: s, label: orderStatusLabel(s) })),
  }))}
    ${raw(textAreaField({ name: 'comment', label: t('view.orders.f.comment', 'Комментарий') }))}
    <div class="form-actions">
      <button type="button" class="btn" data-act="close">${t('view.orders.act.cancel', 'Отмена')}</button>
      <button type="submit" class="btn primary">${t('view.orders.status.change', 'Сменить')}</button>
    </div>
  </form>`;
  const dialog = openModal({ title: t('view.orders.status.title', 'Сменить статус — {no}', { no: orderNumberText(order) }), body });
  const form = dialog.querySelector('#status-form');
  onAction(form, { close: () => closeModal() });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    submitForm(form, async (values) => {
      if (text(values.status) === '') throw new Error(t('view.orders.err.status', 'Выберите статус'));
      await updateOrderStatus(order.id, values.status, text(values.comment).trim());
      showToast(t('view.orders.toast.statusUpdated', 'Статус обновлён'), 'success');
      closeModal();
      await ctx.refresh?.();
      await openOrderCard(ctx, order.id);
    });
  });
  form.querySelector('[name="status"]')?.focus();
  return dialog;
}
