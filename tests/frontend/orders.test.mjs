// The order screens without a page: the shared rules and kinds, what the form sends, the live
// money totals, the card's sums and sections, the list's count, and the factory mail's texts.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import { setCurrentProfile } from '../../frontend/js/profile-state.js';
import { loadLocaleBundle } from '../../frontend/js/i18n.js';
import {
  nextOrderStatus, orderNumberText, formatDay, paymentLabel, nextFactoryStatus, latestFactoryRequests, factoryDueDate,
  factoryOverdue, orderKind, documentLabel, enabledDocuments, templateFamily,
} from '../../frontend/js/views/orders-rules.js';
import { parseAmount, moneyTotals, extFieldState, extFieldValues } from '../../frontend/js/views/orders-items.js';
import { clientOptions, keptDate, orderInput, liftState } from '../../frontend/js/views/orders-form.js';
import { cardTotals, cardNumber, cardBody, lineName } from '../../frontend/js/views/orders-card.js';
import { revenueLabel } from '../../frontend/js/views/orders.js';
import {
  pluralRu, factoryLineText, factoryMailSubject, factoryMailBody, factoryMailRequest,
} from '../../frontend/js/views/orders-factory.js';

afterEach(() => setCurrentProfile(null));

const errorOf = (fn) => {
  try {
    fn();
  } catch (err) {
    return err.message;
  }
  return null;
};

test('the next status a change suggests, and none for a status the screens do not know', () => {
  const cases = [['pending', 'in_stock'], ['new', 'confirmed'], ['returned', 'new'], ['in_stock', 'delivery'],
    ['assembled', 'delivered'], ['delivered', 'delivered'], ['paid', null], [undefined, null]];
  for (const [status, next] of cases) assert.equal(nextOrderStatus(status), next, String(status));
  assert.deepEqual(['new', 'sent', 'shipped', 'done', 'cancelled', 'Sent'].map(nextFactoryStatus),
    ['sent', 'confirmed', 'done', null, null, null]);
});

test('numbers, days and payment methods as the screens write them', () => {
  assert.equal(orderNumberText({ id: 17, order_number: null }), '#17');
  assert.equal(orderNumberText({ id: 17, order_number: 'ORD/3' }), 'ORD/3');
  assert.equal(cardNumber({ id: 5, order_prefix: 'MSK', order_counter: 3, order_number: 'x' }), 'MSK/3');
  assert.equal(cardNumber({ id: 5, order_prefix: 'MSK', order_counter: null, order_number: null }), '#5');
  for (const [value, shown] of [['2025-03-07', '07.03.2025'], ['2025-03-07T10:30', '07.03.2025'], ['', '—'], ['07.03.2025', '07.03.2025']]) {
    assert.equal(formatDay(value), shown, value);
  }
  assert.deepEqual([paymentLabel('qr'), paymentLabel('crypto'), paymentLabel(null)], ['QR-код', 'crypto', '—']);
});

test('the factory: the latest request per order, its due date, and when it is late', () => {
  const latest = latestFactoryRequests([{ id: 3, order_id: 1 }, { id: 9, order_id: 1 }, { id: 4, order_id: 2 }]);
  assert.deepEqual([latest.get(1).id, latest.get(2).id, latest.has(3)], [9, 4, false]);
  assert.equal(factoryDueDate({ created_at: '2025-01-25T09:00:00+00:00' }), '2025-02-08');
  assert.equal(factoryDueDate({ created_at: '2025-01-25T09:00:00+00:00', warehouse_arrival_date: '2025-02-01' }), '2025-02-01');
  assert.equal(factoryDueDate({ created_at: 'вчера', warehouse_arrival_date: '01.02.2025' }), null);
  const order = { created_at: '2025-01-01', warehouse_arrival_date: '2025-03-09' };
  const cases = [['new', '2025-03-10', true], ['new', '2025-03-09', false], ['shipped', '2025-04-01', true],
    ['done', '2025-04-01', false], ['cancelled', '2025-04-01', false]];
  for (const [status, today, late] of cases) assert.equal(factoryOverdue({ status }, order, today), late, `${status} ${today}`);
  assert.equal(factoryOverdue(null, order, '2030-01-01'), false);
});

