// Reports against serve mode on a fresh data folder: completed orders of two trade points made
// through the page's commands; the dashboard shows their counts and revenue; the reports view
// opens on the revenue of the last thirty days, narrows to a trade point, lists the top
// products, draws the trend, keeps its choice across a visit elsewhere, and shows a rejected
// report with a retry.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startSignedIn, artifacts } from './harness.mjs';

let app;
let chrome;
let page;
let problems;
const ids = {};
const sent = [];

const NB = '\u00a0';
// Money as the interface writes it: no-break spaces between the thousands and before the sign.
const money = (text) => `${text.replace(/ /g, NB)}${NB}₽`;

const call = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);
const texts = (selector) => page.$$eval(selector, (els) => els.map((el) => el.textContent.replace(/[ \t\r\n]+/g, ' ').trim()));
const rowTexts = (selector) => page.$$eval(selector, (rows) => rows.map((tr) => [...tr.cells]
  .map((td) => td.textContent.replace(/[ \t\r\n]+/g, ' ').trim())));
const kpis = () => page.$$eval('#view .report-kpi', (cards) => cards.map((c) => [...c.children]
  .map((el) => el.textContent.trim())));

async function completedOrder(shopId, items) {
  const order = await call('createOrder', { client_id: ids.client, shop_id: shopId, status: 'new' });
  await call('setOrderItems', order.id, items);
  await call('updateOrderStatus', order.id, 'completed', 'выдан');
  return order;
}

before(async () => {
  ({ app, chrome, page, problems } = await startSignedIn({ locale: 'ru-RU' }));
  page.on('request', (request) => {
    if (request.url().endsWith('/ipc')) sent.push(request.postDataJSON());
  });

  ids.centre = (await call('createShop', { name: 'Центр', prefix: 'Ц' })).id;
  ids.north = (await call('createShop', { name: 'Север & <Ко>', prefix: 'С' })).id;
  ids.client = (await call('createClient', {
    full_name: 'Иванова Анна', phone: '+7 900 000-00-01', email: null, delivery_address: '', source: 'direct', note: '',
    company_id: null, shop_id: ids.centre,
  })).id;
  await call('createClient', {
    full_name: 'Петров Пётр', phone: '+7 900 000-00-02', email: null, delivery_address: '', source: 'direct', note: '',
    company_id: null, shop_id: ids.north,
  });
  const sofa = (await call('createProduct', { article: 'D-1', name: 'Диван', base_price: 1000, unit: 'шт' })).id;
  const chair = (await call('createProduct', { article: 'S-2', name: 'Стул', base_price: 250, unit: 'шт' })).id;

  // Centre 2 750 (one order with a free-text line), North 500; an order still new counts only in the totals.
  await completedOrder(ids.centre, [{ product_id: sofa, quantity: 2, price: 1000 }]);
  await completedOrder(ids.centre, [{ product_id: chair, quantity: 1, price: 250 }, { custom_name: 'Полка', quantity: 1, price: 500 }]);
  await completedOrder(ids.north, [{ product_id: chair, quantity: 2, price: 250 }]);
  const open = await call('createOrder', { client_id: ids.client, shop_id: ids.north, status: 'new' });
  await call('setOrderItems', open.id, [{ product_id: sofa, quantity: 1, price: 1000 }]);
});

after(async () => {
  await chrome?.close();
  await app?.stop();
});

// Opens a view afresh, also when it is the one shown, and waits for its drawing.
async function open(view, ready) {
  const old = await page.$('#view > *');
  await page.click(`#nav [data-view="${view}"]`);
  await page.waitForFunction(([el, v, sel]) => document.body.dataset.view === v && (!el || !el.isConnected)
    && document.querySelector(sel), [old, view, ready]);
}

// The report output once its skeleton has gone.
const settled = (selector) => page.waitForFunction((sel) => !document.querySelector('#reportOutput .skeleton-host')
  && document.querySelector(`#reportOutput ${sel}`), selector);

async function choose(selector, value, ready) {
  const old = await page.$('#reportOutput > *');
  if (selector.startsWith('#reportType') || selector.startsWith('#reportShop')) await page.selectOption(selector, value);
  else {
    // A day box takes the day as the interface writes it and tells of it once left.
    await page.fill(selector, value === '' ? '' : value.split('-').reverse().join('.'));
    await page.press(selector, 'Tab');
  }
  await page.waitForFunction((el) => !el || !el.isConnected, old);
  await settled(ready);
}

// The day a day box holds, as the back end gets it.
const dayOf = (selector) => page.$eval(selector, (el) => el.closest('[data-date-box]').querySelector('[data-date-value]').value);

const lastReportCall = () => [...sent].reverse().find((m) => /_report$/.test(m?.cmd) && m.cmd !== 'dashboard_summary_report');

