// Every section of the navigation opened in English and in Arabic, signed in as the owner with
// a few rows in the lists: no Cyrillic letter on the screen and no translation key shown raw.
// The data seeded is in Latin letters, so whatever Cyrillic shows is the program's own text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { artifacts, startSignedIn } from './harness.mjs';

const LANGS = ['en', 'ar'];

let app;
let chrome;
let page;
let problems;
// language -> place (a view key or "frame") -> the offending texts
const found = new Map();

const call = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);

async function seed() {
  const shop = await call('createShop', { name: 'North Point', prefix: 'NP', address: 'Main Street 1' });
  const category = await call('createCategory', { name: 'Furniture' });
  const product = await call('createProduct', {
    article: 'T-1', name: 'Oak table', base_price: 1200, unit: 'pcs', category_id: category.id,
  });
  await call('createWarehouse', { name: 'Back room' });
  await call('createStockMovement', {
    quantity: 5, movement_type: 'incoming', comment: 'First delivery', created_by_id: null, order_id: null,
    product_id: product.id, shop_id: shop.id, target_shop_id: null,
  });
  const company = await call('createCompany', { name: 'Acme Ltd' });
  await call('createContact', { full_name: 'Jane Doe', company_id: company.id });
  const client = await call('createClient', {
    full_name: 'John Smith', phone: '+1 555 0100', email: null, delivery_address: 'Elm Street 2',
    source: 'website', note: '', company_id: null, shop_id: shop.id,
  });
  const order = await call('createOrder', { client_id: client.id, shop_id: shop.id, status: 'new' });
  await call('setOrderItems', order.id, [{ product_id: product.id, custom_name: 'Oak table', quantity: 1, price: 1200 }]);
  await call('createLead', {
    full_name: 'Mary Major', phone: '+1 555 0101', email: null, source: 'website', status: 'new',
    shop_id: shop.id, comment: 'Wants a table',
  });
  await call('createTask', {
    title: 'Call back', description: '', due_date: new Date(Date.now() + 86400000).toISOString().slice(0, 10),
    completed_at: null, priority: 'high', status: 'open', client_id: client.id, created_by_id: null,
    lead_id: null, order_id: null, shop_id: shop.id, assigned_to_id: null,
  });
  await call('createCustomField', {
    entity_type: 'client', field_name: 'floor', field_label: 'Floor', field_type: 'number',
    is_required: false, options: [], sort_order: 0, is_active: true,
  });
  await call('createUser', { username: 'clerk', full_name: 'Clerk One', password: 'secret123', is_active: true });
}

before(async () => {
  ({ app, chrome, page, problems } = await startSignedIn({ locale: 'en-US', ownerName: 'Owner Admin' }));
  await seed();
});

after(async () => {
  const lines = [];
  for (const [lang, places] of found) {
    for (const [place, texts] of places) lines.push(`${lang} ${place}: ${texts.map((s) => JSON.stringify(s)).join(', ')}`);
  }
  if (lines.length) console.log(`Texts not in the interface language:\n${lines.join('\n')}`);
  await chrome?.close();
  await app?.stop();
});

async function switchLanguage(code) {
  await page.click('#lang-btn');
  await page.click(`#lang-menu .lang-menu-item[data-lang="${code}"]`);
  await page.waitForFunction((c) => document.documentElement.lang === c, code);
}

// A view has settled once nothing in it is loading and its text stayed the same for a while.
async function settled() {
  await page.waitForFunction(() => {
    const view = document.getElementById('view');
    const busy = view.querySelector('.is-loading, .skeleton, [aria-busy="true"]');
    const text = view.innerText;
    const state = (window.__settle ??= { text: null, since: 0 });
    if (busy || text !== state.text) {
      state.text = busy ? null : text;
      state.since = performance.now();
      return false;
    }
    return performance.now() - state.since > 400;
  }, null, { timeout: 15000, polling: 100 });
  await page.evaluate(() => { window.__settle = null; });
}