test('order kinds follow the profile: its cluster, then the subtype\'s changes', () => {
  const plain = orderKind();
  assert.deepEqual([plain.kind, plain.steps.items, plain.itemsTitle, plain.factoryAlways], ['Заказ', 'Позиции', 'Позиции', true]);
  setCurrentProfile({ id: 'crafts/pottery' });
  assert.equal(orderKind().kind, 'Заказ');

  setCurrentProfile({ id: 'retail/shop' });
  const shop = orderKind();
  assert.deepEqual([shop.kind, shop.hint, shop.labels.client_shipment_date], ['Продажа в магазине', '', 'Отгрузка клиенту']);

  setCurrentProfile({ id: 'retail/flowers' });
  const flowers = orderKind();
  assert.equal(flowers.kind, 'Доставка букета');
  assert.deepEqual(flowers.info, ['number', 'client', 'status', 'shipment', 'shop', 'created']);
  assert.deepEqual([flowers.labels.client_shipment_date, flowers.labels.items_sum, flowers.labels.shop], ['Дата и время доставки', 'Сумма букета', 'Точка']);
  assert.deepEqual([flowers.steps, flowers.sections, flowers.formGroups], [shop.steps, shop.sections, shop.formGroups]);

  setCurrentProfile({ id: 'beauty/barber' });
  const barber = orderKind();
  assert.deepEqual([barber.kind, barber.labels.shop, barber.factoryAlways, barber.sections.slice(0, 3)],
    ['Визит в барбершоп', 'Салон', false, ['info', 'totals', 'items']]);

  setCurrentProfile({ id: 'korfa' });
  const franchise = orderKind();
  assert.deepEqual([franchise.kind, franchise.factoryPlace, franchise.steps.money, franchise.formGroups.map((g) => g.title)],
    ['Предзаказ с завода', 'top', 'Оплата', ['Клиент', 'Оформление предзаказа', 'Оплата и услуги']]);
});

test('documents are named by the profile first, then by their own text, then by their key', async () => {
  assert.equal(documentLabel('work_order'), 'work_order');
  await loadLocaleBundle('ru');
  assert.equal(documentLabel('work_order'), 'Заказ-наряд');
  assert.equal(revenueLabel(), 'Отчёт по выручке (PDF)');
  setCurrentProfile({ id: 'retail/shop', documents: { revenue_report: { name: 'Выручка' }, work_order: { enabled: true } } });
  assert.equal(revenueLabel(), 'Выручка (PDF)');
});

test('the card offers the documents of the profile\'s family only, those the profile leaves on', () => {
  const cases = [
    [null, ['order_blank', 'delivery_note', 'receipt', 'return_form', 'price_list']],
    [{ id: 'retail/shop' }, ['order_blank', 'delivery_note', 'receipt', 'return_form', 'price_list']],
    [{ id: 'beauty/salon', documents: { visit_card: true, consent_pd: { enabled: false }, invoice: true, order_blank: true } }, ['visit_card']],
    [{ id: 'x/y', cluster: ' services ', documents: { work_order: { name: 'Наряд' }, warranty: {} } }, ['work_order', 'warranty']],
    [{ id: 'furniture_franchise/korfa' }, ['order_blank', 'delivery_note', 'return_form', 'work_order', 'label']],
    [{ id: 'retail/shop', documents: {} }, []],
  ];
  for (const [profile, keys] of cases) {
    setCurrentProfile(profile);
    assert.deepEqual(enabledDocuments(), keys, JSON.stringify(profile));
  }
  assert.equal(templateFamily({ id: 'korfa/x' }), 'korfa');
  assert.equal(templateFamily({ id: 'beautyx/salon' }), 'retail');
  setCurrentProfile(null);
});

test('amounts typed with a comma, and the live totals of the money section', () => {
  assert.deepEqual(['12,5', ' 7 ', '', 'abc', null, 3].map(parseAmount), [12.5, 7, 0, 0, 0, 3]);
  const byId = new Map([['1', { base_price: 1000 }]]);
  const values = (v) => (name) => v[name] ?? 0;
  const cases = [
    ['1000 of lines at 5 %', [{ product_id: 1, quantity: 1, price: null }], { discount_percent: 5 },
      { items: 1000, services: 0, discount: 50, due: 950, remaining: 950 }],
    ['333.33 at 5 % is rounded to the kopeck', [{ product_id: null, quantity: 1, price: 333.33 }], { discount_percent: 5 },
      { items: 333.33, services: 0, discount: 16.67, due: 333.33 - 16.67, remaining: 333.33 - 16.67 }],
    ['without a percentage the typed amount counts; the prepayment only lowers the remainder', [{ product_id: 1, quantity: 2, price: 10 }],
      { discount_amount: 5, delivery_cost: 100, lift_cost: 50, assembly_cost: 1, prepayment: 20 },
      { items: 20, services: 151, discount: 5, due: 166, remaining: 146 }],
    ['a discount above the price leaves nothing due', [{ product_id: null, quantity: 1, price: 1000 }],
      { discount_amount: 1500, delivery_cost: 200 }, { items: 1000, services: 200, discount: 1500, due: 0, remaining: -300 }],
  ];
  for (const [name, items, v, totals] of cases) assert.deepEqual(moneyTotals({ items, byId, values: values(v) }), totals, name);
});

