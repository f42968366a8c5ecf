// A fresh installation with no business profile: the first-run wizard after sign-in
// (consent, cluster, profile, apply), the interface in the chosen profile's words, the
// profile and about tabs of the settings, and the rule for a database that holds data.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, launchBrowser, openPage, artifacts, binary } from './harness.mjs';

const dataHome = mkdtempSync(join(tmpdir(), 'tarvik-onboarding-'));
let app;
let chrome;
let page;
let problems;

before(async () => {
  app = await startApp({ dataHome, profile: null });
  chrome = await launchBrowser();
});

after(async () => {
  await chrome?.close();
  await app?.stop();
  rmSync(dataHome, { recursive: true, force: true });
});

const gate = (p) => p.locator('.onboarding.auth-gate');
const wizard = (p) => p.locator('.onboarding:not(.auth-gate)');

// Headless chromium prefers English; the texts checked here are the Russian ones.
async function openRussianPage(a) {
  const opened = await openPage(chrome.browser, a.url);
  await opened.page.evaluate(() => localStorage.setItem('tarvium.locale', 'ru'));
  await opened.page.reload();
  return opened;
}

async function passGate(p, { setup }) {
  await gate(p).waitFor({ timeout: 15000 });
  if (setup) {
    await p.fill('.auth-gate input[placeholder="Иван Петров"]', 'Владелец');
    await p.fill('.auth-gate input[placeholder="Логин для входа"]', 'owner');
    await p.fill('.auth-gate input[placeholder="Пароль"]', 'secret123');
    await p.fill('.auth-gate input[placeholder="Повторите пароль"]', 'secret123');
    await p.click('.auth-gate button:has-text("Создать аккаунт")');
  } else {
    await p.fill('.auth-gate input[placeholder="Логин"]', 'owner');
    await p.fill('.auth-gate input[placeholder="Пароль"]', 'secret123');
    await p.click('.auth-gate button:has-text("Войти")');
  }
  await gate(p).waitFor({ state: 'detached' });
}

// A rejected command comes back as an Error carrying its message.
async function call(p, cmd, args = {}) {
  const reply = await p.evaluate(async ([c, a]) => {
    try {
      return { value: await (await import('/js/bridge.js')).invokeCommand(c, a) };
    } catch (err) {
      return { error: String(err?.message ?? err) };
    }
  }, [cmd, args]);
  if ('error' in reply) throw new Error(`${cmd}: ${reply.error}`);
  return reply.value;
}
const navText = (p, view) => p.locator(`#nav .nav-item[data-view="${view}"] .nav-text`).textContent();
const navHidden = (p, sel) => p.locator(`#nav ${sel}`).evaluate((el) => el.hidden);
const cluster = (p) => p.evaluate(() => document.body.getAttribute('data-cluster'));
const toast = (p, text) => p.locator('#toast', { hasText: text }).waitFor({ state: 'visible' });

async function openTab(p, key) {
  await p.click('[data-view="settings"]');
  await p.locator('#settings-seg').waitFor();
  await p.click(`#settings-seg [data-tab="${key}"]`);
}

