// The frame on a fresh installation: owner registration, every section, sign-out and
// sign-in, and all twelve interface languages through the top bar menu.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, launchBrowser, artifacts, deferRequisitesPrompt } from './harness.mjs';

const LANGS = ['ru', 'en', 'uk', 'kk', 'es', 'de', 'fr', 'it', 'pt', 'tr', 'zh', 'ar'];

let app;
let chrome;
let page;
const problems = [];

// A Russian-speaking system, so the interface starts in its base language.
async function openRussianPage(url) {
  const context = await chrome.browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'ru-RU' });
  await deferRequisitesPrompt(context);
  const p = await context.newPage();
  p.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  p.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await p.goto(url);
  return p;
}

const waitReady = () => page.waitForFunction(() => document.body.dataset.ready === '1', null, { timeout: 15000 });
const waitView = (key) =>
  page.waitForFunction((k) => document.body.dataset.view === k, key, { timeout: 10000 });
const gateTitle = () => page.locator('.auth-gate .onb-title').textContent();
const gateError = () => page.locator('.auth-gate .onb-error');

before(async () => {
  app = await startApp();
  chrome = await launchBrowser();
  page = await openRussianPage(app.url);
});

after(async () => {
  await chrome?.close();
  await app?.stop();
});

test('a fresh installation asks for the owner account and opens the dashboard', async () => {
  await waitReady();
  assert.equal(await gateTitle(), 'Создание учётной записи владельца');
  assert.equal(await page.locator('.auth-gate .auth-tabs').count(), 0, 'no way to the login form in setup mode');
  await page.screenshot({ path: `${artifacts}/shell-setup.png` });

  const inputs = page.locator('.auth-gate input');
  await inputs.nth(0).fill('Иван Петров');
  await inputs.nth(1).fill(' ab ');
  await inputs.nth(3).fill('secret123');
  await inputs.nth(4).fill('secret123');
  await page.click('.auth-gate .btn.primary');
  assert.equal(await gateError().textContent(), 'Логин — не короче 3 символов.');
  assert.equal(await page.textContent('.auth-gate .auth-note'), 'Логин — не короче 3 символов, пароль — не короче 6.');

  // The form holds the back end's rule for the owner's password, so five characters stop here.
  await inputs.nth(1).fill('owner');
  await inputs.nth(3).fill('12345');
  await inputs.nth(4).fill('12345');
  await page.click('.auth-gate .btn.primary');
  assert.equal(await gateError().textContent(), 'Пароль — не короче 6 символов.');
  await inputs.nth(3).fill('secret123');

  await inputs.nth(1).fill('owner');
  await inputs.nth(4).fill('secret12');
  await inputs.nth(4).press('Enter');
  assert.equal(await gateError().textContent(), 'Пароли не совпадают.');

  await inputs.nth(4).fill('secret123');
  await page.click('.auth-gate .btn.primary');
  await waitView('dashboard');
  assert.equal(await page.locator('.auth-gate').count(), 0);
  assert.equal(await page.textContent('#topbar-user'), 'Иван Петров');
  assert.equal(await page.textContent('#view-title'), 'Дашборд');
  assert.deepEqual(
    await page.$$eval('.topbar-actions > *', (els) => els.map((e) => e.id)),
    ['theme-toggle', 'refresh-btn', 'notif-root', 'lang-btn', 'topbar-user', 'signout-btn'],
  );
  await page.screenshot({ path: `${artifacts}/shell-dashboard.png` });
  assert.deepEqual(problems, []);
});

test('every sidebar item opens its section without errors', async () => {
  const items = await page.$$eval('#nav .nav-item', (els) =>
    els.map((e) => ({ key: e.dataset.view, text: e.querySelector('.nav-text').textContent })),
  );
  assert.equal(items.length, 21);
  for (const { key, text } of items) {
    await page.click(`#nav .nav-item[data-view="${key}"]`);
    await waitView(key);
    const state = await page.evaluate(() => ({
      active: document.querySelector('#nav .nav-item.is-active')?.dataset.view,
      title: document.getElementById('view-title').textContent,
      filled: document.getElementById('view').childElementCount > 0,
    }));
    assert.equal(state.active, key);
    assert.equal(state.title, text, `${key} title`);
    assert.ok(state.filled, `${key} drew something`);
  }
  await page.click('#nav .nav-item[data-view="orders"]');
  await waitView('orders');
  assert.equal(await page.textContent('#breadcrumbs .breadcrumbs__group'), 'Продажи');
  await page.click('#nav .nav-item[data-view="collab"]');
  await waitView('collab');
  await page.screenshot({ path: `${artifacts}/shell-placeholder.png` });
  assert.deepEqual(problems, []);
});

