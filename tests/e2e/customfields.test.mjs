// The custom fields view and the custom fields section of the client form, driven through the
// sidebar against serve mode on a fresh data folder: definitions made in the view are filled
// in on a client, refused values keep the form open, and a removed field leaves the form.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startSignedIn, artifacts } from './harness.mjs';

let app;
let chrome;
let page;
let problems;
let shop;

before(async () => {
  ({ app, chrome, page, problems } = await startSignedIn({ locale: 'ru-RU' }));
  shop = await call('createShop', { name: 'Центральная' });
});

after(async () => {
  await chrome?.close();
  await app?.stop();
});

const call = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);

const ROOT = { customfields: '#view .customfields-view', clients: '#view .clients-view' };

async function openView(key) {
  await page.click(`[data-view="${key}"]`);
  await page.waitForFunction((k) => document.body.dataset.view === k, key);
  await page.waitForSelector(ROOT[key]);
}

// Runs an action that makes the view draw itself again and waits for the new drawing.
async function redrawn(key, action) {
  const old = await page.$(ROOT[key]);
  await action();
  await page.waitForFunction(([el, sel]) => !el.isConnected && document.querySelector(sel), [old, ROOT[key]]);
}

const expectToast = (text) => page.locator('#toast', { hasText: text }).waitFor({ state: 'visible' });
const modal = () => page.locator('.modal').first();
const submit = () => page.locator('.modal button[type="submit"]');
const count = () => page.textContent('#view .list-count');
const names = () => page.$$eval('#view tbody td.mono', (els) => els.map((el) => el.textContent.trim()));
const row = (name) => page.locator('#view tbody tr', { has: page.locator('td.mono', { hasText: name }) });
const section = () => modal().locator('.cf-section');

async function addField({ label, name, type, options }) {
  await page.click('#view [data-act="add"]');
  await modal().locator('.modal-title', { hasText: 'Новое поле' }).waitFor();
  await page.fill('.modal [name="field_label"]', label);
  await page.fill('.modal [name="field_name"]', name);
  await page.selectOption('.modal [name="field_type"]', type);
  if (options !== undefined) await page.fill('.modal [name="options"]', options);
}

