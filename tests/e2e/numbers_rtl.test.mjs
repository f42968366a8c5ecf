// Numbers and days typed into real forms as each language writes them, and what the database
// then holds; and the right-to-left page measured in chromium at two window sizes: phones read
// left to right, dropdowns stay within the window, the items table and the status history
// mirror with their headers, a calendar chip keeps the start of a Latin title.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { artifacts, startSignedIn } from './harness.mjs';

let app;
let chrome;
let page;
let problems;
const ids = {};

const call = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);

async function switchLanguage(code) {
  if (await page.evaluate(() => document.documentElement.lang) === code) return;
  await page.click('#lang-btn');
  await page.click(`#lang-menu .lang-menu-item[data-lang="${code}"]`);
  await page.waitForFunction((c) => document.documentElement.lang === c, code);
}

async function open(view, ready) {
  await page.click(`#nav .nav-item[data-view="${view}"]`);
  await page.waitForFunction((k) => document.body.dataset.view === k, view);
  await page.locator(ready).first().waitFor();
}

async function closeDialog() {
  await page.keyboard.press('Escape');
  await page.locator('.modal').waitFor({ state: 'detached' }).catch(() => {});
}

before(async () => {
  ({ app, chrome, page, problems } = await startSignedIn({ locale: 'en-US', ownerName: 'Owner Admin' }));
  const shop = await call('createShop', { name: 'North Point', prefix: 'NP', address: 'Main Street 1' });
  const client = await call('createClient', {
    full_name: 'John Smith', phone: '+49 170 1234567', email: null, delivery_address: 'Elm Street 2',
    source: 'website', note: '', company_id: null, shop_id: shop.id,
  });
  const product = await call('createProduct', { article: 'T-1', name: 'Oak table', base_price: 1200, unit: 'pcs', category_id: null });
  const order = await call('createOrder', { client_id: client.id, shop_id: shop.id, status: 'new' });
  await call('setOrderItems', order.id, [{ product_id: product.id, custom_name: 'Oak table', quantity: 2, price: 89.9 }]);
  await call('updateOrderStatus', order.id, 'confirmed', 'called back');
  const today = await page.evaluate(() => {
    const d = new Date();
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  });
  await call('createTask', {
    title: 'Call back the supplier about the oak tables', description: '', due_date: today, completed_at: null,
    priority: 'high', status: 'open', client_id: client.id, created_by_id: null, lead_id: null, order_id: null,
    shop_id: shop.id, assigned_to_id: null,
  });
  Object.assign(ids, { shop: shop.id, client: client.id, product: product.id, order: order.id });
});

after(async () => {
  await chrome?.close();
  await app?.stop();
});

// What a user of each language types, and what is stored. The price's box then shows the
// stored price in the same form as the list's amount beside it.
const TYPED = [
  { lang: 'de', price: '89,90', stored: 89.9, box: '89,90', shown: '89,90\u00a0₽', lat: '52,52', lon: '13.405', coords: [52.52, 13.405], day: '24.12.2026' },
  { lang: 'de', price: '1.299,50', stored: 1299.5, box: '1.299,50', shown: '1.299,50\u00a0₽', lat: '-33,86', lon: '151,2', coords: [-33.86, 151.2], day: '1.2.2027' },
  { lang: 'en', price: '1,299.50', stored: 1299.5, box: '1,299.50', shown: '1,299.50\u00a0₽', lat: '51.5', lon: '-0,1278', coords: [51.5, -0.1278], day: '12/24/2026' },
  { lang: 'ru', price: '89.9', stored: 89.9, box: '89,90', shown: '89,90\u00a0₽', lat: '55,75', lon: '37,62', coords: [55.75, 37.62], day: '24.12.2026' },
  { lang: 'fr', price: '1 299,5', stored: 1299.5, box: '1\u00a0299,50', shown: '1\u00a0299,50\u00a0₽', lat: '48,85', lon: '2,35', coords: [48.85, 2.35], day: '24/12/2026' },
  { lang: 'ar', price: '٨٩٫٩٠', stored: 89.9, box: '89.90', shown: '\u206689.90\u00a0₽\u2069', lat: '24.71', lon: '46.67', coords: [24.71, 46.67], day: '24/12/2026' },
  { lang: 'zh', price: '89.90', stored: 89.9, box: '89.90', shown: '89.90\u00a0₽', lat: '39.9', lon: '116.4', coords: [39.9, 116.4], day: '2026-12-24' },
];

