// Orders against serve mode on a fresh data folder, in Russian: an order with lines taken in the
// form, its status changed from the card and its history shown; an edit that keeps what the form
// cannot show; a creation whose lines fail that never makes a second order; the line editor and
// the money section on their own; and the franchise list with its selection and factory mail.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startSignedIn, artifacts } from './harness.mjs';

let app;
let chrome;
let page;
let problems;
const ids = {};

before(async () => {
  ({ app, chrome, page, problems } = await startSignedIn({ locale: 'ru-RU' }));
  // The program starts with a profile selected; these tests are about the form's default layout.
  await page.evaluate(async () => (await import('/js/profile-state.js')).setCurrentProfile(null));
  const centre = await call('createShop', { name: 'Центр', prefix: 'Ц' });
  // The print offer after a new order is the printing tests' subject.
  await call('setUiSettings', { ...(await call('getUiSettings')), print_after_create: false });
  const client = (name, phone) => call('createClient', {
    full_name: name, phone, email: null, delivery_address: '', source: 'direct', note: '', company_id: null, shop_id: centre.id,
  });
  ids.centre = centre.id;
  ids.anna = (await client('Иванова Анна', '+7 900 000-00-01')).id;
  ids.petr = (await client('Петров <b>Пётр</b>', '+7 900 000-00-02')).id;
  ids.sofa = (await call('createProduct', { article: 'D-1', name: 'Диван', base_price: 1000, unit: 'шт' })).id;
  ids.chair = (await call('createProduct', { article: 'S-2', name: 'Стул', base_price: 250, unit: 'шт' })).id;
});

after(async () => {
  await chrome?.close();
  await app?.stop();
});

const call = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);

// The list drawn: its table, or the state shown when there is no order at all.
const VIEW = '#view .orders-view :is(.list-table, .list-empty)';
const ROWS = '#view .orders-view tbody tr';
const modal = () => page.locator('.modal').first();
const modalTitle = (text) => modal().locator('.modal-title', { hasText: text }).waitFor();
const expectToast = (text) => page.locator('#toast', { hasText: text }).waitFor({ state: 'visible' });
const texts = (selector) => page.$$eval(selector, (els) => els.map((el) => el.textContent.replace(/[ \t\r\n]+/g, ' ').trim()));
const stepCount = () => page.textContent('.modal #wz-count');
const orderRow = (number) => page.locator(ROWS, { has: page.locator('td.mono', { hasText: number }) });

// Opens the page afresh, also when it is the one shown.
async function openOrders() {
  const old = await page.$('#view .orders-view');
  await page.click('#nav [data-view="orders"]');
  await page.waitForFunction(([el, sel]) => document.body.dataset.view === 'orders' && (!el || !el.isConnected)
    && document.querySelector(sel), [old, VIEW]);
}

// Runs an action that draws the page again and waits for the new drawing.
async function redrawn(action) {
  const old = await page.$('#view .orders-view');
  await action();
  await page.waitForFunction(([el, sel]) => !el.isConnected && document.querySelector(sel), [old, VIEW]);
}

