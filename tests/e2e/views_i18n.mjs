// Every section of the navigation and the main dialogs opened in every language but Russian,
// signed in as the owner with a few rows in the lists, and the first run's screens of a fresh
// program: no Cyrillic letter on the screen and no translation key shown raw. The data seeded
// is in Latin letters, so whatever Cyrillic shows is the program's own text. One program and
// one page serve every language of a part; the language is switched, not the page reloaded.
// The parts (views_i18n_*.test.mjs) each take a share of the languages, so they run side by side.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { artifacts, startSignedIn, startApp, openPage } from './harness.mjs';

// LANGS: the part's share of every language but Russian.
export function viewsInLanguages(LANGS) {
  // Ukrainian and Kazakh are written in Cyrillic letters too: there a Russian text is one that
  // the Russian bundle holds, shown as it is.
  const CYRILLIC = new Set(['uk', 'kk']);
  // Settings tabs whose words the back end gives: read under a subtest of their own.
  const BACK_END_WORDS = new Set(['profile', 'notify']);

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

  async function openSection(key) {
    await page.click(`#nav .nav-item[data-view="${key}"]`);
    await page.waitForFunction((k) => document.body.dataset.view === k, key, { timeout: 15000 });
    await settled();
  }

  async function closeModal() {
    await page.keyboard.press('Escape');
    await page.locator('.modal').waitFor({ state: 'detached', timeout: 5000 }).catch(() => {});
  }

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
  function screenTexts({ frame, within = null, lang = 'en' }) {
    return page.evaluate(async ([outside, selector, cyrillic]) => {
      const ru = (await import('/locales/ru.js')).default;
      const own = (await import(`/locales/${document.documentElement.lang}.js`)).default;
      const plain = (v) => String(v).trim();
      const ownTexts = new Set(Object.values(own).map(plain));
      const ruTexts = new Set(Object.entries(ru).filter(([k, v]) => !/\{/.test(v) && plain(v).length > 3 && own[k] !== v).map(([, v]) => plain(v)));
      const prefixes = [...new Set(Object.keys(ru).map((k) => k.split('.')[0]))];
      const rawKey = new RegExp(`(^|[^\\w.@/-])(${prefixes.join('|')})\\.[A-Za-z][\\w]*(\\.[\\w]+)*(?![\\w@/-])`);
      const view = document.getElementById('view');
      const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
      const texts = [];
      // Each language's own name in the language menu and the right holder's registered name
      // are names, written as their owners write them; the licence is a Russian legal text.
      const names = [...(await import('/js/i18n.js')).listLocales().map((l) => l.native), 'ООО «Тарвик»'];
      const unnamed = (line) => names.reduce((rest, name) => rest.split(name).join(''), line);
      const lines = (el) => {
        if (!el.querySelector('.onb-legal')) return el.innerText;
        const copy = el.cloneNode(true);
        for (const legal of copy.querySelectorAll('.onb-legal')) legal.remove();
        document.body.append(copy);
        const out = copy.innerText;
        copy.remove();
        return out;
      };
      const take = (s) => { for (const line of String(s ?? '').split('\n')) if (unnamed(line).trim()) texts.push(unnamed(line).trim()); };
      if (selector) {
        for (const el of document.querySelectorAll(selector)) take(lines(el));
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
      const russian = (s) => {
        if (!cyrillic) return /[\u0400-\u04ff]/.test(s);
        if (document.documentElement.lang === 'uk' && /[ыЫэЭъЪёЁ]/.test(s)) return true;
        // A line is Russian when it is one of the Russian bundle's texts (without its
        // placeholders) that the language's own bundle does not share.
        return ruTexts.has(s) && !ownTexts.has(s);
      };
      return [...new Set(texts)].filter((s) => russian(s) || rawKey.test(s));
    }, [frame, within, CYRILLIC.has(lang)]);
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
          const texts = await screenTexts({ frame: false, lang });
          record(lang, key, texts);
          if (texts.length) await page.screenshot({ path: `${artifacts}/views-i18n-${lang}-${key}.png` });
          assert.deepEqual(texts, [], `${lang} ${key}`);
        });
      }
      await t.test('frame', async () => {
        const texts = await screenTexts({ frame: true, lang });
        record(lang, 'frame', texts);
        assert.deepEqual(texts, [], `${lang} frame`);
      });
      // The bell's panel and the Ctrl+K palette, opened over the last section.
      await t.test('bell', async () => {
        await page.click('#notif-btn');
        await page.locator('#notif-panel .notif-group, #notif-panel .notif-empty').first().waitFor();
        const texts = await screenTexts({ frame: false, within: '#notif-panel', lang });
        await page.keyboard.press('Escape');
        record(lang, 'bell', texts);
        assert.deepEqual(texts, [], `${lang} bell`);
      });
      await t.test('search', async () => {
        await page.keyboard.press('Control+k');
        await page.locator('#search-overlay.is-open .search-item').first().waitFor();
        const texts = await screenTexts({ frame: false, within: '#search-overlay', lang });
        await page.keyboard.press('Escape');
        record(lang, 'search', texts);
        assert.deepEqual(texts, [], `${lang} search`);
      });
      await t.test('dialogs: a new client, a new order step by step, the settings tabs and the requisites', async () => {
        const seen = [];
        const look = async (place, selector) => {
          const texts = await screenTexts({ frame: false, within: selector, lang });
          if (texts.length) {
            record(lang, place, texts);
            await page.screenshot({ path: `${artifacts}/views-i18n-${lang}-${place}.png` });
          }
          seen.push(...texts.map((x) => `${place}: ${x}`));
        };
        await openSection('clients');
        await page.click('#view [data-act="add"]');
        await page.locator('.modal .crm-form').waitFor();
        await page.locator('.modal .cf-section, .modal [data-ready]').first().waitFor({ timeout: 5000 }).catch(() => {});
        await look('new-client', '.modal');
        await closeModal();

        await openSection('orders');
        await page.click('#view #addOrder');
        await page.locator('.modal #order-form').waitFor();
        await page.selectOption('#order-form #f-client_id', { index: 1 });
        for (const step of [0, 1, 2, 3]) {
          // The lines' step lets one go on once it holds a line.
          if (step === 2) await page.selectOption('#order-form .ie-product', { index: 1 });
          await page.click(`#order-form [data-step="${step}"]`);
          await page.waitForFunction((n) => document.querySelector(`#order-form [data-step="${n}"]`)?.classList.contains('is-active'), step);
          await look(`new-order-${step + 1}`, '.modal');
        }
        await page.click('#order-form [data-act="close"]');
        await page.locator('#order-form').waitFor({ state: 'detached' });

        await openSection('settings');
        for (const tab of await page.$$eval('#settings-seg [data-tab]', (els) => els.map((e) => e.dataset.tab))) {
          if (BACK_END_WORDS.has(tab)) continue;
          await page.click(`#settings-seg [data-tab="${tab}"]`);
          await settled();
          await look(`settings-${tab}`, '#view');
        }
        await page.evaluate(async () => (await import('/js/views/settings.js')).openRequisitesModal());
        await page.locator('.modal form').first().waitFor();
        await look('requisites', '.modal');
        await closeModal();
        assert.deepEqual(seen, [], `${lang} dialogs`);
      });
      // The log of sent notices holds the new order seeded, composed in the interface's language.
      await t.test('the settings tabs that show the back end\'s built-in names and sent notices', async () => {
        const seen = [];
        await openSection('settings');
        for (const tab of BACK_END_WORDS) {
          await page.click(`#settings-seg [data-tab="${tab}"]`);
          await settled();
          if (tab === 'notify') await page.locator('#panel-notify .notify-log tbody tr').first().waitFor();
          const texts = await screenTexts({ frame: false, lang });
          seen.push(...texts.map((x) => `settings-${tab}: ${x}`));
        }
        assert.deepEqual(seen, [], `${lang} settings`);
      });
    });
  }

  // The first run of a fresh program: the owner's registration, then the first step of the
  // wizard that follows it, each opened in every language as this device's choice.
  test('the first run reads in every language', async () => {
    const fresh = await startApp({ profile: null });
    const main = page;
    const opened = await openPage(chrome.browser, fresh.url, { locale: 'en-US' });
    const seen = [];
    try {
      page = opened.page;
      const each = async (place, selector) => {
        for (const lang of LANGS) {
          await page.evaluate((c) => localStorage.setItem('tarvium.locale', c), lang);
          await page.reload();
          await page.waitForFunction((c) => document.documentElement.lang === c, lang);
          await page.locator(selector).first().waitFor({ timeout: 15000 });
          await page.waitForTimeout(300);
          const texts = await screenTexts({ frame: false, within: selector, lang });
          if (texts.length) {
            record(lang, place, texts);
            await page.screenshot({ path: `${artifacts}/views-i18n-${lang}-${place}.png` });
          }
          seen.push(...texts.map((x) => `${lang} ${place}: ${x}`));
        }
      };
      await each('registration', '.onboarding.auth-gate');
      await page.evaluate(async () => {
        const api = await import('/js/api.js');
        await api.registerOwner({ username: 'owner', password: 'secret123', full_name: 'Owner Admin' });
      });
      await each('first-run', '.onboarding:not(.auth-gate)');
      assert.deepEqual(seen, []);
      assert.deepEqual(opened.problems, []);
    } finally {
      page = main;
      await opened.context.close();
      await fresh.stop();
    }
  });

  test('no page errors on the way', () => {
    assert.deepEqual(problems, []);
  });
}