test('a price, a coordinate and a day typed in each language are stored as meant', async () => {
  let n = 0;
  for (const row of TYPED) {
    n += 1;
    const article = `P-${n}`;
    await switchLanguage(row.lang);

    await open('products', '#add-product');
    await page.click('#add-product');
    await page.fill('#product-form [name="name"]', `Chair ${n}`);
    await page.fill('#product-form [name="article"]', article);
    await page.fill('#product-form [name="base_price"]', row.price);
    await page.click('#product-form [type="submit"]');
    await page.locator('#product-form').waitFor({ state: 'detached' });
    const product = (await call('listProducts')).find((p) => p.article === article);
    assert.equal(product?.base_price, row.stored, `${row.lang} price ${row.price}`);
    const line = page.locator('#view tr', { hasText: article });
    assert.ok((await line.textContent()).includes(row.shown), `${row.lang} list shows ${row.shown}`);
    await line.locator('[data-act="edit"]').click();
    assert.equal(await page.inputValue('#product-form [name="base_price"]'), row.box, `${row.lang} box`);
    await closeDialog();

    await open('shops', '#add-shop');
    await page.click('#add-shop');
    await page.fill('#shop-form [name="name"]', `Point ${n}`);
    await page.fill('#shop-form [name="latitude"]', row.lat);
    await page.fill('#shop-form [name="longitude"]', row.lon);
    await page.click('#shop-form [type="submit"]');
    await page.locator('#shop-form').waitFor({ state: 'detached' });
    const shop = (await call('listShops')).find((s) => s.name === `Point ${n}`);
    assert.deepEqual([shop?.latitude, shop?.longitude], row.coords, `${row.lang} coordinates ${row.lat} ${row.lon}`);

    await open('tasks', '#view [data-act="add"]');
    await page.click('#view [data-act="add"]');
    await page.fill('.task-form [name="title"]', `Task ${n}`);
    await page.selectOption('.task-form [name="shop_id"]', String(ids.shop));
    await page.fill('.task-form #f-due_date', row.day);
    await page.click('.task-form [type="submit"]');
    await page.locator('.task-form').waitFor({ state: 'detached' });
    const task = (await call('listTasks')).find((x) => x.title === `Task ${n}`);
    assert.equal(String(task?.due_date).slice(0, 10), row.day === '1.2.2027' ? '2027-02-01' : '2026-12-24', `${row.lang} day ${row.day}`);
  }
  await switchLanguage('en');
});

// Values a field refuses, each with its message in the interface language; nothing is saved.
const REFUSED = [
  { lang: 'de', field: 'latitude', typed: '95', message: 'Erlaubt von -90 bis 90' },
  { lang: 'ar', field: 'longitude', typed: '-181', message: 'المسموح من -180 إلى 180' },
  { lang: 'en', field: 'latitude', typed: 'north', message: 'Enter a number, e.g. 1250.5' },
  { lang: 'tr', field: 'latitude', typed: '52,5,2', message: 'Bir sayı girin, örn. 1250,5' },
];