test('an order with lines from the form, its status changed in the card, the history shown', async () => {
  await openOrders();
  await page.locator('#view .empty-state', { hasText: 'Пока нет предзаказов' }).waitFor();
  await page.click('#view .empty-state [data-act="add"]');
  await modalTitle('Новый заказ');
  assert.deepEqual(await texts('.modal .wz-chip'), ['1Клиент', '2Позиции', '3Оформление', '4Стоимость']);
  await page.waitForFunction(() => document.activeElement?.id === 'clientSearch');

  // The steps check what they need before moving on.
  await page.click('.modal #wz-next');
  await expectToast('Выберите клиента');
  assert.equal(await stepCount(), 'Шаг 1 из 4');
  await page.fill('.modal #clientSearch', 'иван');
  assert.deepEqual(await texts('.modal #f-client_id option'), ['— выберите клиента —', 'Иванова Анна · +7 900 000-00-01']);
  await page.selectOption('.modal #f-client_id', String(ids.anna));
  await page.click('.modal .wz-chip[data-step="3"]');
  await expectToast('Добавьте хотя бы одну позицию');
  assert.equal(await stepCount(), 'Шаг 2 из 4');

  // A catalog line takes the product's price; a line of its own carries its name and article.
  const rows = page.locator('.modal #order-items tbody tr');
  await rows.nth(0).locator('.ie-product').selectOption(String(ids.sofa));
  assert.equal(await rows.nth(0).locator('.ie-price').inputValue(), '1\u00a0000,00');
  await rows.nth(0).locator('.ie-qty').fill('2');
  await page.click('.modal [data-act="add-custom"]');
  await rows.nth(1).locator('.ie-cname').fill('Кресло на заказ');
  await rows.nth(1).locator('.ie-csku').fill('K-9');
  await rows.nth(1).locator('.ie-cattrs').fill('велюр');
  await rows.nth(1).locator('.ie-price').fill('500');
  assert.equal(await page.textContent('.modal .items-editor .totals'), 'Итого: 2\u00a0500,00\u00a0₽');

  await page.click('.modal #wz-next');
  assert.equal(await stepCount(), 'Шаг 3 из 4');
  assert.equal(await page.inputValue('.modal select[name="status"]'), 'new');
  await page.selectOption('.modal select[name="shop_id"]', String(ids.centre));
  await page.fill('.modal #f-client_shipment_date', '15.01.2030');
  await page.click('.modal #wz-next');
  assert.equal(await page.isVisible('.modal #wz-submit'), true);
  assert.equal(await page.isVisible('.modal #wz-next'), false);

  // Services switch on to be typed; a discount chip takes its percentage of the lines.
  await page.check('.modal [data-svc="delivery_cost"] .svc-box');
  await page.fill('.modal #f-delivery_cost', '300');
  await page.click('.modal .disc-chip[data-pct="10"]');
  assert.equal(await page.textContent('.modal #ord-disc-sum'), '−250,00\u00a0₽');
  assert.equal(await page.textContent('.modal #ord-pay-value'), '2\u00a0550,00\u00a0₽');

  await redrawn(() => page.click('.modal #wz-submit'));
  await expectToast('Заказ создан');
  assert.equal(await modal().count(), 0);
  const [created] = await call('listOrders');
  assert.deepEqual(
    [created.order_number, created.status, created.client_id, created.shop_id, created.total_amount, created.delivery_cost,
      created.discount_percent, created.discount_amount, created.client_shipment_date, created.receipt_number],
    // What the form showed to pay is what the order stores: the lines, the delivery, less 10 %.
    ['Ц/1', 'new', ids.anna, ids.centre, 2550, 300, 10, 250, '2030-01-15', null],
  );
  const lines = await call('listOrderItems', created.id);
  assert.deepEqual(lines.map((l) => [l.product_id, l.quantity, l.price, l.custom_name, l.custom_sku, l.custom_attrs]),
    [[ids.sofa, 2, 1000, null, null, null], [null, 1, 500, 'Кресло на заказ', 'K-9', 'велюр']]);
  assert.deepEqual((await texts(`${ROWS} td`)).slice(0, 8),
    ['Ц/1', 'Иванова Анна', 'Центр', 'Новый', '—', '2\u00a0550,00\u00a0₽', '0,00\u00a0₽', '250,00\u00a0₽']);

  // The card: facts, lines, money, history; a factory request moves one step.
  await orderRow('Ц/1').locator('[data-act="view"]').click();
  await modalTitle('Заказ Ц/1');
  assert.deepEqual(await texts('.modal [data-section] .order-sec-title, .modal [data-section] > .order-factory > .order-sec-title'),
    ['Позиции', 'Итого', 'История статусов', 'Запрос на завод', 'Документы']);
  assert.deepEqual(await texts('.modal .order-items tbody td:first-child'), ['Диван · D-1', 'Кресло на заказ (велюр) · K-9']);
  assert.equal(await page.textContent('.modal dd.order-due'), '2\u00a0550,00\u00a0₽');
  assert.deepEqual(await texts('.modal .timeline .tl-status'), ['Новый']);
  await page.click('.modal #factoryCreate');
  await expectToast('Запрос на завод создан');
  await modal().locator('#factoryNext', { hasText: '→ Отправлен' }).waitFor();
  assert.equal(await modal().locator('#factoryCancel').count(), 1);

  await page.click('.modal #changeStatus');
  await modalTitle('Сменить статус — Ц/1');
  assert.equal(await page.inputValue('.modal select[name="status"]'), 'confirmed');
  assert.equal(await page.locator('.modal select[name="status"] option[value="new"]').count(), 0);
  await page.fill('.modal [name="comment"]', '  клиент подтвердил  ');
  await page.click('.modal button[type="submit"]');
  await expectToast('Статус обновлён');
  await modalTitle('Заказ Ц/1');
  await modal().locator('.order-head .badge', { hasText: 'Подтверждён' }).waitFor();
  assert.deepEqual(await texts('.modal .timeline .tl-status'), ['Новый', 'Подтверждён']);
  assert.equal(await page.textContent('.modal .timeline .tl-item.is-current .tl-comment'), 'клиент подтвердил');
  const history = await call('listOrderStatusHistory', created.id);
  assert.deepEqual(history.map((h) => [h.status, h.comment]), [['new', 'создание заказа'], ['confirmed', 'клиент подтвердил']]);
  await page.screenshot({ path: `${artifacts}/order-card.png`, animations: 'disabled' });
  await modal().locator('button[data-act="close"]').click();
  // The list behind the card was drawn again with the new status and the factory state.
  assert.deepEqual((await texts(`${ROWS} td`)).slice(3, 5), ['Подтверждён', 'Новый']);
  assert.deepEqual(problems, []);
});