test('a fresh installation: consent, cluster, profile and apply open the dashboard in the profile\'s words', async () => {
  ({ page, problems } = await openRussianPage(app));
  await passGate(page, { setup: true });
  const onb = wizard(page);
  await onb.locator('.onb-step', { hasText: 'Шаг 1 из 4 — Согласие с лицензией' }).waitFor();
  // The page stops before the dashboard while the wizard is open.
  assert.equal(await page.locator('#view > *').count(), 0);
  assert.equal(await onb.locator('[data-onb="later"]').count(), 0);
  assert.match(await onb.locator('.onb-legal').textContent(), /\S{20}/);
  const next = onb.locator('[data-onb="next-consent"]');
  assert.equal(await next.isDisabled(), true);
  await onb.locator('#onb-consent').check();
  assert.equal(await next.isDisabled(), false);
  await onb.locator('#onb-consent').uncheck();
  assert.equal(await next.isDisabled(), true);
  await onb.locator('#onb-consent').check();
  await next.click();

  await onb.locator('.onb-step', { hasText: 'Шаг 2 из 4 — Вертикаль бизнеса' }).waitFor();
  assert.deepEqual(await onb.locator('[data-onb="pick-cluster"]').evaluateAll((els) => els.map((e) => e.dataset.id)),
    ['retail', 'beauty', 'services', 'furniture_franchise']);
  assert.equal(await onb.locator('[data-onb="later"]').isVisible(), true);
  assert.equal(await onb.locator('[data-onb="later"]').isDisabled(), true);
  assert.equal(await onb.locator('[data-onb="next-cluster"]').isDisabled(), true);
  await onb.locator('[data-onb="pick-cluster"][data-id="beauty"]').click();
  await onb.locator('[data-onb="next-cluster"]').click();

  await onb.locator('.onb-title', { hasText: 'Какой у вас формат — красота и здоровье?' }).waitFor();
  assert.deepEqual(await onb.locator('[data-onb="pick-profile"]').evaluateAll((els) => els.map((e) => e.dataset.id)),
    ['beauty/barber', 'beauty/cosmetology', 'beauty/nails', 'beauty/salon', 'beauty/spa', 'beauty/tattoo']);
  assert.equal(await onb.locator('[data-onb="next-profile"]').isDisabled(), true);
  await onb.locator('[data-onb="pick-profile"][data-id="beauty/salon"]').click();
  await onb.locator('[data-onb="next-profile"]').click();
  await onb.locator('.onb-summary-name', { hasText: 'Салон красоты' }).waitFor();
  // Back keeps the choice: "Далее" is enabled though no card is marked.
  await onb.locator('[data-onb="back"]').click();
  assert.equal(await onb.locator('[data-onb="pick-profile"].is-active').count(), 0);
  await onb.locator('[data-onb="next-profile"]').click();
  await onb.locator('.onb-summary-name', { hasText: 'Салон красоты' }).waitFor();
  await page.screenshot({ path: `${artifacts}/onboarding-fresh-summary.png` });

  await onb.locator('[data-onb="apply"]').click();
  await onb.locator('.onb-ok', { hasText: 'Готово, открываем систему…' }).waitFor();
  await onb.waitFor({ state: 'detached' });
  await page.locator('#view > *').first().waitFor();
  assert.equal(await navText(page, 'orders'), 'Визиты');
  assert.equal(await page.getAttribute('#nav .nav-item[data-view="orders"]', 'data-i18n'), null);
  assert.equal(await page.getAttribute('#nav .nav-item[data-view="leads"]', 'data-i18n'), 'nav.view.leads');
  assert.equal(await navHidden(page, '.nav-item[data-view="warehouse"]'), true);
  assert.equal(await navHidden(page, '.nav-label[data-group="catalog"]'), false);
  assert.equal(await cluster(page), 'beauty');
  // The profile's own words are Russian: another language shows its translations, and Russian
  // brings the profile's words back.
  const setLocale = (code) => page.evaluate(async (c) => (await import('/js/i18n.js')).setLocale(c), code);
  await setLocale('en');
  await page.waitForFunction(() => document.querySelector('#nav [data-view="leads"] .nav-text').textContent === 'Leads');
  assert.equal(await navText(page, 'orders'), 'Orders');
  await setLocale('ru');
  await page.waitForFunction(() => document.querySelector('#nav [data-view="leads"] .nav-text').textContent === 'Лиды');
  assert.equal(await navText(page, 'orders'), 'Визиты');

  const status = await call(page, 'profile_status');
  assert.equal(status.selected, 'beauty/salon');
  assert.equal((await call(page, 'legal_documents')).consent_current, true);
  assert.deepEqual(problems, []);
});

