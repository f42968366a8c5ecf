// Contact access end to end: a colleague without the right to see contacts finds a phone
// masked, asks for it, the owner approves, the phone shows, and once the grant runs out it
// is masked again; and the collaboration view with its blocks and a session.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { startSignedIn, artifacts } from './harness.mjs';

let app;
let chrome;
let page;
let problems;
let card;
let manager;

const PHONE = '+7 912 345-67-89';

const call = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);

async function signInAs(username, password) {
  await call('login', username, password);
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.view === 'dashboard', null, { timeout: 20000 });
}

before(async () => {
  ({ app, chrome, page, problems } = await startSignedIn());
  const shop = await call('createShop', { name: 'Центральная' });
  card = await call('createClient', { full_name: 'Иванова Мария', phone: PHONE, shop_id: shop.id });
  manager = await call('createUser', { username: 'anna', full_name: 'Анна Менеджер', password: 'abcd1234', is_active: true });
  const sales = (await call('listRoles')).find((r) => r.name === 'Менеджер по продажам');
  await call('assignRole', manager.id, sales.id, null);
});

after(async () => {
  await chrome?.close();
  await app?.stop();
});

async function openView(key) {
  await page.click(`#nav [data-view="${key}"]`);
  await page.waitForFunction((k) => document.body.dataset.view === k, key);
}

// Draws the shown view again, as the refresh button of the top bar does.
async function redraw(selector) {
  const old = await page.$(selector);
  await page.click('#refresh-btn');
  await page.waitForFunction(([el, sel]) => !el?.isConnected && document.querySelector(sel), [old, selector]);
}

const expectToast = (text) => page.locator('#toast', { hasText: text }).waitFor({ state: 'visible' });
const modal = () => page.locator('.modal').first();
const clientRow = () => page.locator('#view .clients-view tbody tr', { hasText: 'Иванова Мария' });
const panel = (key) => page.locator(`#view .collab-view [data-panel="${key}"]`);

function findDb(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isFile() && entry.name === 'tarvik.db') return path;
    if (entry.isDirectory()) {
      const found = findDb(path);
      if (found) return found;
    }
  }
  return null;
}

test('collaboration view: the owner sees every block and starts a session', async () => {
  await openView('collab');
  // The title is the navigation label, in the interface language; the view's own texts stay Russian.
  assert.equal(await page.textContent('#view-title'), await page.textContent('#nav [data-view="collab"] .nav-text'));
  // The owner is a superuser: every switch is on without a role listing the codenames.
  assert.deepEqual(await page.locator('#view .collab-view .seg-btn').allTextContents(), ['Доступы', 'Запросы', 'Соработа', 'Журнал']);
  const access = panel('access');
  await access.locator('.collab-figure').first().waitFor();
  assert.deepEqual(await access.locator('.collab-figure__label').allTextContents(), [
    'Действующих у меня', 'Истекают за 48 ч', 'Просрочено', 'Мои заявки в ожидании', 'Заявки ко мне', 'Соработа идёт',
    'Моих областей выдачи',
  ]);
  assert.deepEqual(await access.locator('.collab-figure__value').allTextContents(), ['0', '0', '0', '0', '0', '0', '0']);
  await access.locator('button', { hasText: 'Массовая выдача…' }).waitFor();
  await access.locator('.empty-state', { hasText: 'Вы пока никому не открывали контакты' }).waitFor();
  await access.locator('.empty-state', { hasText: 'Чужие контакты вам пока не открывали' }).waitFor();
  await page.screenshot({ path: `${artifacts}/collab-access.png`, fullPage: true, animations: 'disabled' });

  await page.click('#view .seg-btn[data-tab="requests"]');
  await panel('requests').locator('.empty-state', { hasText: 'Заявок на ваш контакт нет' }).waitFor();
  await panel('requests').locator('.empty-state', { hasText: 'Вы не запрашивали чужие контакты' }).waitFor();

  // A session with the colleague: the organiser has accepted, the colleague is invited.
  await page.click('#view .seg-btn[data-tab="session"]');
  const sessions = panel('session');
  await sessions.locator('.empty-state', { hasText: 'Активных соработ нет' }).waitFor();
  await sessions.locator('button', { hasText: 'Начать соработу…' }).click();
  await modal().locator('.modal-title', { hasText: 'Начать соработу' }).waitFor();
  assert.equal(await page.inputValue('.modal [name="topic"]'), 'приём заказов');
  assert.equal(await page.inputValue('.modal [name="ttl"]'), '2');
  await modal().locator('button', { hasText: 'Начать соработу' }).click();
  await expectToast('Выберите хотя бы одного участника');
  await modal().locator('label', { hasText: 'Анна Менеджер' }).locator('input').check();
  await page.fill('.modal [name="topic"]', '  <b>склад</b>  ');
  await modal().locator('button', { hasText: 'Начать соработу' }).click();
  await expectToast('Соработа начата, приглашения отправлены');
  const session = sessions.locator('.collab-session').first();
  await session.waitFor();
  assert.equal(await session.locator('b').first().textContent(), '<b>склад</b>');
  assert.deepEqual(await session.locator('.collab-badges .badge').allTextContents(), ['Владелец · принял', 'Анна Менеджер · приглашён']);
  await session.locator('.badge', { hasText: 'идёт' }).waitFor();
  await session.locator('.muted', { hasText: 'Организатор: Владелец (вы)' }).waitFor();
  await session.locator('.muted', { hasText: 'Карточки: все карточки организатора' }).waitFor();
  await session.locator('[data-expires]', { hasText: /^осталось 1 ч \d+ мин$/ }).waitFor();
  await page.screenshot({ path: `${artifacts}/collab-session.png`, fullPage: true, animations: 'disabled' });

  // Ending it closes the colleague's access before the rest of the story.
  await session.locator('button', { hasText: 'Завершить' }).click();
  await modal().locator('.confirm-body', { hasText: 'Доступ участников к вашим карточкам закроется сразу.' }).waitFor();
  await modal().locator('.modal-footer button', { hasText: 'Завершить' }).click();
  await expectToast('Соработа завершена');
  await sessions.locator('.collab-session .badge', { hasText: 'завершена' }).waitFor();
  assert.equal(await sessions.locator('.collab-session button').count(), 0);

  await page.click('#view .seg-btn[data-tab="log"]');
  const log = panel('log');
  await log.locator('tbody tr').first().waitFor();
  assert.deepEqual(await log.locator('tbody tr td:nth-child(2)').allTextContents(), ['соработа завершена', 'начата соработа']);
  assert.equal(await log.locator('button', { hasText: 'Показать ещё' }).isHidden(), true);
  assert.deepEqual(problems, []);
});