test('the view: fields of one entity type, created, searched and changed through the form', async () => {
  await openView('customfields');
  assert.deepEqual(await names(), ['floor', 'has_lift']);
  assert.equal(await count(), '2 из 2');

  await redrawn('customfields', () => page.selectOption('#view [data-ref="entity"]', 'client'));
  await page.locator('#view .empty', { hasText: 'В этой сущности нет кастомных полей.' }).waitFor();
  // With no definitions the toolbar gives way to the empty state; the entity type stays offered.
  assert.equal(await page.locator('#view .list-count').count(), 0);
  assert.equal(await page.locator('#view [data-ref="search"]').count(), 0);
  assert.equal(await page.inputValue('#view [data-ref="entity"]'), 'client');

  // A first field: sort order 0, no options area for a number, the label focused.
  await page.click('#view [data-act="add"]');
  assert.equal(await page.inputValue('.modal [name="sort_order"]'), '0');
  assert.equal(await page.inputValue('.modal [name="entity_type"]'), 'client');
  assert.equal(await page.locator('.modal [name="options"]').isVisible(), false);
  await page.waitForFunction(() => document.activeElement?.name === 'field_label');
  await page.keyboard.press('Escape');
  await addField({ label: 'Этаж квартиры', name: 'apartment_floor', type: 'number' });
  await redrawn('customfields', () => submit().click());
  await expectToast('Поле создано');
  assert.deepEqual(await names(), ['apartment_floor']);
  await row('apartment_floor').locator('.badge.blue', { hasText: 'Число' }).waitFor();

  // A list field: the options area appears with the type; blank lines and blanks around go.
  await page.click('#view [data-act="add"]');
  assert.equal(await page.inputValue('.modal [name="sort_order"]'), '1');
  await page.keyboard.press('Escape');
  await addField({ label: 'Канал', name: 'channel', type: 'select', options: 'сайт\n\n  звонок  ' });
  assert.equal(await page.locator('.modal [name="options"]').isVisible(), true);
  await redrawn('customfields', () => submit().click());
  await expectToast('Поле создано');
  const channel = (await call('listCustomFields', 'client')).find((f) => f.field_name === 'channel');
  assert.deepEqual([channel.field_type, channel.options, channel.sort_order], ['select', ['сайт', 'звонок'], 1]);

  // A taken name is refused by the back end and the dialog stays with what was typed.
  await addField({ label: 'Ещё канал', name: 'channel', type: 'string' });
  await submit().click();
  await expectToast('Поле с таким именем уже существует');
  assert.equal(await page.inputValue('.modal [name="field_label"]'), 'Ещё канал');
  assert.equal(await submit().isDisabled(), false);
  await page.keyboard.press('Escape');

  for (const [needle, shown] of [['CHANNEL', '1 из 2'], ['этаж', '1 из 2'], ['нет такого', '0 из 2']]) {
    await page.fill('#view [data-ref="search"]', needle);
    assert.equal(await count(), shown, needle);
  }
  await page.locator('#view tbody td.empty', { hasText: 'Ничего не найдено' }).waitFor();

  // The entity type chosen stays when the view is opened again.
  await openView('clients');
  await openView('customfields');
  assert.deepEqual(await names(), ['apartment_floor', 'channel']);
  assert.equal(await page.inputValue('#view [data-ref="entity"]'), 'client');

  // Editing keeps the entity type and the type, whose selectors are disabled.
  await row('channel').locator('button', { hasText: 'Изменить' }).click();
  await modal().locator('.modal-title', { hasText: 'Поле — Канал' }).waitFor();
  assert.equal(await page.locator('.modal [name="field_type"]').isDisabled(), true);
  assert.equal(await page.locator('.modal [name="entity_type"]').isDisabled(), true);
  assert.equal(await page.inputValue('.modal [name="options"]'), 'сайт\nзвонок');
  await page.fill('.modal [name="field_label"]', 'Канал продаж');
  await redrawn('customfields', () => submit().click());
  await expectToast('Поле обновлено');
  const edited = (await call('listCustomFields', 'client')).find((f) => f.field_name === 'channel');
  assert.deepEqual([edited.field_label, edited.field_type, edited.entity_type], ['Канал продаж', 'select', 'client']);
  await page.screenshot({ path: `${artifacts}/customfields-view.png`, animations: 'disabled' });
  assert.deepEqual(problems, []);
});