test('the profile tab: cards by cluster, a sample screen, and applying another profile relabels the interface', async () => {
  await openTab(page, 'profile');
  const tab = page.locator('#panel-profile');
  await tab.locator('.pf-card').first().waitFor();
  assert.deepEqual(await tab.locator('.pf-group h3').allTextContents(),
    ['Торговля и производство', 'Красота и здоровье', 'Авто и техобслуживание', 'Мебельная франшиза']);
  assert.equal(await tab.locator('.pf-card').count(), 25);
  const firstRetail = await tab.locator('[data-pf-cluster="retail"] .pf-card').evaluateAll((els) => els.slice(0, 5)
    .map((e) => e.dataset.pfCard));
  assert.deepEqual(firstRetail, ['retail/shop', 'retail/atelier', 'retail/home', 'retail/furniture', 'retail/woodworking']);
  const salon = tab.locator('[data-pf-card="beauty/salon"]');
  assert.ok(await salon.evaluate((e) => e.classList.contains('is-active')));
  assert.equal(await salon.locator('[data-pf-action="apply"]').textContent(), 'Активен');
  assert.equal(await salon.locator('[data-pf-action="apply"]').isDisabled(), true);
  assert.equal(await tab.locator('[data-pf-card="retail/shop"] .badge', { hasText: 'По умолчанию' }).count(), 1);
  assert.equal(await tab.locator('.pf-card.is-active').count(), 1);

  // The sample screen of the default profile is always the same.
  await tab.locator('[data-pf-card="retail/shop"] [data-pf-action="preview"]').click();
  const modal = page.locator('.modal');
  await modal.locator('.modal-title', { hasText: 'Оптовая и розничная торговля — пример экрана' }).waitFor();
  assert.match(await modal.locator('.pf-total').textContent(), /Итого: 26/);
  assert.equal(await modal.locator('.pf-table tbody tr').count(), 6);
  // A profile's keys come in byte order.
  assert.deepEqual(await modal.locator('.pf-docs .btn').allTextContents(),
    ['Накладная', 'Бланк заказа', 'Прайс-лист', 'Чек', 'Возврат товара', 'Отчёт по выручке']);
  await page.screenshot({ path: `${artifacts}/profile-preview.png` });
  await page.keyboard.press('Escape');

  const korfa = tab.locator('[data-pf-card="furniture_franchise/korfa"]');
  await korfa.locator('[data-pf-action="apply"]').click();
  await toast(page, 'Профиль «Франшиза Корфа» применён');
  assert.ok(await korfa.evaluate((e) => e.classList.contains('is-active')));
  assert.equal(await korfa.locator('.badge', { hasText: 'Активен' }).count(), 1);
  assert.equal(await salon.locator('[data-pf-action="apply"]').textContent(), 'Применить');
  assert.equal(await salon.locator('.badge', { hasText: 'Активен' }).count(), 0);
  assert.equal(await navHidden(page, '.nav-item[data-view="warehouse"]'), true);
  assert.equal(await navHidden(page, '.nav-item[data-view="products"]'), true);
  assert.equal(await cluster(page), 'furniture_franchise');

  await tab.locator('[data-pf-card="retail/shop"] [data-pf-action="apply"]').click();
  await toast(page, 'Профиль «Оптовая и розничная торговля» применён');
  assert.equal(await navHidden(page, '.nav-item[data-view="warehouse"]'), false);
  assert.equal(await navHidden(page, '.nav-item[data-view="products"]'), false);
  assert.equal(await navText(page, 'orders'), 'Заказы');
  assert.equal(await page.getAttribute('#nav .nav-item[data-view="orders"]', 'data-i18n'), 'nav.view.orders');
  assert.equal(await cluster(page), 'retail');
  assert.equal((await call(page, 'profile_status')).selected, 'retail/shop');
  await page.screenshot({ path: `${artifacts}/profile-tab.png` });
  assert.deepEqual(problems, []);
});