test('a masked phone is requested, approved, shown, and masked again once the grant runs out', async () => {
  await signInAs('anna', 'abcd1234');
  await openView('clients');
  const row = clientRow();
  await row.waitFor();
  const masked = (await call('listClients'))[0].phone;
  assert.match(masked, /\*/);
  assert.notEqual(masked, PHONE);
  await row.locator('.phone-cell .muted', { hasText: masked }).waitFor();

  await row.locator('button', { hasText: 'Запросить контакт' }).click();
  await modal().locator('.confirm-body', {
    hasText: 'Отправить запрос на номер телефона клиента «Иванова Мария»? Решение принимает владелец карточки (Владелец) или администратор.',
  }).waitFor();
  await modal().locator('.modal-footer button', { hasText: 'Запросить' }).click();
  await expectToast('Запрос отправлен');
  await clientRow().locator('.badge.amber', { hasText: 'запрос отправлен' }).waitFor();
  assert.equal(await clientRow().locator('button', { hasText: 'Запросить контакт' }).count(), 0);

  // The owner sees the request on the toolbar and approves it in the requests dialog.
  await signInAs('owner', 'secret123');
  await openView('clients');
  await page.locator('#view button', { hasText: 'Запросы на контакт (1)' }).click();
  const incoming = modal().locator('tbody[data-list="in"] tr', { hasText: 'Иванова Мария' });
  await incoming.waitFor();
  assert.equal(await incoming.locator('td:nth-child(3)').textContent(), 'Анна Менеджер');
  assert.match(await incoming.locator('td:nth-child(2)').textContent(), /\*/);
  await incoming.locator('button', { hasText: 'Одобрить' }).click();
  await expectToast('Доступ выдан');
  await modal().locator('p.muted', { hasText: 'Новых запросов нет.' }).waitFor();
  await page.keyboard.press('Escape');

  // The owner's collaboration view lists the grant he gave.
  await openView('collab');
  await page.click('#view .seg-btn[data-tab="access"]');
  const given = panel('access').locator('tbody tr', { hasText: 'Иванова Мария' });
  await given.waitFor();
  assert.deepEqual(await given.locator('td').allTextContents().then((t) => t.slice(1, 4)), ['Анна Менеджер', 'по запросу', 'до отзыва']);

  await signInAs('anna', 'abcd1234');
  await openView('clients');
  await clientRow().locator('.phone-cell .mono', { hasText: PHONE }).waitFor();
  await clientRow().locator('.badge.green', { hasText: 'доступ · по запросу · до отзыва' }).waitFor();
  await page.screenshot({ path: `${artifacts}/contact-access-granted.png`, animations: 'disabled' });

  // No command gives a grant of seconds; the test moves the approved grant's end a few seconds ahead.
  const end = new Date(Date.now() + 3000).toISOString().replace('Z', '+00:00');
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', findDb(app.home),
    `UPDATE client_contact_grants SET expires_at = '${end}' WHERE client_id = ${card.id} AND user_id = ${manager.id};`]);
  await page.waitForFunction((t) => Date.now() > Date.parse(t) + 500, end, { timeout: 10000 });
  await redraw('#view .clients-view');
  await clientRow().locator('.phone-cell .muted', { hasText: masked }).waitFor();
  await clientRow().locator('button', { hasText: 'Запросить контакт' }).waitFor();
  assert.equal((await call('listClients'))[0].phone, masked);

  // The colleague's own overview keeps the run-out grant, marked as such.
  await openView('collab');
  await page.click('#view .seg-btn[data-tab="access"]');
  const gotten = panel('access').locator('tbody tr', { hasText: 'Иванова Мария' });
  await gotten.waitFor();
  assert.deepEqual(await gotten.locator('td').allTextContents(), ['Иванова Мария', 'Владелец', 'по запросу', 'срок истёк']);
  assert.equal(await panel('access').locator('[data-figure="expired_grants"] .collab-figure__value').textContent(), '1');
  assert.equal(await panel('access').locator('[data-figure="active_grants"] .collab-figure__value').textContent(), '0');
  await page.screenshot({ path: `${artifacts}/collab-expired.png`, fullPage: true, animations: 'disabled' });
  assert.deepEqual(problems, []);
});

