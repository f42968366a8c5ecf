// The dashboard, orders, custom fields, reports and settings views under a profile whose own
// words are Russian (the beauty salon's "Визиты", "Ожидает гостя", "Визит завершён"): in
// English and in Arabic no Cyrillic letter and no raw text key shows on them, and the
// profile's words give way to the interface's own; back in Russian the profile's words return.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { artifacts, startSignedIn } from './harness.mjs';

let app;
let chrome;
let page;
let problems;

const call = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);
const setLocale = (code) => page.evaluate(async (c) => (await import('/js/i18n.js')).setLocale(c), code);

before(async () => {
  ({ app, chrome, page, problems } = await startSignedIn({ app: { profile: 'beauty/salon' }, locale: 'ru-RU', ownerName: 'Owner' }));
  // Records in Latin letters, so whatever Cyrillic shows is the interface's own.
  const shop = (await call('createShop', { name: 'Central', prefix: 'C' })).id;
  const client = (await call('createClient', {
    full_name: 'Anna Smith', phone: '+7 900 000-00-01', email: null, delivery_address: '', source: 'direct', note: '',
    company_id: null, shop_id: shop,
  })).id;
  const cut = (await call('createProduct', { article: 'H-1', name: 'Haircut', base_price: 1500, unit: 'pcs' })).id;
  for (const status of ['assembled', 'delivered', 'completed']) {
    const order = await call('createOrder', { client_id: client, shop_id: shop, status: 'new' });
    await call('setOrderItems', order.id, [{ product_id: cut, quantity: 1, price: 1500 }]);
    await call('updateOrderStatus', order.id, status, 'done');
  }
  await call('createCustomField', {
    entity_type: 'order', field_name: 'room', field_label: 'Room', field_type: 'select', is_required: false,
    default_value: '', validation_regex: '', validation_error_message: '', options: ['A', 'B'], placeholder: '',
    sort_order: 0, is_active: true,
  });
  // The floor and lift fields every data folder starts with, as a user of another language names them.
  for (const f of await call('listCustomFields', 'order')) {
    if (!/[\u0400-\u04ff]/.test(f.field_label)) continue;
    const keep = ['entity_type', 'field_name', 'field_type', 'is_required', 'default_value', 'validation_regex',
      'validation_error_message', 'options', 'placeholder', 'sort_order', 'is_active'];
    await call('updateCustomField', f.id, { ...Object.fromEntries(keep.map((k) => [k, f[k]])), field_label: f.field_name });
  }
});

after(async () => {
  await chrome?.close();
  await app?.stop();
});

// Each view and what shows it has drawn; the settings tabs by their own key.
const VIEWS = [
  ['dashboard', '#view .dashboard .breakdown'],
  ['orders', '#view .orders-view tbody tr[data-id]'],
  ['customfields', '#view .customfields-view tbody tr[data-id]'],
  ['reports', '#view .reports-view .report-kpi'],
];
const TABS = ['appearance', 'requisites', 'print', 'profile', 'backups', 'about', 'language', 'notify'];

async function open(view, ready) {
  await page.click(`[data-view="${view}"]`);
  await page.waitForFunction((v) => document.body.dataset.view === v, view);
  await page.waitForSelector(ready);
}