test('Ctrl+B collapses the sidebar and Ctrl+K finds a section', async () => {
  await page.keyboard.press('Control+b');
  assert.equal(await page.evaluate(() => document.body.classList.contains('sidebar-collapsed')), true);
  assert.equal(await page.evaluate(() => localStorage.getItem('sidebar_collapsed')), '1');
  await page.click('#sidebar-toggle');
  assert.equal(await page.evaluate(() => document.body.classList.contains('sidebar-collapsed')), false);

  await page.keyboard.press('Control+k');
  await page.waitForSelector('#search-overlay.is-open');
  assert.equal(await page.locator('.search-item').count(), 10);
  // The box takes the focus a frame after it opens; on a busy machine typing could come first.
  await page.waitForFunction(() => document.activeElement?.id === 'search-input');
  await page.keyboard.type('зак');
  await page.waitForFunction(() => document.querySelector('.search-item.is-active .search-item__title')?.textContent === 'Заказы');
  await page.keyboard.press('Enter');
  await waitView('orders');
  assert.equal(await page.locator('#search-overlay.is-open').count(), 0);
  assert.deepEqual(problems, []);
});

test('signing out shows the login form; a wrong password shows the back end message', async () => {
  page.once('dialog', (d) => d.accept());
  await Promise.all([page.waitForEvent('load'), page.click('#signout-btn')]);
  await waitReady();
  await page.waitForSelector('.auth-gate .auth-tabs');
  assert.equal(await gateTitle(), 'Вход в систему');

  const inputs = page.locator('.auth-gate input');
  await inputs.nth(0).fill('owner');
  await inputs.nth(1).fill('wrong-password');
  await page.click('.auth-gate .btn.primary');
  await page.waitForFunction(() => {
    const e = document.querySelector('.auth-gate .onb-error');
    return e && !e.hidden && e.textContent;
  });
  assert.equal(await gateError().textContent(), 'Неверный пароль');
  assert.equal(await inputs.nth(0).inputValue(), 'owner', 'typed values stay');

  await inputs.nth(1).fill('secret123');
  await inputs.nth(1).press('Enter');
  await waitView('dashboard');
  assert.equal(await page.textContent('#topbar-user'), 'Иван Петров');
  assert.deepEqual(problems, []);
});

test('every language through the top bar menu', async () => {
  for (const code of [...LANGS.slice(1), 'ru']) {
    await page.click('#lang-btn');
    await page.click(`#lang-menu .lang-menu-item[data-lang="${code}"]`);
    await page.waitForFunction((c) => document.documentElement.lang === c, code);
    await waitView('dashboard');
    const state = await page.evaluate(() => ({
      dir: document.documentElement.dir,
      button: document.getElementById('lang-btn').textContent,
      menuOpen: Boolean(document.getElementById('lang-menu')),
      texts: [...document.querySelectorAll('#nav .nav-text, #nav .nav-label')]
        .filter((e) => e.offsetParent !== null)
        .map((e) => e.textContent.trim()),
      orders: document.querySelector('#nav [data-view="orders"] .nav-text').textContent,
      title: document.getElementById('view-title').textContent,
    }));
    assert.equal(state.dir, code === 'ar' ? 'rtl' : 'ltr', code);
    assert.equal(state.button, code.toUpperCase());
    assert.equal(state.menuOpen, false);
    assert.ok(state.texts.length >= 27, code);
    for (const text of [...state.texts, state.title]) {
      assert.ok(text && !/^(nav|view|shell|topbar)\./.test(text), `${code}: raw key ${text}`);
    }
    if (code === 'en') {
      assert.equal(state.orders, 'Orders');
      assert.equal(state.title, 'Dashboard');
    }
    if (code === 'ru') assert.equal(state.orders, 'Заказы');
    if (code === 'ar') await page.screenshot({ path: `${artifacts}/shell-arabic.png` });
  }
  assert.equal(await page.evaluate(() => localStorage.getItem('tarvium.locale')), 'ru');
  assert.deepEqual(problems, []);
});