test('a coordinate out of range or unreadable is refused in the field, in the user\'s language', async () => {
  for (const { lang, field, typed, message } of REFUSED) {
    await switchLanguage(lang);
    await open('shops', '#add-shop');
    const before = (await call('listShops')).length;
    await page.click('#add-shop');
    await page.fill('#shop-form [name="name"]', `Refused ${lang}`);
    await page.fill(`#shop-form [name="${field}"]`, typed);
    await page.click('#shop-form [type="submit"]');
    await page.locator('#shop-form .field-problem', { hasText: message }).waitFor();
    assert.equal(await page.$eval(`#shop-form [name="${field}"]`, (el) => el.validationMessage), message);
    assert.equal((await call('listShops')).length, before, `${lang} nothing saved`);
    // Mended, the message goes and the form saves.
    await page.fill(`#shop-form [name="${field}"]`, '10');
    assert.equal(await page.locator('#shop-form .field-problem').count(), 0);
    await page.click('#shop-form [type="submit"]');
    await page.locator('#shop-form').waitFor({ state: 'detached' });
    assert.equal((await call('listShops')).length, before + 1);
  }
  await switchLanguage('en');
});

test('a day box shows the day in the language\'s form and sends it unchanged', async () => {
  const cases = [['de', '24.12.2026', 'TT.MM.JJJJ'], ['en', '12/24/2026', 'MM/DD/YYYY'], ['ar', '24/12/2026', 'يوم/شهر/سنة']];
  const task = (await call('listTasks')).find((x) => x.title === 'Task 1');
  for (const [lang, shown, pattern] of cases) {
    await switchLanguage(lang);
    await open('tasks', '#view tbody tr');
    await page.locator('#view tr', { hasText: 'Task 1' }).locator('[data-act="edit"]').click();
    assert.equal(await page.inputValue('.task-form #f-due_date'), shown, lang);
    assert.equal(await page.getAttribute('.task-form #f-due_date', 'placeholder'), pattern, lang);
    // The other order of day and month is refused where it names no day.
    await page.fill('.task-form #f-due_date', lang === 'en' ? '24/12/2026' : '12/24/2026');
    await page.click('.task-form [type="submit"]');
    await page.locator('.task-form .field-problem').waitFor();
    await closeDialog();
    assert.equal(String((await call('listTasks')).find((x) => x.id === task.id).due_date).slice(0, 10), '2026-12-24');
  }
  await switchLanguage('en');
});

// ---- right to left ---------------------------------------------------------------------

// The boxes of the characters of an element's text, left to right on screen.
const charBoxes = (selector) => page.$eval(selector, (el) => {
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  const out = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (let i = 0; i < node.length; i += 1) {
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const r = range.getBoundingClientRect();
      if (r.width > 0 && node.data[i].trim()) out.push({ ch: node.data[i], x: r.left });
    }
  }
  return out.sort((a, b) => a.x - b.x).map((b) => b.ch).join('');
});

const within = (box, width) => box.left >= 0 && box.right <= width;