// The texts under the roots that show Cyrillic or a dotted key, with where they are. Left out:
// a profile card's name and description and the preview's sample rows, which are the preset's
// records, the right holder's requisites the back end gives, each language's own name in its
// own script, the notices as they were sent (in Russian, whatever the interface speaks), and
// the kit's own parts (the list's counter, a dialog's
// close button), which the kit's tests look after.
const faults = (roots = '#view, .modal') => page.evaluate((selector) => {
  const found = [];
  const KEY = /\b(view|settings|nav|state|action|kit|lead|perm)\.[a-zA-Z_]+\.[a-zA-Z_.]+/;
  const bad = (text) => /[\u0400-\u04ff]/.test(text) || KEY.test(text);
  const skip = (el) => el.closest('.pf-name, .pf-desc, .pf-table tbody, .kv-table td, .lang-native, .list-count, .modal-close, .sent-text');
  for (const root of document.querySelectorAll(selector)) {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const el = node.parentElement;
      if (!el || skip(el) || el.closest('[hidden], template')) continue;
      if (bad(node.textContent)) found.push(`${el.tagName.toLowerCase()}.${el.className}: ${node.textContent.trim()}`);
    }
    for (const el of root.querySelectorAll('[title], [placeholder], [aria-label]')) {
      if (skip(el)) continue;
      for (const name of ['title', 'placeholder', 'aria-label']) {
        const value = el.getAttribute(name);
        if (value && bad(value)) found.push(`${el.tagName.toLowerCase()}[${name}]: ${value}`);
      }
    }
  }
  return [...new Set(found)];
}, roots);

const breakdownLabels = () => page.$$eval('#view .dash-cols .card:first-child .blabel', (els) => els.map((el) => el.textContent));
const navLabel = (view) => page.textContent(`[data-view="${view}"]`);

test('in English and in Arabic the views show no Cyrillic and no raw key, and the profile keeps none of its words', async () => {
  const seen = {};
  const words = {};
  for (const locale of ['en', 'ar']) {
    await setLocale(locale);
    for (const [view, ready] of VIEWS) {
      await open(view, ready);
      if (view === 'dashboard') words[locale] = await breakdownLabels();
      const found = await faults();
      if (found.length) seen[`${view} in ${locale}`] = found;
      await page.screenshot({ path: `${artifacts}/languages-${view}-${locale}.png`, animations: 'disabled' });
    }
    // The form of each list view, and an order's card.
    for (const [view, ready, opener] of [
      ['customfields', '#view .customfields-view', '#view [data-act="add"]'],
      ['orders', '#view .orders-view', '#addOrder'],
      ['orders', '#view .orders-view', '#view tbody tr[data-id] [data-act="view"]'],
    ]) {
      await open(view, ready);
      await page.click(opener);
      await page.locator('.modal').first().waitFor();
      const found = await faults();
      if (found.length) seen[`${view} dialog ${opener} in ${locale}`] = found;
      await page.keyboard.press('Escape');
      await page.locator('.modal').waitFor({ state: 'detached' });
    }
    await open('settings', '#settings-seg');
    for (const tab of TABS) {
      await page.click(`#settings-seg [data-tab="${tab}"]`);
      await page.waitForFunction((k) => document.querySelector(`#settings-seg [data-tab="${k}"]`)?.getAttribute('aria-selected') === 'true'
        && !document.querySelector('#view .empty.loading, #view .is-loading'), tab);
      await page.waitForTimeout(150);
      const found = await faults();
      if (found.length) seen[`settings ${tab} in ${locale}`] = found;
    }
    // The profile preview: its figures and statuses in the interface's words.
    await page.click('#settings-seg [data-tab="profile"]');
    await page.click('[data-pf-card="beauty/salon"] [data-pf-action="preview"]');
    await page.locator('.modal .pf-preview').waitFor();
    const found = await faults('.modal .pf-preview');
    if (found.length) seen[`profile preview in ${locale}`] = found;
    await page.keyboard.press('Escape');
    await page.locator('.modal').waitFor({ state: 'detached' });
  }
  assert.deepEqual(seen, {});
  assert.deepEqual(words.en, ['Pending', 'New', 'Confirmed', 'In progress', 'Assembled', 'Delivered', 'Completed', 'Cancelled']);
  assert.equal(words.ar[4], 'تم التجهيز');
  assert.equal((await navLabel('orders')).trim(), 'الطلبات');

  await setLocale('ru');
  await open('dashboard', VIEWS[0][1]);
  const ru = await breakdownLabels();
  assert.deepEqual([ru[4], ru[5]], ['Ожидает гостя', 'Визит завершён']);
  assert.equal((await navLabel('orders')).trim(), 'Визиты');
  assert.deepEqual(problems, []);
});