test('the client form: extra fields filled, kept, and a refused value keeps the form open', async () => {
  await openView('clients');
  await page.click('text=+ Клиент');
  await section().locator('legend', { hasText: 'Дополнительные поля' }).waitFor();
  assert.deepEqual(await section().locator('label').allTextContents(), ['Этаж квартиры', 'Канал продаж']);
  assert.deepEqual(await page.locator('#cf-channel option').allTextContents(), ['— не выбрано —', 'сайт', 'звонок']);
  await page.fill('.modal [name="full_name"]', 'Иванова Мария');
  await page.fill('.modal [name="phone"]', '+7 912 345-67-89');
  await page.selectOption('.modal [name="shop_id"]', String(shop.id));
  await page.fill('#cf-apartment_floor', '5');
  await page.selectOption('#cf-channel', 'звонок');
  await page.screenshot({ path: `${artifacts}/customfields-client-form.png`, animations: 'disabled' });
  await redrawn('clients', () => submit().click());
  await expectToast('Клиент создан');
  const [maria] = await call('listClients');
  const stored = await call('getCustomFieldValues', 'client', maria.id);
  assert.deepEqual([stored.apartment_floor.value, stored.channel.value], [5, 'звонок']);

  // Opened again, the form shows the kept values; a wrong number is refused by the back end.
  const mariaRow = page.locator('#view tbody tr', { hasText: 'Иванова Мария' });
  await mariaRow.locator('button', { hasText: 'Изменить' }).click();
  await section().waitFor();
  assert.equal(await page.inputValue('#cf-apartment_floor'), '5');
  assert.equal(await page.inputValue('#cf-channel'), 'звонок');
  await page.fill('#cf-apartment_floor', 'пятый');
  await submit().click();
  await expectToast('Поле «Этаж квартиры» должно быть числом');
  assert.equal(await page.locator('#toast.error').count(), 1);
  assert.equal(await modal().locator('.modal-title', { hasText: 'Клиент — Иванова Мария' }).count(), 1);
  assert.equal((await call('getCustomFieldValues', 'client', maria.id)).apartment_floor.value, 5);
  await page.fill('#cf-apartment_floor', '6');
  await redrawn('clients', () => submit().click());
  await expectToast('Клиент обновлён');
  assert.equal((await call('getCustomFieldValues', 'client', maria.id)).apartment_floor.value, 6);

  // A new client whose extra value is refused is stored once: the corrected form updates it.
  await page.click('text=+ Клиент');
  await section().waitFor();
  await page.fill('.modal [name="full_name"]', 'Петров Пётр');
  await page.fill('.modal [name="phone"]', '+7 900 111-22-33');
  await page.selectOption('.modal [name="shop_id"]', String(shop.id));
  await page.fill('#cf-apartment_floor', 'abc');
  await submit().click();
  await expectToast('Поле «Этаж квартиры» должно быть числом');
  await page.fill('#cf-apartment_floor', '2');
  await submit().click();
  await expectToast('Клиент обновлён');
  await modal().waitFor({ state: 'detached' });
  const clients = await call('listClients');
  assert.deepEqual(clients.map((c) => c.full_name).sort(), ['Иванова Мария', 'Петров Пётр']);
  const petrov = clients.find((c) => c.full_name === 'Петров Пётр');
  assert.equal((await call('getCustomFieldValues', 'client', petrov.id)).apartment_floor.value, 2);
  assert.deepEqual(problems, []);
});

test('deleting a field in the view asks first and takes it out of the client form', async () => {
  await openView('customfields');
  await row('apartment_floor').locator('button', { hasText: 'Удалить' }).click();
  await modal().locator('.confirm-body', {
    hasText: 'Удалить поле «Этаж квартиры» (apartment_floor)? Сохранённые значения этого поля будут удалены у всех объектов сущности.',
  }).waitFor();
  await redrawn('customfields', () => modal().locator('button', { hasText: 'Удалить' }).click());
  await expectToast('Поле удалено');
  assert.deepEqual(await names(), ['channel']);

  const [maria] = (await call('listClients')).filter((c) => c.full_name === 'Иванова Мария');
  assert.deepEqual(Object.keys(await call('getCustomFieldValues', 'client', maria.id)), ['channel']);
  await openView('clients');
  await page.locator('#view tbody tr', { hasText: 'Иванова Мария' }).locator('button', { hasText: 'Изменить' }).click();
  await section().waitFor();
  assert.deepEqual(await section().locator('label').allTextContents(), ['Канал продаж']);
  assert.equal(await page.locator('#cf-apartment_floor').count(), 0);
  await page.keyboard.press('Escape');

  // With no active field left the form has no section at all.
  await openView('customfields');
  await redrawn('customfields', () => row('channel').locator('button', { hasText: 'Удалить' }).click()
    .then(() => modal().locator('button', { hasText: 'Удалить' }).click()));
  await expectToast('Поле удалено');
  await openView('clients');
  await page.click('text=+ Клиент');
  await modal().locator('.modal-title', { hasText: 'Новый клиент' }).waitFor();
  await page.waitForSelector('.modal [data-custom-fields][data-ready]', { state: 'attached' });
  assert.equal(await page.locator('.modal [data-custom-fields]').isHidden(), true);
  assert.equal(await section().count(), 0);
  await page.keyboard.press('Escape');
  assert.deepEqual(problems, []);
});