for (const viewport of [{ width: 1280, height: 800 }, { width: 1024, height: 700 }]) {
  test(`right to left at ${viewport.width}×${viewport.height}`, async (t) => {
    await page.setViewportSize(viewport);
    await switchLanguage('ar');
    const tag = `${viewport.width}x${viewport.height}`;

    await t.test('phones read left to right, in the list and in the field', async () => {
      await open('clients', '#view tbody tr');
      assert.equal(await charBoxes('#view tbody tr .phone-cell .mono'), '+491701234567');
      await open('leads', '#view');
      await page.locator('#view [data-act="add"], #view .btn.primary').first().click();
      const phone = page.locator('.wz-panel [name="phone"]');
      await phone.fill('+49 170 1234567');
      assert.equal(await phone.evaluate((el) => getComputedStyle(el).direction), 'ltr');
      await page.keyboard.press('Escape');
      await page.locator('.wz-overlay').waitFor({ state: 'detached' }).catch(() => {});
    });

    await t.test('the bell\'s dropdown and the language menu lie within the window', async () => {
      await page.click('#notif-btn');
      const panel = await page.locator('#notif-panel').boundingBox();
      await page.keyboard.press('Escape');
      assert.ok(within({ left: panel.x, right: panel.x + panel.width }, viewport.width), JSON.stringify(panel));
      await page.click('#lang-btn');
      const menu = await page.locator('#lang-menu').boundingBox();
      await page.keyboard.press('Escape');
      await page.mouse.click(viewport.width / 2, viewport.height - 10);
      assert.ok(within({ left: menu.x, right: menu.x + menu.width }, viewport.width), JSON.stringify(menu));
    });

    await t.test('the items table: each header over its own column, none colliding', async () => {
      await open('orders', '#view tbody tr');
      await page.locator('#view tr', { hasText: 'NP/1' }).locator('[data-act="edit"]').click();
      await page.click('#order-form [data-step="1"]');
      const layout = await page.$eval('#order-form .items-table', (table) => {
        const heads = [...table.tHead.rows[0].cells].slice(0, 4).map((th) => {
          const range = document.createRange();
          range.selectNodeContents(th);
          const r = range.getBoundingClientRect();
          return { left: r.left, right: r.right };
        });
        const row = table.tBodies[0].rows[0];
        const parts = [row.querySelector('.ie-product'), row.querySelector('.ie-qty'), row.querySelector('.ie-price'), row.querySelector('.ie-sum')]
          .map((el) => {
            if (el.classList.contains('ie-sum')) {
              const range = document.createRange();
              range.selectNodeContents(el);
              const r = range.getBoundingClientRect();
              return { left: r.left, right: r.right };
            }
            const r = el.getBoundingClientRect();
            return { left: r.left, right: r.right };
          });
        return { heads, parts };
      });
      await page.screenshot({ path: `${artifacts}/numbers-rtl-items-${tag}.png` });
      const { heads, parts } = layout;
      for (let i = 0; i < 4; i += 1) {
        const overlap = Math.min(heads[i].right, parts[i].right) - Math.max(heads[i].left, parts[i].left);
        assert.ok(overlap > 0, `header ${i} over its own column: ${JSON.stringify([heads[i], parts[i]])}`);
        // Columns run from the right: the product first.
        if (i > 0) assert.ok(heads[i].right <= heads[i - 1].left, `headers ${i - 1} and ${i} collide or run left to right`);
      }
      await page.click('#order-form [data-act="close"]');
      await page.locator('#order-form').waitFor({ state: 'detached' }).catch(() => {});
    });

    await t.test('the status history runs down the right side', async () => {
      await page.locator('#view tr', { hasText: 'NP/1' }).locator('[data-act="view"]').click();
      const item = page.locator('.modal .timeline .tl-item').first();
      await item.waitFor();
      const sides = await item.evaluate((el) => {
        const s = getComputedStyle(el);
        const dot = getComputedStyle(el, '::before');
        return { rail: [s.borderRightWidth, s.borderLeftWidth], dot: [dot.right, dot.left] };
      });
      assert.deepEqual(sides.rail, ['2px', '0px']);
      assert.equal(sides.dot[0], '-6px');
      await closeDialog();
    });

    await t.test('a calendar chip shows the start of a Latin title', async () => {
      await open('calendar', '#view .cal-chip');
      const chip = await page.$eval('#view .cal-chip', (el) => {
        const range = document.createRange();
        range.setStart(el.firstChild, 0);
        range.setEnd(el.firstChild, 1);
        const first = range.getBoundingClientRect();
        const box = el.getBoundingClientRect();
        return { firstLeft: first.left, firstRight: first.right, left: box.left, right: box.right };
      });
      assert.ok(chip.firstLeft >= chip.left - 0.5 && chip.firstRight <= chip.right + 0.5, JSON.stringify(chip));
      assert.ok(chip.firstLeft - chip.left < 12, `the title starts at the chip's left: ${JSON.stringify(chip)}`);
    });
    await page.screenshot({ path: `${artifacts}/numbers-rtl-calendar-${tag}.png` });
  });
}

test('no page errors on the way', () => {
  assert.deepEqual(problems, []);
});