test('the about tab: revision, the fallback requisites with their hint, the consent and the legal texts', async () => {
  await openTab(page, 'about');
  const about = page.locator('#panel-about');
  await about.locator('#about-version', { hasText: 'Редакция юридических документов — от 2026-01-01.' }).waitFor();
  assert.match(await about.locator('.kv-table').textContent(), /ООО «Тарвик»/);
  await about.locator('.section-hint', { hasText: 'реквизиты-заглушки' }).waitFor();
  assert.match(await about.locator('.about-consent').textContent(),
    /^Лицензия принята \d{4}-\d{2}-\d{2} \d{2}:\d{2} \(редакция от 2026-01-01\)\.$/);
  await about.locator('[data-legal="privacy"]').click();
  await page.locator('.modal .modal-title', { hasText: 'Политика обработки персональных данных' }).waitFor();
  assert.ok((await page.locator('.modal .legal-text').textContent()).length > 100);
  await page.locator('.modal .modal-footer .btn.primary', { hasText: 'Закрыть' }).click();
  assert.equal(await page.locator('.modal').count(), 0);
  assert.deepEqual(problems, []);
});

test('the selection survives a restart, and the profile palette shows over the dark scheme', async () => {
  await app.stop();
  app = await startApp({ dataHome, profile: null });
  await page.context().close();
  ({ page, problems } = await openRussianPage(app));
  await passGate(page, { setup: false });
  await page.locator('#view > *').first().waitFor();
  assert.equal(await wizard(page).count(), 0);
  assert.equal(await cluster(page), 'retail');
  // Over the light scheme only the accent colours are laid.
  const light = await page.evaluate(async () => {
    (await import('/js/theme.js')).setThemeMode('light');
    const style = getComputedStyle(document.body);
    return [style.getPropertyValue('--accent').trim(), style.getPropertyValue('--bg').trim()];
  });
  assert.equal(light[0], '#4f8cff');
  assert.notEqual(light[1], '#0f1420');
  const bg = await page.evaluate(async () => {
    (await import('/js/theme.js')).setThemeMode('dark');
    return getComputedStyle(document.body).getPropertyValue('--bg').trim();
  });
  assert.equal(bg, '#0f1420');
  assert.deepEqual(problems, []);
});

// Replaces the page's command channel for the named commands; the rest reach the program.
async function stubCommands(p, replies) {
  await p.evaluate(async (stubs) => {
    const { setTransport } = await import('/js/bridge.js');
    window.__calls = [];
    setTransport({
      async invoke(cmd, args) {
        window.__calls.push(cmd);
        if (Object.prototype.hasOwnProperty.call(stubs, cmd)) {
          const r = stubs[cmd];
          return r && r.reject ? { ok: false, error: { message: r.reject } } : { ok: true, value: r };
        }
        const res = await fetch('/ipc', {
          method: 'POST',
          // The key the page took from its printed address.
          headers: {
            'Content-Type': 'application/json',
            'X-Tarvik-Bridge': '1',
            'X-Tarvik-Key': sessionStorage.getItem('tarvik.serveKey'),
          },
          body: JSON.stringify({ cmd, args }),
        });
        return res.json();
      },
      subscribe() {},
    });
  }, replies);
}