test('the dashboard shows the counts, the revenue, the breakdowns and the trend of the orders', async () => {
  await open('dashboard', '#view .dashboard .stat-value');
  assert.deepEqual(await texts('#view .dashboard .stat .stat-value'), ['4', '0', '2', money('3 250,00')]);
  const breakdown = await page.$$eval('#view .dash-cols .card:first-child .brow', (rows) => Object.fromEntries(
    rows.map((r) => [r.querySelector('.blabel').textContent, r.querySelector('.bcount').textContent])));
  assert.equal(breakdown['Выполнен'], '3');
  assert.equal(breakdown['Новый'], '1');
  assert.deepEqual(await texts('#view .dash-cols .btotal'), ['Итого: 4', 'Итого: 0']);
  assert.equal(await page.locator('#view .pulse-lg', { hasText: 'Выручка, ₽ · 1 день' }).count(), 1);
  assert.match(await page.textContent('#view .pulse-peak'), new RegExp(`· ${money('3 250,00')}$`));
  assert.equal(await page.locator('#view .pulse-seg').count(), 2);
  // The sync card shows this device's state.
  assert.equal(await page.locator('#view .sync-card dl').count(), 1);
  await page.setViewportSize({ width: 1280, height: 1300 });
  await page.screenshot({ path: `${artifacts}/reports-dashboard.png`, animations: 'disabled' });
  await page.setViewportSize({ width: 1280, height: 800 });
  assert.deepEqual(problems, []);
});

test('the reports view: the revenue of the last thirty days, one trade point, the top products, the trend', async () => {
  await open('reports', '#view .reports-view #reportOutput > *');
  await settled('.report-table');
  assert.equal(await page.textContent('#view-title'), 'Отчёты');
  assert.deepEqual(await texts('#reportType option'), ['Выручка по точкам', 'Топ товаров', 'Динамика выручки']);
  const shops = await call('listShops');
  assert.deepEqual(await texts('#reportShop option'), ['Все точки', ...shops.map((s) => s.name)]);
  assert.deepEqual(await page.$$eval('#reportShop option', (els) => els.map((el) => el.value)), ['', ...shops.map((s) => String(s.id))]);
  assert.deepEqual(
    await page.$$eval('.report-toolbar :is(select[title], input[aria-label])', (els) => els.map((el) => el.title || el.getAttribute('aria-label'))),
    ['Тип отчёта', 'Точка продаж', 'Начало периода', 'Конец периода'],
  );
  const period = await page.evaluate(() => {
    const day = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
    const now = new Date();
    return { from: day(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 29)), to: day(now) };
  });
  assert.deepEqual([await dayOf('#reportFrom'), await dayOf('#reportTo')], [period.from, period.to]);
  // The box shows the day as Russian writes it.
  assert.equal(await page.inputValue('#reportTo'), period.to.split('-').reverse().join('.'));
  assert.deepEqual(lastReportCall(), { cmd: 'revenue_report', args: { shopId: null, dateFrom: period.from, dateTo: period.to } });

  assert.deepEqual(await kpis(), [
    ['Выручка за период', money('3 250,00'), 'по выполненным и оплаченным заказам'],
    ['Точек с продажами', '2'],
    ['Лидер периода', money('2 750,00'), 'Центр'],
  ]);
  assert.deepEqual(await rowTexts('#view .report-table tbody tr'),
    [['Центр', money('2 750,00'), '84,6%'], ['Север & <Ко>', money('500,00'), '15,4%']]);
  assert.deepEqual(await rowTexts('#view .report-table tfoot tr'), [['Итого', money('3 250,00'), '']]);
  assert.deepEqual(await page.$$eval('#view .share-bar', (bars) => bars.map((b) => b.style.width)), ['100%', '18%']);
  assert.deepEqual(await page.$$eval('#view td.col-share[title]', (cells) => cells.map((c) => c.title)),
    ['84,6% от выручки', '15,4% от выручки']);
  assert.match(await page.innerHTML('#view .report-table tbody'), /Север &amp; &lt;Ко&gt;/);
  await page.screenshot({ path: `${artifacts}/reports-revenue.png`, animations: 'disabled' });

  await choose('#reportShop', String(ids.north), '.report-table');
  assert.equal(lastReportCall().args.shopId, ids.north);
  assert.deepEqual(await rowTexts('#view .report-table tbody tr'), [['Север & <Ко>', money('500,00'), '100%']]);
  await choose('#reportShop', '', '.report-table');
  assert.equal(lastReportCall().args.shopId, null);

  await choose('#reportType', 'top', '.report-table');
  assert.deepEqual(lastReportCall().cmd, 'top_products_report');
  assert.equal(lastReportCall().args.limit, 10);
  // The amounts are the back end's; the view shows them as they come.
  const top = await call('topProductsReport', null, await dayOf('#reportFrom'), await dayOf('#reportTo'), 10);
  assert.deepEqual(top.map((r) => [r.product_name, r.article, r.quantity]), [['Стул', 'S-2', 3], ['Диван', 'D-1', 2], ['', '', 1]]);
  const asMoney = (n) => page.evaluate(async (v) => (await import('/js/kit.js')).formatMoney(v), n);
  const topSum = await asMoney(top.reduce((acc, r) => acc + r.total_amount, 0));
  assert.deepEqual(await kpis(), [['Позиций продано', '3'], ['Единиц товара', '6'], ['Сумма продаж', topSum]]);
  const expectedRows = [];
  for (const [i, r] of top.entries()) {
    expectedRows.push([String(i + 1), r.product_name, r.article, String(r.quantity), await asMoney(r.total_amount)]);
  }
  assert.deepEqual(await rowTexts('#view .report-table tbody tr'), expectedRows);
  assert.deepEqual(await rowTexts('#view .report-table tfoot tr'), [['Итого', '6', topSum]]);

  await choose('#reportType', 'trend', '.trend-chart');
  const trend = await call('revenueTrendReport', null, await dayOf('#reportFrom'), await dayOf('#reportTo'));
  assert.equal(trend.length, 1);
  const columns = await page.$$eval('#view .trend-col', (cols) => cols.map((c) => [
    c.title, c.querySelector('.trend-bar').getBoundingClientRect().height, c.querySelector('.trend-label').textContent]));
  const [y, m, d] = trend[0].date.split('-');
  assert.deepEqual(columns, [[`${d}.${m}.${y} — ${money('3 250,00')}`, 150, `${d}.${m}`]]);
  assert.deepEqual(await kpis(), [['Выручка за период', money('3 250,00')], ['Заказов выполнено', '3'], ['Дней с продажами', '1']]);
  assert.deepEqual(await rowTexts('#view .report-table tbody tr'), [[`${d}.${m}.${y}`, '3', money('3 250,00')]]);
  assert.deepEqual(await rowTexts('#view .report-table tfoot tr'), [['Итого', '3', money('3 250,00')]]);
  await page.screenshot({ path: `${artifacts}/reports-trend.png`, animations: 'disabled' });

  // An empty period shows the block of its type, whose button goes to the start date.
  await choose('#reportFrom', '2001-01-01', '.trend-chart');
  await choose('#reportTo', '2001-01-31', '.empty-state');
  assert.equal(await page.textContent('#reportOutput .empty-state__title'), 'Недостаточно данных для динамики');
  await page.click('#reportOutput [data-empty-period]');
  await page.waitForFunction(() => document.activeElement?.id === 'reportFrom');
  assert.deepEqual(problems, []);
});