// The texts on screen in #view, or outside it when `frame`, or in the elements `within` names:
// each line of the visible text, the placeholders and the options of selects, keeping those
// with a Cyrillic letter or shaped like a translation key.
function screenTexts({ frame, within = null }) {
  return page.evaluate(async ([outside, selector]) => {
    const ru = (await import('/locales/ru.js')).default;
    const prefixes = [...new Set(Object.keys(ru).map((k) => k.split('.')[0]))];
    const rawKey = new RegExp(`(^|[^\\w.@/-])(${prefixes.join('|')})\\.[A-Za-z][\\w]*(\\.[\\w]+)*(?![\\w@/-])`);
    const view = document.getElementById('view');
    const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    const texts = [];
    const take = (s) => { for (const line of String(s ?? '').split('\n')) if (line.trim()) texts.push(line.trim()); };
    if (selector) {
      for (const el of document.querySelectorAll(selector)) take(el.innerText);
    } else if (outside) {
      for (const el of document.body.children) {
        if (el.id === 'layout') {
          for (const part of el.querySelectorAll('.sidebar, .topbar')) take(part.innerText);
        } else if (shown(el)) take(el.innerText);
      }
    } else {
      take(view.innerText);
    }
    const scope = selector ? [...document.querySelectorAll(selector)] : outside ? [...document.querySelectorAll('.sidebar, .topbar')] : [view];
    for (const root of scope) {
      for (const el of root.querySelectorAll('input[placeholder], textarea[placeholder]')) if (shown(el)) take(el.placeholder);
      for (const el of root.querySelectorAll('select')) if (shown(el)) for (const o of el.options) take(o.textContent);
    }
    return [...new Set(texts)].filter((s) => /[\u0400-\u04ff]/.test(s) || rawKey.test(s));
  }, [frame, within]);
}

function record(lang, place, texts) {
  if (!texts.length) return;
  if (!found.has(lang)) found.set(lang, new Map());
  found.get(lang).set(place, texts.map((s) => (s.length > 80 ? `${s.slice(0, 77)}…` : s)));
}

for (const lang of LANGS) {
  test(`every section reads in ${lang}`, async (t) => {
    await switchLanguage(lang);
    const views = await page.$$eval('#nav .nav-item', (els) => els.filter((e) => !e.hidden).map((e) => e.dataset.view));
    assert.ok(views.length >= 20, `only ${views.length} sections shown`);
    for (const key of views) {
      await t.test(key, async () => {
        await page.click(`#nav .nav-item[data-view="${key}"]`);
        await page.waitForFunction((k) => document.body.dataset.view === k, key, { timeout: 15000 });
        await settled();
        const texts = await screenTexts({ frame: false });
        record(lang, key, texts);
        if (texts.length) await page.screenshot({ path: `${artifacts}/views-i18n-${lang}-${key}.png` });
        assert.deepEqual(texts, [], `${lang} ${key}`);
      });
    }
    await t.test('frame', async () => {
      const texts = await screenTexts({ frame: true });
      record(lang, 'frame', texts);
      assert.deepEqual(texts, [], `${lang} frame`);
    });
    // The bell's panel and the Ctrl+K palette, opened over the last section.
    await t.test('bell', async () => {
      await page.click('#notif-btn');
      await page.locator('#notif-panel .notif-group, #notif-panel .notif-empty').first().waitFor();
      const texts = await screenTexts({ frame: false, within: '#notif-panel' });
      await page.keyboard.press('Escape');
      record(lang, 'bell', texts);
      assert.deepEqual(texts, [], `${lang} bell`);
    });
    await t.test('search', async () => {
      await page.keyboard.press('Control+k');
      await page.locator('#search-overlay.is-open .search-item').first().waitFor();
      const texts = await screenTexts({ frame: false, within: '#search-overlay' });
      await page.keyboard.press('Escape');
      record(lang, 'search', texts);
      assert.deepEqual(texts, [], `${lang} search`);
    });
  });
}

test('no page errors on the way', () => {
  assert.deepEqual(problems, []);
});