test('the wizard with consent already given, an empty cluster, a kept choice and "Позже"', async () => {
  await stubCommands(page, {
    list_profiles: [{ id: 'retail/shop', cluster: 'retail', subtype: 'shop', name: 'Магазин', description: '' }],
    legal_documents: { version: '2026-01-01', eula: '', privacy: 'ПОЛИТИКА', consent_current: true },
    legal_accept_consent: { reject: 'не должно вызываться' },
  });
  const result = page.evaluate(async () => (await import('/js/onboarding.js')).runOnboarding(document.body, { canDefer: true }));
  const onb = wizard(page);
  await onb.locator('.onb-legal', { hasText: 'Текст лицензионного соглашения недоступен.' }).waitFor();
  assert.equal(await onb.locator('#onb-consent').isChecked(), true);
  assert.equal(await onb.locator('[data-onb="later"]').isDisabled(), false);
  await onb.locator('[data-onb="next-consent"]').click();
  await onb.locator('.onb-step', { hasText: 'Шаг 2 из 4' }).waitFor();
  assert.equal(await page.evaluate(() => window.__calls.includes('legal_accept_consent')), false);

  await onb.locator('[data-onb="pick-cluster"][data-id="retail"]').click();
  await onb.locator('[data-onb="next-cluster"]').click();
  await onb.locator('[data-onb="pick-profile"][data-id="retail/shop"]').click();
  await onb.locator('[data-onb="back"]').click();
  // Another cluster keeps the profile chosen before; this one has no profiles.
  await onb.locator('[data-onb="pick-cluster"][data-id="services"]').click();
  await onb.locator('[data-onb="next-cluster"]').click();
  await onb.locator('.onb-title', { hasText: 'Какой у вас формат — авто и техобслуживание?' }).waitFor();
  assert.equal(await onb.locator('[data-onb="pick-profile"]').count(), 0);
  assert.equal(await onb.locator('[data-onb="next-profile"]').isDisabled(), false);
  await onb.locator('[data-onb="next-profile"]').click();
  await onb.locator('.onb-summary-name', { hasText: 'Магазин' }).waitFor();
  await onb.locator('[data-onb="later"]').click();
  assert.equal(await result, false);
  assert.equal(await onb.count(), 0);
  assert.deepEqual(problems, []);
});

test('a database that already holds data starts with the default profile and no wizard', async () => {
  const home = mkdtempSync(join(tmpdir(), 'tarvik-onboarding-data-'));
  let other = await startApp({ dataHome: home, profile: null });
  let opened = await openRussianPage(other);
  try {
    await passGate(opened.page, { setup: true });
    await wizard(opened.page).locator('.onb-step').waitFor();
    await call(opened.page, 'create_company', { input: { name: 'ООО Ромашка' } });
    await opened.page.context().close();
    await other.stop();
    other = await startApp({ dataHome: home, profile: null });
    opened = await openRussianPage(other);
    await passGate(opened.page, { setup: false });
    await opened.page.locator('#view > *').first().waitFor();
    assert.equal(await wizard(opened.page).count(), 0);
    assert.equal((await call(opened.page, 'profile_status')).selected, 'retail/shop');
    assert.deepEqual(opened.problems, []);
  } finally {
    await opened.page.context().close();
    await other.stop();
    rmSync(home, { recursive: true, force: true });
  }
});

test('a copy of the program in a folder without resources offers its built-in presets', async () => {
  const place = mkdtempSync(join(tmpdir(), 'tarvik-copy-'));
  const home = mkdtempSync(join(tmpdir(), 'tarvik-copy-data-'));
  const bin = join(place, 'tarvik');
  copyFileSync(binary, bin);
  chmodSync(bin, 0o755);
  assert.deepEqual(readdirSync(place), ['tarvik']);
  const copy = await startApp({ dataHome: home, profile: null, bin });
  const opened = await openRussianPage(copy);
  try {
    const p = opened.page;
    await passGate(p, { setup: true });
    const onb = wizard(p);
    await onb.locator('#onb-consent').check();
    await onb.locator('[data-onb="next-consent"]').click();
    await onb.locator('[data-onb="pick-cluster"][data-id="retail"]').click();
    await onb.locator('[data-onb="next-cluster"]').click();
    await onb.locator('[data-onb="pick-profile"][data-id="retail/shop"]').click();
    assert.equal((await call(p, 'list_profiles')).length, 25);
    await onb.locator('[data-onb="next-profile"]').click();
    await onb.locator('[data-onb="apply"]').click();
    await onb.waitFor({ state: 'detached' });
    await p.locator('#view > *').first().waitFor();
    assert.equal((await call(p, 'profile_status')).selected, 'retail/shop');
    assert.equal((await call(p, 'get_profile')).id, 'retail/shop');
    assert.deepEqual(opened.problems, []);
  } finally {
    await opened.page.context().close();
    await copy.stop();
    rmSync(place, { recursive: true, force: true });
    rmSync(home, { recursive: true, force: true });
  }
});
