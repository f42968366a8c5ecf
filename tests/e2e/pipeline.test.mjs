// Leads and the deals board against serve mode on a fresh data folder, in Russian: a lead made
// in the wizard, moved across the board by dragging, its activities added and toggled; a stage
// whose colour reaches the page only as a style; the conversion that finds the client on the
// server by the lead's phone.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startSignedIn } from './harness.mjs';

let app;
let chrome;
let page;
let problems;
const ids = {};

before(async () => {
  ({ app, chrome, page, problems } = await startSignedIn({ locale: 'ru-RU' }));
  ids.centre = (await call('createShop', { name: 'Центр', prefix: 'Ц' })).id;
  // The print offer after a new order is the printing tests' subject.
  await call('setUiSettings', { ...(await call('getUiSettings')), print_after_create: false });
});

after(async () => {
  await chrome?.close();
  await app?.stop();
});

const call = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);
const expectToast = (text) => page.locator('#toast', { hasText: text }).waitFor({ state: 'visible' });
const wizardNext = () => page.click('.wz-overlay .wz-foot .btn.primary');

async function open(view, selector) {
  const old = await page.$(`#view ${selector}`);
  await page.click(`#nav [data-view="${view}"]`);
  await page.waitForFunction(([el, sel, v]) => document.body.dataset.view === v && (!el || !el.isConnected)
    && document.querySelector(sel), [old, `#view ${selector}`, view]);
}

test('a lead made in the wizard, with its checks on the way', async () => {
  await open('leads', '.leads-view');
  await page.locator('#view .empty-state', { hasText: 'Пока нет лидов' }).waitFor();
  await page.click('#view .leads-view [data-act="add"]');
  await page.locator('.wz-overlay .wz-title', { hasText: 'Новый лид' }).waitFor();

  await page.fill('.wz-overlay [name="full_name"]', '   ');
  await wizardNext();
  await page.locator('.wz-overlay .wz-err', { hasText: 'Укажите имя лида' }).waitFor();
  await page.fill('.wz-overlay [name="full_name"]', 'Мария <i>Кузнецова</i>');
  await page.fill('.wz-overlay [name="phone"]', '  +7 (901) 555-12-34 ');
  await wizardNext();
  await page.click('.wz-overlay [data-tile="social"]');
  await page.fill('.wz-overlay [name="budget"]', '25000.5');
  await wizardNext();
  await wizardNext();
  await page.locator('.wz-overlay .wz-err', { hasText: 'Выберите торговую точку' }).waitFor();
  await page.selectOption('.wz-overlay [name="shop_id"]', String(ids.centre));
  await wizardNext();
  await page.locator('.wz-overlay .lead-review__name', { hasText: 'Мария <i>Кузнецова</i>' }).waitFor();
  assert.equal(await page.locator('.wz-overlay .wz-foot .btn.primary').textContent(), 'Создать лид');
  await wizardNext();
  await expectToast('Лид создан');
  await page.locator('#view .leads-view tbody tr[data-id]').waitFor();

  const [lead] = await call('listLeads', null);
  ids.lead = lead.id;
  assert.deepEqual([lead.full_name, lead.phone, lead.source, lead.status, lead.budget, lead.shop_id],
    ['Мария <i>Кузнецова</i>', '+7 (901) 555-12-34', 'social', 'new', 25000.5, ids.centre]);
  const row = page.locator(`#view tr[data-id="${lead.id}"]`);
  assert.equal(await row.locator('td').first().textContent(), 'Мария <i>Кузнецова</i>');
  assert.equal(await page.locator('#view [data-ref="count"]').textContent(), '1 из 1');
});

test('the board moves a dragged card to another status and keeps its other data', async () => {
  await open('deals', '.deals-view .deals-board');
  const card = page.locator(`#view .deal-card[data-lead="${ids.lead}"]`);
  assert.equal(await page.locator('#view .deal-col[data-status="new"] .deal-card').count(), 1);
  assert.equal(await page.locator('#view [data-ref="count"]').first().textContent(), '1 лид');
  const old = await page.$('#view .deals-view');
  await card.dragTo(page.locator('#view .deal-col[data-status="negotiation"] .deal-col__body'));
  await expectToast('Статус: Переговоры');
  await page.waitForFunction((el) => !el.isConnected && document.querySelector('#view .deals-view .deals-board'), old);
  await page.locator(`#view .deal-col[data-status="negotiation"] .deal-card[data-lead="${ids.lead}"]`).waitFor();
  const [lead] = await call('listLeads', null);
  assert.deepEqual([lead.status, lead.source, lead.budget, lead.phone], ['negotiation', 'social', 25000.5, '+7 (901) 555-12-34']);
});

test('a stage colour reaches the page as a style property, never through markup', async () => {
  await open('deals', '.deals-view .deals-board');
  await page.click('#view [data-act="stage-add"]');
  await page.locator('.modal .modal-title', { hasText: 'Новая стадия воронки' }).waitFor();
  assert.equal(await page.inputValue('.modal [name="color"]'), '#8b5cf6');
  await page.fill('.modal [name="name"]', 'Первичный контакт');
  await page.fill('.modal [name="probability"]', '30');
  await page.evaluate(() => { document.querySelector('.modal [name="color"]').value = '#12ab34'; });
  const old = await page.$('#view .deals-view');
  await page.click('.modal [type="submit"]');
  await expectToast('Стадия создана');
  await page.waitForFunction((el) => !el.isConnected && document.querySelector('#view .deal-stages'), old);
  const [stage] = await call('listDealStages', null);
  assert.deepEqual([stage.name, stage.probability, stage.color], ['Первичный контакт', 30, '#12ab34']);
  const dot = page.locator(`#view [data-stage-dot="${stage.id}"]`);
  assert.equal(await dot.evaluate((el) => getComputedStyle(el).backgroundColor), 'rgb(18, 171, 52)');
  assert.equal(await dot.getAttribute('style'), 'background-color: rgb(18, 171, 52);');
});

