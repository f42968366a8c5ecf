// The interface at 1280×800, checked by the boxes of its elements rather than by eye: the
// clients, orders and leads lists and the dashboard in Russian and in Arabic (mirrored), with
// no horizontal overflow, row buttons whole inside their table, and the pulse card's texts
// inside it and clear of each other and of the goal rings; dialogs with their buttons in sight;
// the calendar bringing a chosen day's panel into view; counts in their plural forms; a sales
// manager without the entries they have no right to, and a refusal that names the right.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startSignedIn, startApp, openPage, artifacts, signInAs } from './harness.mjs';

let app;
let chrome;
let page;
let problems;
const ids = {};

const call = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);

before(async () => {
  ({ app, chrome, page, problems } = await startSignedIn({ locale: 'ru-RU' }));

  // Rows as long as real ones get: long names, addresses, e-mails and sources.
  const shop = await call('createShop', { name: 'ТЦ «Галерея» на Невском проспекте', prefix: 'ЦЕНТР' });
  const people = [
    ['Константинопольская Александра Викторовна', '+7 912 345-67-89', 'aleksandra.konstantinopolskaya@example-company.ru'],
    ['Ли Бо', '+7 900 000-00-02', null],
    ['Петров-Водкин Кузьма Сергеевич', '+7 921 111-22-33', 'petrov@example.ru'],
  ];
  for (const [fullName, phone, email] of people) {
    const client = await call('createClient', {
      full_name: fullName, phone, email, delivery_address: 'г. Санкт-Петербург, Большой Сампсониевский проспект, д. 108',
      source: 'рекомендация постоянного покупателя', note: '', company_id: null, shop_id: shop.id,
    });
    ids.client ??= client.id;
  }
  for (let i = 0; i < 21; i += 1) {
    const order = await call('createOrder', {
      client_id: ids.client, shop_id: shop.id, status: i % 3 === 0 ? 'completed' : 'new', prepayment: 12345.67, discount_amount: 1234.5,
    });
    await call('setOrderItems', order.id, [{ custom_name: 'Диван угловой раскладной', quantity: 2, price: 123456.78 }]);
  }
  for (const fullName of ['Константинопольская Александра Викторовна', 'Ли Бо']) {
    await call('createLead', {
      full_name: fullName, phone: '+7 912 345-67-89', email: 'lead.with.a.long.address@example-company.ru', source: 'website',
      status: 'new', shop_id: shop.id, comment: 'Перезвонить после обеда, интересует угловой диван с доставкой и подъёмом',
    });
  }
  ids.shop = shop.id;
});

after(async () => {
  await chrome?.close();
  await app?.stop();
});

const VIEWS = [
  ['clients', '#view .clients-view tbody tr'],
  ['orders', '#view .orders-view tbody tr'],
  ['leads', '#view .leads-view tbody tr'],
  ['dashboard', '#view .dashboard .pulse-svg'],
];

async function open(view, ready) {
  const old = await page.$('#view > *');
  await page.click(`#nav [data-view="${view}"]`);
  await page.waitForFunction(([el, v, sel]) => document.body.dataset.view === v && (!el || !el.isConnected)
    && document.querySelector(sel), [old, view, ready]);
}