test('"К оплате" is one amount on the order form and the order card: the prepayment is not taken off', () => {
  const byId = new Map([['1', { base_price: 5000 }]]);
  const lines = [{ product_id: 1, quantity: 2, price: null }];
  const order = { delivery_cost: 1500, lift_cost: 970, assembly_cost: 500, discount_amount: 0, prepayment: 5000 };
  const form = moneyTotals({ items: lines, byId, values: (name) => order[name] ?? 0 });
  assert.deepEqual([form.due, cardTotals(order, lines, byId).due, form.remaining], [12970, 12970, 7970]);
});

test('client choices: the search looks in name, phone and email; the chosen client stays offered', () => {
  const clients = [
    { id: 1, full_name: 'Иванова Анна', phone: '+7 900', email: 'anna@example.ru' },
    { id: 2, full_name: '', phone: null, email: null },
  ];
  assert.deepEqual(clientOptions(clients, '', ''), [{ value: 1, label: 'Иванова Анна · +7 900' }, { value: 2, label: '#2' }]);
  assert.deepEqual(clientOptions(clients, '', ' ANNA@ ').map((o) => o.value), [1]);
  assert.deepEqual(clientOptions(clients, '2', 'анна').map((o) => o.value), [2, 1]);
  // A client no longer listed is still the edited order's.
  assert.deepEqual(clientOptions(clients, '7', 'анна'), [{ value: '7', label: '#7' }, { value: 1, label: 'Иванова Анна · +7 900' }]);
});

const FORM = {
  client_id: '5', shop_id: '2', status: 'in_progress', prepayment: 100, warehouse_arrival_date: '2030-01-02',
  client_shipment_date: '2030-01-05', delivery_cost: 300, lift_cost: null, assembly_cost: 0, discount_amount: 7, discount_percent: 0,
};
const STORED = {
  id: 9, status: 'confirmed', total_amount: 1500, created_by_id: 3, date_error_message: 'звонить', client_shipment_date: '2030-01-05T14:30',
  warehouse_arrival_date: '2029-12-30', receipt_number: '0012', payment_method: 'cash', payment_date: '2030-01-06',
};

test('the input of a new order: the chosen status, no total, no author, null for what the form lacks', () => {
  assert.deepEqual(orderInput(FORM), {
    client_id: 5, shop_id: 2, status: 'in_progress', total_amount: 0, prepayment: 100, warehouse_arrival_date: '2030-01-02',
    client_shipment_date: '2030-01-05', delivery_cost: 300, lift_cost: 0, assembly_cost: 0, discount_amount: 7, discount_percent: 0,
    created_by_id: null, date_error_message: '', receipt_number: null, payment_method: null, payment_date: null, prefix: null,
  });
  assert.equal(orderInput({ ...FORM, status: null, shop_id: null }).status, 'new');
  assert.equal(orderInput({ ...FORM, shop_id: null }).shop_id, null);
  // A profile that hides the warehouse leaves its date out of the form.
  const { warehouse_arrival_date: _, ...noWarehouse } = FORM;
  assert.equal(orderInput(noWarehouse).warehouse_arrival_date, null);
});

test('the input of an edit keeps what the form cannot show or change', () => {
  const { warehouse_arrival_date: _, ...noWarehouse } = FORM;
  const input = orderInput(noWarehouse, STORED);
  assert.deepEqual(
    [input.status, input.total_amount, input.created_by_id, input.date_error_message, input.client_shipment_date,
      input.warehouse_arrival_date, input.receipt_number, input.payment_method, input.payment_date],
    ['confirmed', 1500, 3, 'звонить', '2030-01-05T14:30', '2029-12-30', '0012', 'cash', '2030-01-06'],
  );
  // A changed day replaces the stored time; the franchise form's own payment fields are taken as typed.
  const typed = orderInput({ ...FORM, client_shipment_date: '2030-01-07', receipt_number: null, payment_method: 'qr', payment_date: null }, STORED);
  assert.deepEqual([typed.client_shipment_date, typed.receipt_number, typed.payment_method, typed.payment_date], ['2030-01-07', null, 'qr', null]);
  assert.deepEqual([keptDate(null, '2030-01-05T14:30'), keptDate('2030-01-05', '2030-01-05'), keptDate('2030-01-05', null)], [null, '2030-01-05', '2030-01-05']);
});

