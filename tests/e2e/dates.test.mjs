// Dates under two far-apart time zones, the program (TZ) and chromium (its timezoneId) in the
// same one: a task's due date reads as its calendar day in the tasks list and the calendar, and
// the reports count an order on the local day it was taken, "today" included. Two orders are
// stamped just after the local midnight and just before it, so either zone, at any hour, tells
// local days from UTC ones.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startApp, launchBrowser, openPage, appDir, artifacts } from './harness.mjs';

const ZONES = ['America/New_York', 'Asia/Kamchatka'];
const NB = '\u00a0';
const money = (text) => `${text.replace(/ /g, NB)}${NB}₽`;

let chrome;
const apps = [];

after(async () => {
  await chrome?.close();
  for (const app of apps) await app.stop();
});

for (const zone of ZONES) {
  test(`in ${zone}: a due date is its calendar day, and the reports' today is the local one`, async () => {
    const app = await startApp({ env: { TZ: zone } });
    apps.push(app);
    chrome ??= await launchBrowser();
    const { page, problems } = await openPage(chrome.browser, app.url, { locale: 'ru-RU', timezoneId: zone });
    const call = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);
    await page.evaluate(async () => {
      const api = await import('/js/api.js');
      await api.registerOwner({ username: 'owner', password: 'secret123', full_name: 'Владелец' });
    });
    await page.reload();
    await page.waitForFunction(() => document.body.dataset.view === 'dashboard', null, { timeout: 20000 });

    // The local calendar of this zone, as the page sees it.
    const local = await page.evaluate(() => {
      const day = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
      const stamp = (d) => d.toISOString().replace('Z', '+00:00');
      const now = new Date();
      const y = now.getFullYear();
      const m = now.getMonth();
      const d = now.getDate();
      return {
        today: day(now),
        yesterday: day(new Date(y, m, d - 1)),
        due: day(new Date(y, m, 16)),
        afterMidnight: stamp(new Date(y, m, d, 0, 17)),
        beforeMidnight: stamp(new Date(y, m, d - 1, 23, 40)),
      };
    });
    const shop = await call('createShop', { name: 'Центр', prefix: 'Ц' });

    // The task due on the 16th is the 16th in the list and on the calendar.
    await call('createTask', {
      title: 'Замер', description: '', due_date: local.due, completed_at: null, priority: 'medium', status: 'open',
      client_id: null, created_by_id: null, lead_id: null, order_id: null, shop_id: shop.id, assigned_to_id: null,
    });
    await page.click('#nav [data-view="tasks"]');
    const row = page.locator('#view .tasks-view tbody tr', { hasText: 'Замер' });
    await row.waitFor();
    const [y, m, d] = local.due.split('-');
    assert.equal((await row.locator('td').nth(1).textContent()).trim(), `${d}.${m}.${y}`);
    await page.click('#nav [data-view="calendar"]');
    await page.locator(`#view .cal-cell[data-day="${local.due}"] .cal-chip`, { hasText: 'Замер' }).waitFor();

    // Two completed orders, one just after this zone's midnight and one just before it.
    const client = await call('createClient', {
      full_name: 'Иванова Анна', phone: '+7 900 000-00-01', email: null, delivery_address: '', source: 'direct', note: '',
      company_id: null, shop_id: shop.id,
    });
    const stamped = [];
    for (const [price, at] of [[700, local.afterMidnight], [300, local.beforeMidnight]]) {
      const order = await call('createOrder', { client_id: client.id, shop_id: shop.id, status: 'new' });
      await call('setOrderItems', order.id, [{ custom_name: 'Полка', quantity: 1, price }]);
      await call('updateOrderStatus', order.id, 'completed', 'выдан');
      stamped.push(`UPDATE orders SET created_at = '${at}' WHERE id = ${order.id};`);
    }
    execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(appDir(app.home), 'tarvik.db'), stamped.join(' ')]);

    // The back end's own default period ends on the local today, and groups by local days.
    const trend = await call('revenueTrendReport', null, null, null);
    assert.deepEqual(trend.map((r) => [r.date, r.amount, r.count]), [[local.yesterday, 300, 1], [local.today, 700, 1]]);

    // The reports view, for today alone.
    await page.click('#nav [data-view="reports"]');
    await page.waitForSelector('#view .reports-view #reportOutput .report-kpi');
    const before = await page.$('#reportOutput > *');
    await page.fill('#reportFrom', local.today.split('-').reverse().join('.'));
    await page.press('#reportFrom', 'Tab');
    await page.waitForFunction((el) => !el.isConnected, before);
    await page.waitForSelector('#reportOutput .report-kpi');
    assert.equal(await page.$eval('#reportTo', (el) => el.closest('[data-date-box]').querySelector('[data-date-value]').value), local.today);
    const revenue = await page.$$eval('#view .report-kpi', (cards) => cards[0].querySelector('.stat-value').textContent.trim());
    assert.equal(revenue, money('700,00'));
    await page.screenshot({ path: `${artifacts}/dates-reports-${zone.replace('/', '-')}.png`, animations: 'disabled' });
    assert.deepEqual(problems, []);
    await page.context().close();
  });
}
