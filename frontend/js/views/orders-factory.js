// The factory e-mail of the franchise profile: one order at once, or several marked for a
// joint mailing, its subject and text made from the orders' lines, the factory's address
// remembered. Sending changes no factory request; those live in the order card.
import { listProducts, listShops, listClients, listOrderItems, sendEmail } from '../api.js';
import {
  html, raw, showToast, openModal, closeModal, submitForm, textField, textAreaField, text, asList,
  onAction,
} from '../kit.js';
import { pluralForm, t } from '../i18n.js';
import { orderNumberText } from './orders-rules.js';


const RECIPIENT_KEY = 'tarvik.factoryRecipient';
const RECIPIENT_EXAMPLE = 'zakaz@fabrika.example';
const SEPARATOR = '-'.repeat(48);

// ---------- Orders marked for the joint mailing ----------

// In the page's memory only: a reload starts with none marked.
const pending = new Set();

export const factoryPending = Object.freeze({
  list: () => [...pending],
  has: (id) => pending.has(Number(id)),
  add: (id) => { pending.add(Number(id)); },
  remove: (id) => { pending.delete(Number(id)); },
  clear: () => { pending.clear(); },
  replace: (ids) => {
    pending.clear();
    for (const id of ids) pending.add(Number(id));
  },
});

// The list page's box of an order, when the page shows it; its change event keeps the page's
// selection in step.
function setListBox(id, checked) {
  const box = globalThis.document?.querySelector(`#view input[data-select="${Number(id)}"]`);
  if (!box || box.checked === checked) return;
  box.checked = checked;
  box.dispatchEvent(new Event('change', { bubbles: true }));
}

// ---------- Texts ----------

export function pluralRu(n, one, few, many) {
  const a = Math.abs(n) % 10;
  const b = Math.abs(n) % 100;
  let word = many;
  if (a === 1 && b !== 11) word = one;
  else if (a >= 2 && a <= 4 && (b < 10 || b >= 20)) word = few;
  return `${n} ${word}`;
}

// The mail goes to the factory in Russian whatever the interface language; the dialogs speak it.
export const ordersCount = (n) => pluralRu(n, 'заказ', 'заказа', 'заказов');

/** The count of orders in the interface language. */
export function ordersCountText(n) {
  const params = { n };
  return pluralForm(n, [
    t('view.orders.factory.count.one', '{n} заказ', params),
    t('view.orders.factory.count.few', '{n} заказа', params),
    t('view.orders.factory.count.many', '{n} заказов', params),
  ]);
}

/** One line of the mail: number, own name before the product's, article, quantity. */
export function factoryLineText(line, index, productMap) {
  const product = productMap?.get(String(line.product_id));
  let name = text(line.custom_name);
  if (name === '') name = text(product?.name);
  if (name === '') name = `Позиция #${line.id}`;
  let article = text(line.custom_sku);
  if (article === '') article = text(product?.article);
  const quantity = Number(line.quantity) || 0;
  return `${index + 1}. ${name}${article !== '' ? ` (арт. ${article})` : ''} — ${quantity}`;
}

const entryBlock = (entry) => {
  const items = asList(entry.items);
  return items.length ? items.map((line, i) => factoryLineText(line, i, entry.productMap)).join('\n') : '— позиции не заполнены —';
};

export function factoryMailSubject(entries) {
  const names = [];
  for (const entry of asList(entries)) {
    const name = text(entry.shopName).trim();
    if (name !== '' && !names.includes(name)) names.push(name);
  }
  let subject = names.length ? `Франшиза ${names.join(', ')}` : 'Франшиза';
  if (asList(entries).length > 1) subject += ` — ${ordersCount(entries.length)}`;
  return subject;
}

export function factoryMailBody(entries) {
  const blocks = asList(entries).map(entryBlock).join(`\n${SEPARATOR}\n`);
  return `Добрый день!\n\nПросим принять в работу предзаказ по составу ниже.\n\n${blocks}\n`;
}

const hasLineBreak = (value) => /[\r\n]/.test(value);

/** The request send_email takes, or an Error with the first refusal. */
export function factoryMailRequest(values, entries) {
  const recipient = text(values.recipient).trim();
  if (recipient === '') throw new Error(t('view.orders.factory.noRecipient', 'Укажите e-mail завода'));
  // A line break in a header field would start another header of the mail.
  if (hasLineBreak(recipient)) throw new Error(t('view.orders.factory.recipientBreak', 'E-mail завода не может содержать перевод строки'));
  const subject = text(values.subject).trim();
  if (subject === '') throw new Error(t('view.orders.factory.noSubject', 'Укажите тему письма'));
  if (hasLineBreak(subject)) throw new Error(t('view.orders.factory.subjectBreak', 'Тема письма не может содержать перевод строки'));
  const body = text(values.body);
  if (body.trim() === '') throw new Error(t('view.orders.factory.noBody', 'Текст запроса пуст'));
  const list = asList(entries);
  return {
    recipient, subject, body, entityType: 'order', entityId: list.length === 1 ? list[0].order.id : null,
  };
}

// ---------- Entries ----------

const readOr = async (given, read) => {
  if (Array.isArray(given)) return given;
  try {
    return asList(await read());
  } catch {
    return [];
  }
};