test('a percentage replaces the typed discount with its share of the lines', () => {
  const items = [{ product_id: 1, quantity: 1, price: 1234.56 }];
  const input = orderInput({ ...FORM, discount_percent: 10, discount_amount: 999 }, null, { items, byId: new Map() });
  assert.deepEqual([input.discount_percent, input.discount_amount], [10, 123.46]);
  assert.equal(orderInput({ ...FORM, discount_percent: '5' }, null, { items }).discount_amount, 61.73);
  assert.equal(orderInput({ ...FORM, discount_percent: 'x' }).discount_percent, 0);
});

test('the lift: a floor is needed only with the lift service on and no lift', () => {
  const floorError = 'Укажите этаж: лифта нет — этаж нужен для расчёта подъёма';
  const cases = [
    [{ lift_cost: 500, lift_mode: 'floor' }, '  ', { error: floorError }],
    [{ lift_cost: 500, lift_mode: 'lift' }, '', { mode: 'lift', floor: '' }],
    [{ lift_cost: 0, lift_mode: 'floor' }, '', { mode: 'floor', floor: '' }],
    [{ lift_cost: 500 }, ' 7 ', { mode: 'floor', floor: '7' }],
    [{}, '', { mode: 'lift', floor: '' }],
  ];
  for (const [values, floor, state] of cases) assert.deepEqual(liftState(values, floor), state, JSON.stringify(values));
  assert.deepEqual(extFieldValues(new Set(['floor', 'has_lift']), { floor: '7', hasLift: true }), { floor: '7', has_lift: 'true' });
  assert.deepEqual(extFieldValues(new Set(['has_lift']), { floor: '', hasLift: false }), { has_lift: 'false' });
  assert.deepEqual(extFieldValues(new Set(), { floor: '7', hasLift: true }), {});
});

test('stored lift values read back as a mode', () => {
  const cases = [
    [{ has_lift: { value: 'Да' }, floor: { value: ' 3 ' } }, { floor: '3', mode: 'lift' }],
    [{ has_lift: { value: 'нет' } }, { floor: '', mode: 'floor' }],
    [{ has_lift: { value: true }, floor: { value: 12 } }, { floor: '12', mode: 'lift' }],
    [{ has_lift: { value: false } }, { floor: '', mode: 'floor' }],
    [{ has_lift: { value: '  ' } }, { floor: '', mode: null }],
    [{}, { floor: '', mode: null }],
  ];
  for (const [values, state] of cases) assert.deepEqual(extFieldState(values), state, JSON.stringify(values));
});

test('the card: the amount due never goes below zero; line names fall back in order', () => {
  const byId = new Map([['1', { name: 'Диван', article: 'D-1', base_price: 1000 }]]);
  const order = { delivery_cost: 200, lift_cost: 0, assembly_cost: 0, discount_amount: 1500 };
  assert.deepEqual(cardTotals(order, [{ product_id: 1, quantity: 1, price: null }], byId), { items: 1000, due: 0 });
  assert.deepEqual(cardTotals({ ...order, discount_amount: 100 }, [{ product_id: 7, quantity: 2, price: 50 }], byId), { items: 100, due: 200 });
  const cases = [
    [{ product_id: 1, custom_name: 'своё' }, 'Диван'],
    [{ product_id: 7, custom_name: 'Кресло', custom_attrs: 'велюр' }, 'Кресло (велюр)'],
    [{ product_id: 7 }, 'Товар #7'],
    [{ product_id: null, custom_name: null }, 'Произвольная позиция'],
  ];
  for (const [line, name] of cases) assert.equal(lineName(line, byId.get(String(line.product_id))), name, JSON.stringify(line));
});

const cardData = (kindProfile, latest, status = 'new') => {
  setCurrentProfile(kindProfile);
  return String(cardBody({
    order: { id: 4, status, created_at: '2025-01-25T10:00:00+00:00', discount_percent: 0 },
    kind: orderKind(),
    shop: null,
    client: null,
    lines: [],
    history: [],
    productById: new Map(),
    latest,
    number: '#4',
    totals: { items: 0, due: 0 },
    showFactory: Boolean(latest) || orderKind().factoryAlways,
  }));
};