test('editing keeps what the form does not show: a deleted product, a deleted shop, a shipment time', async () => {
  const north = await call('createShop', { name: 'Север', prefix: 'С' });
  const stool = await call('createProduct', { article: 'T-3', name: 'Табурет', base_price: 90, unit: 'шт' });
  const order = await call('createOrder', {
    client_id: ids.petr, shop_id: north.id, status: 'in_progress', client_shipment_date: '2030-02-01T10:30', date_error_message: 'звонить заранее',
  });
  await call('setOrderItems', order.id, [{ product_id: stool.id, quantity: 3, price: 80, custom_name: 'под заказ' }, { product_id: ids.chair, quantity: 1 }]);
  await call('deleteProduct', stool.id);
  await call('deleteShop', north.id);
  await openOrders();

  await orderRow('С/1').locator('[data-act="edit"]').click();
  await modalTitle('Заказ С/1 — редактирование');
  assert.equal(await page.isDisabled('.modal #f-status'), true);
  assert.equal(await page.inputValue('.modal #f-status'), 'В работе');
  await page.click('.modal .wz-chip[data-step="1"]');
  const first = page.locator('.modal #order-items tbody tr').first();
  assert.equal(await first.locator('.ie-product option:checked').textContent(), 'Товар #' + stool.id);
  await page.click('.modal .wz-chip[data-step="2"]');
  assert.equal(await page.locator('.modal select[name="shop_id"] option:checked').textContent(), `Точка #${north.id}`);
  assert.equal(await page.inputValue('.modal [name="client_shipment_date"]'), '2030-02-01');
  await page.fill('.modal [name="prepayment"]', '100');
  await redrawn(() => page.click('.modal .wz-chip[data-step="3"]').then(() => page.click('.modal #wz-submit')));
  await expectToast('Заказ обновлён');

  const kept = (await call('listOrders')).find((o) => o.id === order.id);
  assert.deepEqual(
    [kept.shop_id, kept.client_shipment_date, kept.status, kept.date_error_message, kept.created_by_id, kept.prepayment, kept.total_amount],
    [north.id, '2030-02-01T10:30', 'in_progress', 'звонить заранее', order.created_by_id, 100, 490],
  );
  const lines = await call('listOrderItems', order.id);
  assert.deepEqual(lines.map((l) => [l.product_id, l.quantity, l.price, l.custom_name]), [[stool.id, 3, 80, 'под заказ'], [ids.chair, 1, 250, null]]);
  assert.deepEqual(problems, []);
});

