// Notifications as a new user meets them, in English: a task due today added in the tasks view,
// the reminders sent from the notification settings tab, the reminder shown in the window in the
// interface's language, the delivery log, and a new order announced in the same language.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startSignedIn } from './harness.mjs';

let app;
let chrome;
let page;
let problems;
let shop;
let today;

before(async () => {
  ({ app, chrome, page, problems } = await startSignedIn({ locale: 'en-US' }));
  await page.evaluate(() => localStorage.setItem('tarvium.locale', 'en'));
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.view === 'dashboard', null, { timeout: 20000 });
  shop = (await call('createShop', { name: 'Central' })).id;
  today = await page.evaluate(() => {
    const d = new Date();
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  });
});

after(async () => {
  await chrome?.close();
  await app?.stop();
});

const call = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);
const toast = (text) => page.locator('#toast', { hasText: text });
const panel = () => page.locator('#panel-notify');

async function openNotifyTab() {
  await page.click('#nav [data-view="settings"]');
  await page.click('#settings-seg [data-tab="notify"]');
  await panel().locator('#notify-form').waitFor();
}

test('a reminder reaches the window in the interface language and the log shows it', async () => {
  await page.click('#nav [data-view="tasks"]');
  await page.locator('#view .tasks-view').waitFor();
  await page.click('#view [data-act="add"]');
  await page.locator('.modal [name="title"]').waitFor();
  await page.fill('.modal [name="title"]', 'Measure the kitchen');
  await page.fill('.modal #f-due_date', today);
  await page.selectOption('.modal [name="shop_id"]', String(shop));
  await page.click('.modal button[type="submit"]');
  await page.locator('.modal').waitFor({ state: 'detached' });

  await openNotifyTab();
  // No settings saved yet: on, the window only, 24 hours, 15 minutes.
  assert.equal(await panel().locator('[name="enabled"]').isChecked(), true);
  assert.deepEqual(await panel().locator('input[name="channel"]:checked').evaluateAll((els) => els.map((e) => e.value)), ['os']);
  assert.equal(await panel().locator('[name="hours"]').inputValue(), '24');
  await panel().locator('.notify-log', { hasText: 'No notifications have been sent yet.' }).waitFor();

  await panel().locator('[data-act="run"]').click();
  await panel().locator('#notify-result', { hasText: 'Reminders sent: 1.' }).waitFor();
  await toast('Task coming due: Measure the kitchen').waitFor({ state: 'visible' });
  const shown = await page.locator('#toast').textContent();
  assert.match(shown, /Due: \d\d\/\d\d\/\d{4} 23:59/);
  assert.doesNotMatch(shown, /[А-Яа-яЁё]/, shown);
  const row = panel().locator('.notify-log tbody tr').first();
  await row.locator('.badge.green', { hasText: 'Sent' }).waitFor();
  assert.match(await row.textContent(), /Task due/);

  // A channel test over the window and a save that keeps the form.
  // Hours beyond the window are refused in the field; the most it takes is saved.
  await panel().locator('[name="hours"]').fill('5000');
  await panel().locator('#notify-save').click();
  await panel().locator('.field-problem', { hasText: 'Allowed from 1 to 720' }).waitFor();
  assert.equal((await call('getNotifySettings')).remindHoursBefore, 24);
  await panel().locator('[name="hours"]').fill('720');
  await panel().locator('#notify-save').click();
  await panel().locator('#notify-result', { hasText: 'Settings saved.' }).waitFor();
  assert.equal(await panel().locator('.field-problem').count(), 0);
  await panel().locator('[data-act="test-channel"]').click();
  // The channel is named as the form names it, in the log too.
  await panel().locator('#notify-result', { hasText: 'Channel “Desktop” tested' }).waitFor();
  const tested = panel().locator('.notify-log tbody tr').first();
  await tested.locator('td', { hasText: 'Channel test' }).waitFor();
  assert.equal((await tested.locator('td').nth(1).textContent()).trim(), 'Desktop');
  assert.equal((await call('getNotifySettings')).remindHoursBefore, 720);
});

test('a new order is announced in the interface language, not in the Russian the mail carries', async () => {
  const client = await call('createClient', { full_name: 'Anna', phone: '+79990000001', shop_id: shop });
  await call('createOrder', { client_id: client.id, shop_id: shop, total_amount: 1500 });
  await toast('New order').waitFor({ state: 'visible', timeout: 10000 });
  const shown = await page.locator('#toast').textContent();
  assert.match(shown, /Client: Anna/);
  assert.doesNotMatch(shown, /[А-Яа-яЁё]/, shown);
  // An order placed with its lines is announced with their total, not with the 0 it was made with.
  await call('createOrder', { client_id: client.id, shop_id: shop }, [{ custom_name: 'Stool', quantity: 2, price: 400 }]);
  await page.locator('#toast', { hasText: /Amount: [^\n]*800/ }).waitFor({ state: 'visible', timeout: 10000 });
  assert.deepEqual(problems, []);
});