test('the card\'s factory block: where the kind puts it and which next step it offers', () => {
  const franchise = cardData({ id: 'furniture_franchise/korfa' }, null);
  assert.match(franchise, /data-section="info"[\s\S]*id="factoryCreate"[\s\S]*data-section="items"/);
  assert.doesNotMatch(franchise, /data-section="factory"/);
  assert.doesNotMatch(cardData({ id: 'beauty/salon' }, null), /order-factory/);
  assert.match(cardData({ id: 'beauty/salon' }, { id: 1, status: 'new', created_at: '' }), /data-section="factory"/);
  const shipped = cardData(null, { id: 1, status: 'shipped', created_at: '' });
  assert.match(shipped, /id="factoryNext">→ Готов</);
  assert.match(shipped, /id="factoryCancel"/);
  for (const status of ['done', 'cancelled']) {
    const body = cardData(null, { id: 1, status, created_at: '' });
    assert.doesNotMatch(body, /factoryNext|factoryCancel|factoryCreate/, status);
  }
});

test('plural forms of the order count', () => {
  const cases = [[1, '1 заказ'], [2, '2 заказа'], [5, '5 заказов'], [11, '11 заказов'], [12, '12 заказов'], [21, '21 заказ'],
    [22, '22 заказа'], [111, '111 заказов'], [0, '0 заказов']];
  for (const [n, text] of cases) assert.equal(pluralRu(n, 'заказ', 'заказа', 'заказов'), text);
});

test('the factory mail: its lines, subject and text', () => {
  const productMap = new Map([['1', { name: 'Диван', article: 'A-1' }], ['2', { name: 'Пуф', article: '' }]]);
  assert.equal(factoryLineText({ id: 8, product_id: 1, quantity: 2 }, 0, productMap), '1. Диван (арт. A-1) — 2');
  assert.equal(factoryLineText({ id: 8, product_id: 2, quantity: 1 }, 1, productMap), '2. Пуф — 1');
  assert.equal(factoryLineText({ id: 8, product_id: 1, custom_name: 'Угловой', custom_sku: 'U-7' }, 2, productMap), '3. Угловой (арт. U-7) — 0');
  assert.equal(factoryLineText({ id: 8, product_id: 3, quantity: 1 }, 0, productMap), '1. Позиция #8 — 1');

  const entry = (shopName, items) => ({ order: { id: items.length + 1 }, items, productMap, shopName });
  const two = [entry('Центр', [{ id: 1, product_id: 1, quantity: 2 }]), entry(' Центр ', [])];
  assert.equal(factoryMailSubject(two), 'Франшиза Центр — 2 заказа');
  assert.equal(factoryMailSubject([entry('', [])]), 'Франшиза');
  assert.equal(factoryMailSubject([entry('Север', []), entry('Юг', []), entry('Север', [])]), 'Франшиза Север, Юг — 3 заказа');
  assert.equal(factoryMailBody(two),
    `Добрый день!\n\nПросим принять в работу предзаказ по составу ниже.\n\n1. Диван (арт. A-1) — 2\n${'-'.repeat(48)}\n— позиции не заполнены —\n`);
});

test('the factory mail refuses a missing or multi-line recipient or subject and a blank text', () => {
  const one = [{ order: { id: 4 } }];
  const ok = { recipient: ' f@x.example ', subject: ' Франшиза ', body: '  текст' };
  assert.deepEqual(factoryMailRequest(ok, one), { recipient: 'f@x.example', subject: 'Франшиза', body: '  текст', entityType: 'order', entityId: 4 });
  assert.equal(factoryMailRequest(ok, [...one, { order: { id: 5 } }]).entityId, null);
  const cases = [
    [{ recipient: '  ' }, 'Укажите e-mail завода'],
    [{ recipient: 'f@x.example\nBcc: y@z.example' }, 'E-mail завода не может содержать перевод строки'],
    [{ subject: null }, 'Укажите тему письма'],
    [{ subject: 'Тема\r\nX-Extra: 1' }, 'Тема письма не может содержать перевод строки'],
    [{ body: ' \n ' }, 'Текст запроса пуст'],
  ];
  for (const [change, message] of cases) assert.equal(errorOf(() => factoryMailRequest({ ...ok, ...change }, one)), message, message);
});