test('a new order goes with its lines in one step: refused, it is not made, and the next save makes it once', async () => {
  await openOrders();
  const before = (await call('listOrders')).length;
  let failures = 1;
  const sent = [];
  await page.route('**/ipc', async (route) => {
    const body = route.request().postDataJSON();
    if (body?.cmd === 'create_order') sent.push(body.args.items);
    if (body?.cmd === 'set_order_items') sent.push('set_order_items');
    if (body?.cmd === 'create_order' && failures > 0) {
      failures -= 1;
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: false, error: { message: 'сбой записи позиций' } }) });
    } else await route.continue();
  });
  try {
    await page.click('#view #addOrder');
    await modalTitle('Новый заказ');
    await page.selectOption('.modal #f-client_id', String(ids.petr));
    await page.click('.modal #wz-next');
    await page.locator('.modal #order-items .ie-product').first().selectOption(String(ids.chair));
    await page.click('.modal #wz-next');
    await page.selectOption('.modal select[name="shop_id"]', String(ids.centre));
    await page.click('.modal #wz-next');
    await page.click('.modal #wz-submit');
    await expectToast('сбой записи позиций');
    await modalTitle('Новый заказ');
    assert.equal((await call('listOrders')).length, before);

    await redrawn(() => page.click('.modal #wz-submit'));
    await expectToast('Заказ создан');
    const orders = await call('listOrders');
    assert.equal(orders.length, before + 1);
    const made = orders.find((o) => o.client_id === ids.petr && o.order_number === 'Ц/2');
    assert.deepEqual((await call('listOrderItems', made.id)).map((l) => [l.product_id, l.quantity]), [[ids.chair, 1]]);
    assert.equal(made.total_amount, 250);
    // Both tries carried the lines, and none wrote them apart.
    assert.equal(sent.length, 2);
    for (const items of sent) assert.deepEqual(items.map((l) => [l.product_id, l.quantity]), [[ids.chair, 1]]);
  } finally {
    await page.unroute('**/ipc');
  }
  assert.deepEqual(problems, []);
});