// Everything in the view that is cut or spills, as readable lines; none is the answer wanted.
const layoutFaults = () => page.evaluate(() => {
  const faults = [];
  const box = (el) => el.getBoundingClientRect();
  const name = (el) => `${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? `.${el.className.trim().split(/\s+/).join('.')}` : ''} «${(el.textContent ?? '').trim().slice(0, 30)}»`;
  const inside = (inner, outer, slack = 0.5) => inner.left >= outer.left - slack && inner.right <= outer.right + slack
    && inner.top >= outer.top - slack && inner.bottom <= outer.bottom + slack;
  const meets = (a, b, slack = 1) => a.left < b.right - slack && b.left < a.right - slack && a.top < b.bottom - slack && b.top < a.bottom - slack;
  const root = document.documentElement;
  if (root.scrollWidth > innerWidth) faults.push(`the page scrolls sideways: ${root.scrollWidth} > ${innerWidth}`);
  const view = document.getElementById('view');
  if (view.scrollWidth > view.clientWidth + 1) faults.push(`the view scrolls sideways: ${view.scrollWidth} > ${view.clientWidth}`);
  for (const wrap of view.querySelectorAll('.table-wrap')) {
    if (wrap.scrollWidth > wrap.clientWidth + 1) faults.push(`a table is wider than its frame: ${wrap.scrollWidth} > ${wrap.clientWidth}`);
    const frame = box(wrap);
    for (const button of wrap.querySelectorAll('tbody button')) {
      if (!inside(box(button), frame)) faults.push(`${name(button)} sticks out of its table`);
      if (button.scrollWidth > button.clientWidth + 1) faults.push(`${name(button)} cuts its text`);
    }
  }
  for (const button of view.querySelectorAll('button')) {
    const b = box(button);
    if (b.width === 0) continue;
    if (b.left < -0.5 || b.right > innerWidth + 0.5) faults.push(`${name(button)} is outside the window`);
  }
  // The pulse card: texts inside the drawing, clear of each other and of the goal rings.
  const svg = view.querySelector('.pulse-svg');
  if (svg) {
    const frame = box(svg);
    const ring = box(svg.querySelector('.pulse-track'));
    const texts = [...svg.querySelectorAll('text')].filter((t) => t.textContent.trim() !== '');
    for (const t of texts) {
      const b = box(t);
      if (!inside(b, frame)) faults.push(`${name(t)} is cut by the card`);
      if (!t.classList.contains('pulse-ring-value') && !t.classList.contains('pulse-ring-sub') && meets(b, ring)) {
        faults.push(`${name(t)} lies on the goal rings`);
      }
    }
    texts.forEach((a, i) => texts.slice(i + 1).forEach((b) => {
      if (meets(box(a), box(b))) faults.push(`${name(a)} overlaps ${name(b)}`);
    }));
  }
  for (const el of view.querySelectorAll('.pulse-head, .stat, .card-title')) {
    if (el.scrollWidth > el.clientWidth + 1) faults.push(`${name(el)} cuts its content`);
  }
  return faults;
});

const ringSide = () => page.evaluate(() => {
  const svg = document.querySelector('#view .pulse-svg').getBoundingClientRect();
  const ring = document.querySelector('#view .pulse-track').getBoundingClientRect();
  return ring.left + ring.width / 2 < svg.left + svg.width / 2 ? 'left' : 'right';
});

const setLocale = (code) => page.evaluate(async (c) => (await import('/js/i18n.js')).setLocale(c), code);

test('the lists and the dashboard fit 1280×800 in Russian and in Arabic, mirrored in Arabic', async () => {
  const faults = {};
  for (const locale of ['ru', 'ar']) {
    await setLocale(locale);
    for (const [view, ready] of VIEWS) {
      await open(view, ready);
      await page.screenshot({ path: `${artifacts}/layout-${view}-${locale}.png`, animations: 'disabled' });
      const found = await layoutFaults();
      if (found.length) faults[`${view} in ${locale}`] = found;
    }
    assert.equal(await ringSide(), locale === 'ar' ? 'left' : 'right', locale);
    // 21 orders: the count takes its language's form.
    // (a number keeps its left-to-right isolate marks in Arabic; they are invisible)
    const caption = await page.$$eval('#view .pulse-caption', (els) => els.map((el) => el.textContent.replace(/[\u2066-\u2069]/g, '')));
    assert.ok(caption.includes(locale === 'ar' ? 'الطلبات: 21' : '21 заказ'), caption.join(' | '));
  }
  assert.deepEqual(faults, {});
  await setLocale('ru');
  assert.deepEqual(problems, []);
});