export async function gatherFactoryOrders(orders, { products, shops, clients } = {}) {
  const [productList, shopList, clientList] = await Promise.all([
    readOr(products, () => listProducts()),
    readOr(shops, () => listShops()),
    readOr(clients, () => listClients(null)),
  ]);
  const productMap = new Map(productList.map((p) => [String(p.id), p]));
  const shopById = new Map(shopList.map((s) => [String(s.id), s]));
  const clientById = new Map(clientList.map((c) => [String(c.id), c]));
  return Promise.all(asList(orders).map(async (order) => {
    const lines = await listOrderItems(order.id).catch(() => []);
    return {
      order,
      items: asList(lines).filter((line) => !line.deleted),
      productMap,
      client: clientById.get(String(order.client_id)) ?? null,
      shopName: text(shopById.get(String(order.shop_id))?.name),
    };
  }));
}

// ---------- Dialogs ----------

export function openFactoryChoice(entry, { onBack } = {}) {
  const no = orderNumberText(entry.order);
  const body = html`<div class="factory-choice">
    <p class="muted">${t('view.orders.factory.orderNo', 'Заказ {no}', { no })}</p>
    <p>${t('view.orders.factory.choiceText', 'Отправьте запрос на завод письмом или отложите его в общий список — тогда по нему можно будет отправить одну рассылку вместе с другими предзаказами (отметка появится в списке «Предзаказы»).')}</p>
    <div class="factory-choice-actions">
      <button type="button" class="btn primary" data-act="send-now" id="factorySendNow">${t('view.orders.factory.sendNow', 'Отправить запрос отдельно')}</button>
      <button type="button" class="btn" data-act="add-to-list" id="factoryAddToList">${t('view.orders.factory.addToList', 'Добавить в общий список для отправки')}</button>
    </div>
  </div>`;
  const footer = html`<button type="button" class="btn" data-act="cancel" id="factoryChoiceCancel">${t('view.orders.act.cancel', 'Отмена')}</button>`;
  const dialog = openModal({ title: t('view.orders.factory.title', 'Запрос на завод'), body, footer, onClose: onBack });
  onAction(dialog, {
    'send-now': () => openFactoryMail([entry], { onBack }),
    'add-to-list': () => {
      factoryPending.add(entry.order.id);
      closeModal();
      setListBox(entry.order.id, true);
      showToast(t('view.orders.factory.added', 'Заказ {no} добавлен в общий список отправки', { no }), 'success');
    },
    cancel: () => {
      closeModal();
      onBack?.();
    },
  });
  return dialog;
}

function storedRecipient() {
  try {
    return text(globalThis.localStorage?.getItem(RECIPIENT_KEY));
  } catch {
    return '';
  }
}

export function openFactoryMail(entries, { onBack, onSent } = {}) {
  const list = asList(entries);
  const title = list.length === 1
    ? t('view.orders.factory.title', 'Запрос на завод')
    : t('view.orders.factory.titleMany', 'Запрос на завод — {count}', { count: ordersCountText(list.length) });
  const body = html`<form id="factory-mail-form" class="factory-mail-form" novalidate>
    ${raw(textField({ name: 'recipient', label: t('view.orders.factory.recipient', 'E-mail завода'), value: storedRecipient(), placeholder: RECIPIENT_EXAMPLE, required: true }))}
    ${raw(textField({ name: 'subject', label: t('view.orders.factory.subject', 'Тема'), value: factoryMailSubject(list), required: true }))}
    ${raw(textAreaField({ name: 'body', label: t('view.orders.factory.body', 'Текст запроса'), value: factoryMailBody(list), rows: 18 }))}
    <div class="form-actions">
      <button type="button" class="btn" data-act="cancel" id="factoryComposeCancel">${t('view.orders.act.cancel', 'Отмена')}</button>
      <button type="submit" class="btn primary">${t('view.orders.factory.send', 'Отправить')}</button>
    </div>
  </form>`;
  const dialog = openModal({ title, body, wide: true, onClose: onBack });
  const form = dialog.querySelector('#factory-mail-form');
  onAction(form, { cancel: () => {
    closeModal();
    onBack?.();
  } });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    submitForm(form, async (values) => {
      const req = factoryMailRequest(values, list);
      const reply = await sendEmail(req);
      if (reply?.ok !== true) throw new Error(text(reply?.error) !== '' ? reply.error : t('view.orders.factory.notSent', 'Письмо не отправлено'));
      try {
        globalThis.localStorage?.setItem(RECIPIENT_KEY, req.recipient);
      } catch {
        /* asked again next time */
      }
      for (const entry of list) {
        factoryPending.remove(entry.order.id);
        setListBox(entry.order.id, false);
      }
      closeModal();
      showToast(t('view.orders.factory.sent', 'Запрос отправлен: {count}', { count: ordersCountText(list.length) }), 'success');
      await onSent?.();
    });
  });
  form.querySelector('[name="recipient"]')?.focus();
  return dialog;
}

export async function sendFactoryBatch(orders, options = {}) {
  const list = asList(orders);
  if (!list.length) {
    showToast(t('view.orders.factory.noneChosen', 'Отметьте хотя бы один заказ'), 'error');
    return;
  }
  const entries = await gatherFactoryOrders(list, options);
  openFactoryMail(entries, { onSent: options.onSent });
}