test('bulk grant: the preview counts the pairs, the grant writes the run, undo takes it back', async () => {
  await signInAs('owner', 'secret123');
  await openView('collab');
  await page.click('#view .seg-btn[data-tab="access"]');
  await panel('access').locator('button', { hasText: 'Массовая выдача…' }).click();
  await modal().locator('.modal-title', { hasText: 'Массовая выдача доступа' }).waitFor();
  await page.selectOption('.modal [name="kind"]', 'user');
  await page.fill('.modal [name="reason"]', 'коротко');
  await modal().locator('button', { hasText: 'Проверить' }).click();
  await expectToast('Причина — минимум 10 символов');
  await page.fill('.modal [name="reason"]', 'замена на время отпуска');
  await modal().locator('button', { hasText: 'Проверить' }).click();
  await expectToast('Выберите участника');
  await page.selectOption('.modal [name="user"]', String(manager.id));
  await modal().locator('button', { hasText: 'Проверить' }).click();
  const preview = modal().locator('.collab-preview__box');
  await preview.waitFor();
  assert.match(await preview.textContent(), /Область: конкретный участник/);
  assert.match(await preview.textContent(), /Карточек: 1 · участников: 1 · пар: 1/);
  await preview.locator('.badge.green', { hasText: 'будет выдано 1' }).waitFor();
  assert.equal(await modal().locator('button', { hasText: 'Выдать доступ' }).isEnabled(), true);

  await modal().locator('button', { hasText: 'Выдать доступ' }).click();
  await modal().locator('.modal-title', { hasText: 'Массовая выдача выполнена' }).waitFor();
  assert.match(await modal().locator('p').first().textContent(), /^Выдано разрешений: 1\. Уже было: 0\.$/);
  const undo = modal().locator('button.danger');
  assert.match(await undo.textContent(), /^Отменить \(\d+\)$/);
  const granted = await call('listClientContactGrants', card.id, false);
  assert.equal(granted[0].active, true);
  assert.match(granted[0].bulk_id, /^b\d+/);

  await undo.click();
  await expectToast('Отменено разрешений: 1');
  assert.equal(await page.locator('.modal').count(), 0);
  assert.equal((await call('listClientContactGrants', card.id, false)).some((g) => g.active), false);
  // Only the run-out grant of the request is left among the owner's grants.
  const left = panel('access').locator('tbody tr', { hasText: 'Анна Менеджер' });
  await left.filter({ hasText: 'срок истёк' }).waitFor();
  assert.equal(await left.count(), 1);
  assert.equal(await panel('access').locator('section', { hasText: 'Партии массовой выдачи' }).count(), 0);
  assert.deepEqual(problems, []);
});

test('bulk grant: the undo window closes after ten seconds', async () => {
  await page.click('#view .seg-btn[data-tab="access"]');
  await panel('access').locator('button', { hasText: 'Массовая выдача…' }).click();
  await page.selectOption('.modal [name="kind"]', 'group');
  await page.selectOption('.modal [name="ttl"]', '0');
  await page.fill('.modal [name="reason"]', 'общий доступ для смены');
  await modal().locator('button', { hasText: 'Выдать доступ' }).click();
  await modal().locator('.modal-title', { hasText: 'Массовая выдача выполнена' }).waitFor();
  const undo = modal().locator('button.danger');
  await undo.filter({ hasText: 'Окно отмены истекло' }).waitFor({ timeout: 15000 });
  assert.equal(await undo.isDisabled(), true);
  await modal().locator('button', { hasText: 'Готово' }).click();

  // The run stays, as one batch of one grant without an end.
  await redraw('#view .collab-view');
  const given = panel('access').locator('tbody tr', { hasText: 'вся группа' });
  await given.waitFor();
  assert.equal(await given.locator('td:nth-child(2)').textContent(), 'Анна Менеджер');
  await given.locator('.badge.blue', { hasText: 'партия' }).waitFor();
  assert.equal(await given.locator('td:nth-child(4)').textContent(), 'до отзыва');
  const batch = panel('access').locator('section', { hasText: 'Партии массовой выдачи' }).locator('tbody tr');
  assert.equal(await batch.count(), 1);
  assert.equal(await batch.locator('td:nth-child(2)').textContent(), '1');
  await page.screenshot({ path: `${artifacts}/collab-batch.png`, fullPage: true, animations: 'disabled' });
  assert.deepEqual(problems, []);
});