test('the activity window adds an entry, shows its text as text on several lines, toggles it', async () => {
  await open('leads', '.leads-view tbody');
  await page.click(`#view tr[data-id="${ids.lead}"] [data-act="activities"]`);
  await page.locator('.modal .modal-title', { hasText: 'Активности — Мария <i>Кузнецова</i>' }).waitFor();
  await page.locator('.modal .lead-act-empty', { hasText: 'Активностей пока нет' }).waitFor();
  await page.selectOption('.modal [name="interaction_type"]', 'meeting');
  await page.fill('.modal #f-act-created_at', '01.05.2024');
  await page.fill('.modal [name="act_time"]', '14:30');
  await page.fill('.modal [name="description"]', 'Обсудили <b>диван</b>\nвторая строка');
  await page.click('.modal .lead-act-form [type="submit"]');
  await expectToast('Активность добавлена');
  const entry = page.locator('.modal .lead-act').first();
  await entry.waitFor();
  assert.equal(await page.inputValue('.modal [name="interaction_type"]'), 'call');
  assert.equal(await page.inputValue('.modal [name="description"]'), '');

  const [stored] = await call('listLeadInteractions', ids.lead);
  const expected = await page.evaluate(() => new Date(2024, 4, 1, 14, 30).toISOString());
  assert.deepEqual([stored.interaction_type, stored.created_at, stored.description], ['meeting', expected, 'Обсудили <b>диван</b>\nвторая строка']);
  assert.equal(await entry.locator('.badge').textContent(), 'Встреча');
  assert.equal(await entry.locator('.lead-act__time').textContent(), '01.05.2024 14:30');
  assert.equal(await entry.locator('.lead-act__desc b').count(), 0);
  assert.equal(await entry.locator('.lead-act__desc').innerText(), 'Обсудили <b>диван</b>\nвторая строка');

  await entry.locator('[data-act="toggle"]', { hasText: 'Завершить' }).click();
  await page.locator('.modal .lead-act', { hasText: '✓ Выполнено' }).locator('[data-act="toggle"]', { hasText: 'Вернуть' }).waitFor();
  assert.equal((await call('listLeadInteractions', ids.lead))[0].is_completed, true);

  const old = await page.$('#view .leads-view');
  await page.click('.modal .lead-act-form [data-act="close"]');
  assert.equal(await page.locator('.modal').count(), 0);
  await page.waitForFunction((el) => !el.isConnected && document.querySelector('#view .leads-view tbody'), old);
});

test('conversion finds the client on the server by the digits of the lead phone', async () => {
  const client = await call('createClient', {
    full_name: 'Мария К.', phone: '79015551234', email: null, delivery_address: '', source: 'direct', note: '', company_id: null, shop_id: ids.centre,
  });
  await open('leads', '.leads-view tbody');
  const before = (await call('listClients', null)).length;
  await page.click(`#view tr[data-id="${ids.lead}"] [data-act="convert"]`);
  await page.locator('.modal .modal-title', { hasText: 'Новый заказ' }).waitFor();
  assert.equal(await page.inputValue('.modal #f-client_id'), String(client.id));
  assert.equal((await call('listClients', null)).length, before);
  await page.keyboard.press('Escape');
});

test('saving the order from a lead marks the lead in the same step', async () => {
  await open('leads', '.leads-view tbody');
  await page.click(`#view tr[data-id="${ids.lead}"] [data-act="convert"]`);
  await page.locator('.modal .modal-title', { hasText: 'Новый заказ' }).waitFor();
  await page.click('.modal #wz-next');
  await page.click('.modal [data-act="add-custom"]');
  const row = page.locator('.modal #order-items tbody tr').last();
  await row.locator('.ie-cname').fill('Диван под заказ');
  await row.locator('.ie-price').fill('1200');
  await page.click('.modal .wz-chip[data-step="3"]');
  await page.click('.modal #wz-submit');
  await expectToast('Заказ создан');
  await page.waitForFunction(() => document.body.dataset.view === 'orders');
  const orders = await call('listOrders');
  assert.equal(orders.length, 1);
  const lead = (await call('listLeads')).find((l) => l.id === ids.lead);
  assert.deepEqual([lead.status, lead.converted_to_order_id], ['deal', orders[0].id]);
  assert.equal((await call('listOrderItems', orders[0].id)).length, 1);
  // A lead converted once is refused a second order.
  const again = await page.evaluate(async ([id, input]) => {
    try {
      return await (await import('/js/api.js')).convertLead(id, input);
    } catch (err) {
      return { refused: err?.message ?? String(err) };
    }
  }, [ids.lead, { client_id: orders[0].client_id }]);
  assert.deepEqual(again, { refused: `лид уже конвертирован в заказ №${orders[0].id}` });
  assert.equal((await call('listOrders')).length, 1);
});

test('no console errors along the way', () => {
  assert.deepEqual(problems, []);
});