test('the line editor and the money section on their own', async () => {
  const result = await page.evaluate(async ({ sofa }) => {
    const { ItemsEditor, moneySection, wireMoneySection } = await import('/js/views/orders-items.js');
    const { mount, html } = await import('/js/kit/html.js');
    const host = document.createElement('form');
    document.body.append(host);
    const products = [{ id: sofa, name: 'Диван', article: 'D-1', base_price: 1000 }, { id: 99, name: 'Пуф', article: '', base_price: 300 }];
    const out = {};
    const editor = new ItemsEditor(host.appendChild(document.createElement('div')), { products });
    const row = editor.tbody.rows[0];
    out.fresh = [editor.tbody.rows.length, row.querySelector('.ie-qty').value, editor.isEmpty()];
    const select = row.querySelector('.ie-product');
    select.value = String(sofa);
    select.dispatchEvent(new Event('change', { bubbles: true }));
    const price = row.querySelector('.ie-price');
    out.filled = price.value;
    select.value = '99';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    out.keptPrice = price.value;
    price.value = '';
    price.dispatchEvent(new Event('input', { bubbles: true }));
    out.blankPrice = editor.getItems();
    const custom = editor.addCustomRow({ custom_sku: 'A-1' });
    out.skuOnly = [editor.getItems().length, custom.querySelector('.ie-cname').value];
    custom.querySelector('.ie-cname').value = '  Диван угловой ';
    out.custom = editor.getItems()[1];
    out.total = editor.totalsEl.textContent;
    editor.tbody.rows[0].querySelector('[data-act="del"]').click();
    custom.querySelector('.ie-cname').value = '';
    out.emptyAfter = editor.isEmpty();
    host.remove();

    // The money section: 1000 of lines at 5 %, then delivery switched off.
    const form = document.createElement('form');
    document.body.append(form);
    mount(form, html`<div id="items"></div>${moneySection({ delivery_cost: 200, discount_percent: 5 }, { mode: 'floor', floor: '7' })}`);
    const lines = new ItemsEditor(form.querySelector('#items'), { products, rows: [{ product_id: sofa, quantity: 1, price: null }] });
    wireMoneySection(form, lines, false);
    const read = (id) => form.querySelector(`#${id}`).textContent;
    out.money = [read('ord-disc-sum'), read('ord-services-value'), read('ord-pay-value')];
    const lift = form.querySelector('[data-extra="lift"]');
    out.lift = [lift.hidden, form.querySelector('#ord-floor').hidden, form.querySelector('#ord-floor').value];
    const box = form.querySelector('[data-svc="delivery_cost"] .svc-box');
    box.checked = false;
    box.dispatchEvent(new Event('change', { bubbles: true }));
    out.off = [form.querySelector('#f-delivery_cost').value, form.querySelector('#f-delivery_cost').readOnly, read('ord-pay-value')];
    form.querySelector('.disc-chip[data-pct="0"]').click();
    out.noDiscount = [read('ord-disc-sum'), form.querySelector('#f-discount_percent').value,
      [...form.querySelectorAll('.disc-chip.is-active')].map((c) => c.dataset.pct)];
    form.remove();
    return out;
  }, { sofa: ids.sofa });
  assert.deepEqual(result.fresh, [1, '1', true]);
  assert.equal(result.filled, '1\u00a0000,00');
  assert.equal(result.keptPrice, '1\u00a0000,00');
  assert.deepEqual(result.blankPrice, [{ product_id: 99, quantity: 1, price: null }]);
  assert.deepEqual(result.skuOnly, [1, '']);
  assert.deepEqual(result.custom, { product_id: null, quantity: 1, price: 0, custom_name: 'Диван угловой', custom_sku: 'A-1', custom_attrs: null });
  assert.equal(result.total, 'Итого: 300,00\u00a0₽');
  assert.equal(result.emptyAfter, true);
  assert.deepEqual(result.money, ['−50,00\u00a0₽', '200,00\u00a0₽', '1\u00a0150,00\u00a0₽']);
  assert.deepEqual(result.lift, [false, false, '7']);
  assert.deepEqual(result.off, ['0,00', true, '950,00\u00a0₽']);
  assert.deepEqual(result.noDiscount, ['0,00\u00a0₽', '0', ['0']]);
  assert.deepEqual(problems, []);
});