test('the choice outlives a visit elsewhere; an emptied date goes as null and comes back as the default', async () => {
  await open('dashboard', '#view .dashboard .stat-value');
  await open('reports', '#view .reports-view #reportOutput > *');
  await settled('.empty-state');
  assert.deepEqual(
    [await page.inputValue('#reportType'), await page.inputValue('#reportShop'), await dayOf('#reportFrom'), await dayOf('#reportTo')],
    ['trend', '', '2001-01-01', '2001-01-31'],
  );
  assert.deepEqual(lastReportCall(), { cmd: 'revenue_trend_report', args: { shopId: null, dateFrom: '2001-01-01', dateTo: '2001-01-31' } });

  await choose('#reportTo', '', '.trend-chart');
  assert.deepEqual(lastReportCall().args, { shopId: null, dateFrom: '2001-01-01', dateTo: null });
  await open('reports', '#view .reports-view #reportOutput > *');
  await settled('.trend-chart');
  assert.equal(await dayOf('#reportFrom'), '2001-01-01');
  assert.equal(await dayOf('#reportTo'), await page.evaluate(() => {
    const now = new Date();
    return `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}-${String(now.getDate()).padStart(2, '0')}`;
  }));
  assert.deepEqual(problems, []);
});

test('a rejected report shows its error with a retry that runs it again', async () => {
  let failures = 1;
  await page.route('**/ipc', async (route) => {
    const body = route.request().postDataJSON();
    if (body?.cmd === 'revenue_report' && failures > 0) {
      failures -= 1;
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: false, error: { message: 'база занята' } }) });
    } else await route.continue();
  });
  try {
    const period = { dateFrom: await dayOf('#reportFrom'), dateTo: await dayOf('#reportTo') };
    await choose('#reportType', 'revenue', '.empty-state--danger');
    const block = page.locator('#reportOutput .empty-state--danger');
    assert.equal(await block.getAttribute('role'), 'alert');
    assert.equal(await block.locator('.empty-state__title').textContent(), 'Не удалось построить отчёт');
    assert.equal(await block.locator('.empty-state__desc').textContent(),
      'база занята Попробуйте изменить период или повторить запрос.');
    const before = sent.length;
    await block.locator('button', { hasText: 'Повторить' }).click();
    await settled('.report-table');
    const again = sent.slice(before).filter((m) => m?.cmd === 'revenue_report');
    assert.equal(again.length, 1);
    assert.deepEqual(again[0].args, { shopId: null, ...period });
    assert.deepEqual(await rowTexts('#view .report-table tfoot tr'), [['Итого', money('3 250,00'), '']]);
  } finally {
    await page.unroute('**/ipc');
  }
  assert.deepEqual(problems, []);
});