test('dialogs keep their buttons in sight at 800 px: the trade-point form and the first run', async () => {
  const inSight = (selector) => page.$$eval(selector, (els) => els.map((el) => {
    const b = el.getBoundingClientRect();
    const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
    return [el.textContent.trim(), b.top >= 0 && b.bottom <= innerHeight && (hit === el || el.contains(hit))];
  }));
  await open('shops', '#view .shops-view');
  await page.click('#add-shop');
  await page.locator('.modal .modal-title', { hasText: 'Новая торговая точка' }).waitFor();
  await page.screenshot({ path: `${artifacts}/layout-shop-form.png`, animations: 'disabled' });
  assert.deepEqual(await inSight('.modal .form-actions button'), [['Отмена', true], ['Создать', true]]);
  await page.click('.modal [data-act="close"]');

  // The first run of a fresh installation: its gate in a page of its own.
  const fresh = await startApp();
  try {
    const first = await openPage(chrome.browser, fresh.url, { locale: 'ru-RU' });
    await first.page.locator('.auth-gate .onb-title', { hasText: 'Создание учётной записи владельца' }).waitFor();
    await first.page.screenshot({ path: `${artifacts}/layout-first-run.png`, animations: 'disabled' });
    const shown = await first.page.$$eval('.auth-gate button', (els) => els.map((el) => {
      const b = el.getBoundingClientRect();
      const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
      return [el.textContent.trim(), b.top >= 0 && b.bottom <= innerHeight && (hit === el || el.contains(hit))];
    }));
    assert.deepEqual(shown, [['Присоединиться по приглашению', true], ['Создать аккаунт', true]]);
    await first.page.context().close();
  } finally {
    await fresh.stop();
  }
});

test('a day chosen in the calendar brings its panel into view', async () => {
  await call('createTask', {
    title: 'Замер кухни', description: '', due_date: await page.evaluate(() => {
      const now = new Date();
      return `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}-20`;
    }), completed_at: null, priority: 'medium', status: 'open',
    client_id: null, created_by_id: null, lead_id: null, order_id: null, shop_id: ids.shop, assigned_to_id: null,
  });
  await page.evaluate(async () => (await import('/js/views/calendar.js')).resetCalendarState());
  await open('calendar', '#view .calendar-view .cal-cell');
  const panelTop = () => page.$eval('#view [data-ref="panel"]', (el) => el.getBoundingClientRect().top);
  assert.ok(await panelTop() > 800, 'the panel starts below the window');
  await page.locator('#view .cal-cell.is-today').click();
  await page.waitForFunction(() => {
    const b = document.querySelector('#view [data-ref="dayTitle"]')?.getBoundingClientRect();
    return b && b.top >= 0 && b.bottom <= innerHeight;
  });
  await page.screenshot({ path: `${artifacts}/layout-calendar-day.png`, animations: 'disabled' });
});

test('a sales manager sees no entry they have no right to, and a refusal names the right in words', async () => {
  const roles = await call('listRoles');
  const role = roles.find((r) => r.name === 'Менеджер по продажам');
  const user = await call('createUser', {
    username: 'manager', full_name: 'Мария Менеджер', email: '', password: 'manager1', is_active: true, is_superuser: false,
  });
  await call('assignRole', user.id, role.id, null);
  const entries = () => page.$$eval('#nav .nav-item', (els) => els.filter((el) => !el.hidden).map((el) => el.dataset.view));

  const all = await entries();
  for (const view of ['users', 'audit', 'customfields']) assert.ok(all.includes(view), `the owner sees ${view}`);
  await signInAs(page, 'manager', 'manager1');
  await page.locator('#view .dashboard').waitFor({ timeout: 20000 });
  const shown = await entries();
  for (const view of ['users', 'audit', 'customfields', 'email']) assert.ok(!shown.includes(view), `${view} is hidden`);
  for (const view of ['dashboard', 'orders', 'leads', 'clients', 'tasks', 'calendar', 'reports', 'settings']) {
    assert.ok(shown.includes(view), `${view} is shown`);
  }
  assert.equal(await page.locator('#nav .nav-label[data-group="system"]').isVisible(), true);

  // Reached some other way, a view that is refused says which right is missing, in words, and
  // offers no retry that would be refused again.
  await page.evaluate(async () => (await import('/js/router.js')).navigate('users'));
  const state = page.locator('#view .empty-state');
  await state.waitFor();
  assert.match(await state.textContent(), /Доступ запрещён: нужно право «Управление (пользователями|ролями)»/);
  assert.equal(await state.locator('button', { hasText: 'Повторить' }).count(), 0);
  await setLocale('en');
  await page.evaluate(async () => (await import('/js/router.js')).navigate('audit'));
  await page.locator('#view .empty-state', { hasText: 'Access denied: this needs the right “View the audit log”' }).waitFor();
  await setLocale('ru');
});