test('franchise: selected orders, the joint list from the card, and a factory mail that fails to send', async () => {
  await page.evaluate(async () => {
    const state = await import('/js/profile-state.js');
    state.setCurrentProfile({ id: 'furniture_franchise/korfa', cluster: 'furniture_franchise', subtype: 'korfa', nav: { hidden_views: ['warehouse'] } });
  });
  ids.south = (await call('createShop', { name: 'Юг', prefix: 'Ю' })).id;
  await openOrders();
  assert.equal(await page.locator('#view .orders-view thead th').count(), 11);
  assert.equal(await page.isVisible('#view #exportJournalXlsx'), true);
  assert.equal(await page.isHidden('#view #groupPrintBar'), true);
  const boxes = page.locator(`${ROWS} input[data-select]`);
  await boxes.nth(0).check();
  await boxes.nth(1).check();
  assert.equal(await page.textContent('#view #selCount'), 'Выбрано: 2');
  assert.equal(await page.evaluate(() => document.querySelector('#selectAll').indeterminate), true);
  await page.click('#view #clearSelection');
  assert.equal(await page.isHidden('#view #groupPrintBar'), true);

  // The trade-point filter counts its rows among all orders and keeps only its own selected;
  // "select all" takes the orders the filter shows.
  const shown = async () => [await page.textContent('#view #count'), await page.textContent('#view #selCount'),
    await page.evaluate(() => [document.querySelector('#selectAll').checked, document.querySelector('#selectAll').indeterminate])];
  await page.check('#view #selectAll');
  assert.deepEqual(await shown(), ['3 из 3', 'Выбрано: 3', [true, false]]);
  for (const [shop, count, numbers, selection] of [
    [String(ids.centre), '2 из 3', ['Ц/1', 'Ц/2'], ['Выбрано: 2', [true, false]]],
    ['', '3 из 3', ['Ц/1', 'Ц/2', 'С/1'], ['Выбрано: 2', [false, true]]],
  ]) {
    await page.selectOption('#view #shopFilter', shop);
    assert.deepEqual((await texts(`${ROWS} td.mono`)).sort(), numbers.slice().sort(), shop);
    assert.deepEqual(await shown(), [count, ...selection], shop);
  }
  await page.click('#view #clearSelection');
  await page.selectOption('#view #shopFilter', String(ids.south));
  assert.equal(await page.textContent('#view #count'), '0 из 3');
  await page.locator('#view .empty-state', { hasText: 'Ничего не найдено' }).waitFor();
  await page.click('#view .empty-state [data-act="reset"]');
  assert.equal(await page.inputValue('#view #shopFilter'), '');
  assert.equal(await page.textContent('#view #count'), '3 из 3');
  assert.equal(await page.isHidden('#view #groupPrintBar'), true);

  // The work order of a franchise order goes to the factory: here into the joint list.
  await orderRow('Ц/1').locator('[data-act="view"]').click();
  await modalTitle('Заказ Ц/1');
  assert.equal(await modal().locator('[data-section="info"] .order-factory').count(), 1);
  await modal().locator('[data-pdf-doc="work_order"]').click();
  await modalTitle('Запрос на завод');
  await page.click('.modal #factoryAddToList');
  await expectToast('Заказ Ц/1 добавлен в общий список отправки');
  assert.equal(await orderRow('Ц/1').locator('input[data-select]').isChecked(), true);
  assert.equal(await page.textContent('#view #selCount'), 'Выбрано: 1');
  await orderRow('Ц/2').locator('input[data-select]').check();
  // Names reach the page as text.
  assert.equal(await orderRow('Ц/2').locator('td').nth(2).textContent(), 'Петров <b>Пётр</b>');

  await page.click('#view #factoryBatchSend');
  await modalTitle('Запрос на завод — 2 заказа');
  assert.equal(await page.inputValue('.modal [name="subject"]'), 'Франшиза Центр — 2 заказа');
  const body = await page.inputValue('.modal [name="body"]');
  assert.match(body, /^Добрый день!\n\nПросим принять в работу предзаказ по составу ниже\.\n\n1\. Диван \(арт\. D-1\) — 2\n2\. Кресло на заказ \(арт\. K-9\) — 1\n-{48}\n1\. Стул \(арт\. S-2\) — 1\n$/);
  await page.click('.modal button[type="submit"]');
  await expectToast('Укажите e-mail завода');
  await page.fill('.modal [name="recipient"]', 'zakaz@fabrika.example');
  await page.click('.modal button[type="submit"]');
  // No mail account is set up here, so the send fails and nothing is forgotten.
  await expectToast('SMTP не настроен');
  assert.equal(await modal().locator('#factory-mail-form').count(), 1);
  assert.equal(await page.evaluate(() => localStorage.getItem('tarvik.factoryRecipient')), null);
  assert.deepEqual(await page.evaluate(async () => (await import('/js/views/orders-factory.js')).factoryPending.list().length), 2);
  await page.click('.modal #factoryComposeCancel');
  await page.screenshot({ path: `${artifacts}/orders-franchise.png`, animations: 'disabled' });
  await page.evaluate(async () => (await import('/js/profile-state.js')).setCurrentProfile(null));
  assert.deepEqual(problems, []);
});

test('failures: the overdue refresh, a list that fails to load, refused commands; a deletion', async () => {
  const refused = (cmd) => `база данных: ${cmd} не выполнена`;
  let listFailures = 1;
  await page.route('**/ipc', async (route) => {
    const cmd = route.request().postDataJSON()?.cmd;
    const fail = (message, coded = {}) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: false, error: { message, ...coded } }) });
    if (['export_csv', 'pdf_engine_status', 'export_document', 'refresh_overdue_orders'].includes(cmd)) {
      await fail(refused(cmd), { kind: 'db' });
    }
    else if (cmd === 'list_orders' && listFailures > 0) {
      listFailures -= 1;
      await fail('база данных: занята');
    } else await route.continue();
  });
  try {
    await page.click('#nav [data-view="orders"]');
    await page.locator('#view .empty-state', { hasText: 'Не удалось загрузить заказы' }).waitFor();
    assert.equal(await page.textContent('#view .empty-state__desc'), 'база данных: занята Проверьте соединение и попробуйте снова.');
    await page.click('#view [data-act="retry"]');
    // The page draws although the overdue refresh keeps failing.
    await page.waitForSelector(VIEW);
    assert.equal(await page.locator('#view .orders-view thead th').count(), 10);
    assert.equal(await page.locator('#view #groupPrintBar, #view #exportJournalXlsx, #view input[data-select]').count(), 0);
    await page.click('#view #exportCsv');
    await expectToast(refused('export_csv'));
    await orderRow('Ц/1').locator('[data-act="view"]').click();
    await modalTitle('Заказ Ц/1');
    const blank = modal().locator('[data-pdf-doc="order_blank"]');
    // The refusal reads as the one before it: the old toast's text goes first, so the new one shows.
    await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
    await blank.click();
    await expectToast(refused('export_document'));
    assert.deepEqual([await blank.textContent(), await blank.isEnabled()], ['Бланк заказа', true]);
    await modal().locator('button[data-act="close"]').click();
  } finally {
    await page.unroute('**/ipc');
  }

  await orderRow('С/1').locator('[data-act="delete"]').click();
  await modal().locator('.confirm-body', { hasText: 'Удалить заказ С/1?' }).waitFor();
  await redrawn(() => modal().locator('button', { hasText: 'Удалить' }).click());
  await expectToast('Заказ удалён');
  assert.equal(await orderRow('С/1').count(), 0);
  assert.equal(await page.textContent('#view #count'), '2 из 2');
  assert.deepEqual(problems, []);
});

test('an order from a lead finds its client by the phone digits, or makes one', async () => {
  await openOrders();
  const fromLead = (lead) => page.evaluate(async (l) => {
    const { createOrderFromLead } = await import('/js/views/orders.js');
    createOrderFromLead(l);
  }, lead);
  await fromLead({ id: 41, full_name: 'Анна И.', phone: '+7 (900) 000 00-01', shop_id: ids.centre });
  await modalTitle('Новый заказ');
  assert.equal(await page.inputValue('.modal #f-client_id'), String(ids.anna));
  assert.equal(await page.inputValue('.modal select[name="shop_id"]'), String(ids.centre));
  await page.keyboard.press('Escape');

  const before = (await call('listClients')).length;
  await fromLead({ id: 42, full_name: 'Без телефона', phone: 'нет', email: 'x@example.ru', shop_id: ids.centre });
  await modalTitle('Новый заказ');
  const clients = await call('listClients');
  assert.equal(clients.length, before + 1);
  const made = clients.find((c) => c.full_name === 'Без телефона');
  assert.deepEqual([made.phone, made.email, made.note, made.source, made.shop_id], ['нет', 'x@example.ru', 'Создан из лида #42', 'direct', ids.centre]);
  assert.equal(await page.inputValue('.modal #f-client_id'), String(made.id));
  await page.keyboard.press('Escape');
  assert.deepEqual(problems, []);
});
