// Settings, dashboard and the two wizards in serve mode: appearance choices
// survive a restart; tabs of subsystems not in this build stay calm.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, launchBrowser, openPage, artifacts } from './harness.mjs';

const dataHome = mkdtempSync(join(tmpdir(), 'tarvik-settings-'));
let app;
let chrome;
let page;
let problems;

before(async () => {
  app = await startApp({ dataHome });
  chrome = await launchBrowser();
});

after(async () => {
  await chrome?.close();
  await app?.stop();
  rmSync(dataHome, { recursive: true, force: true });
});

const gate = (p) => p.locator('.onboarding.auth-gate');

// Headless chromium prefers English; the texts checked here are the Russian ones.
async function openRussianPage() {
  const opened = await openPage(chrome.browser, app.url);
  await opened.page.evaluate(() => localStorage.setItem('tarvium.locale', 'ru'));
  await opened.page.reload();
  return opened;
}
const body = (p, attr) => p.evaluate((a) => document.body.getAttribute(a), attr);

async function signIn(p, { setup }) {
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
  await p.locator('#view > *').first().waitFor();
}

async function openSettings(p) {
  await p.click('[data-view="settings"]');
  await p.locator('#panel-appearance .appearance-section').first().waitFor();
}

// Screenshots wait for entrance animations, so they show the settled look; a
// tall one stretches the window because the view scrolls inside the frame.
async function shot(p, name, { tall } = {}) {
  const size = p.viewportSize();
  if (tall) await p.setViewportSize({ width: size.width, height: tall });
  await p.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
    .map((a) => a.finished.catch(() => {}))));
  await p.screenshot({ path: `${artifacts}/${name}.png` });
  if (tall) await p.setViewportSize(size);
}

const toast = (p, text) => p.locator('#toast', { hasText: text }).waitFor({ state: 'visible' });

test('an owner registers at the gate and the dashboard opens calmly without reports', async () => {
  ({ page, problems } = await openRussianPage());
  await signIn(page, { setup: true });
  // The sync card shows this device's state, not a note that the section is still to come.
  await page.locator('#view .sync-card dl').waitFor();
  assert.equal(await page.locator('#view .sync-card', { hasText: 'Раздел появится в следующей версии' }).count(), 0);
  assert.equal(await page.locator('#view', { hasText: 'Ошибка' }).count(), 0);
  await shot(page, 'dashboard-light');
});

test('settings: tab strip, the requisites form, the print tab, calm notes for missing subsystems, the version in the about tab', async () => {
  await openSettings(page);
  const tabs = await page.locator('#settings-seg [data-tab]').allTextContents();
  assert.deepEqual(tabs, ['Внешний вид', 'Мои реквизиты', 'Печать PDF', 'Профиль', 'Резервные копии', 'О программе',
    'Язык', 'Уведомления']);
  // Every panel has been filled once the last awaited tab is drawn.
  await page.locator('#panel-notify #notify-form').waitFor({ state: 'attached' });
  assert.equal(await page.textContent('#panel-notify #notify-token-hint'),
    'Смена адреса сервера Bot API удаляет сохранённый токен, если при сохранении не введён новый.');
  // The organisation's requisites are kept by the companies subsystem, which is there.
  await page.click('#settings-seg [data-tab="requisites"]');
  await page.locator('#panel-requisites #requisites-form').waitFor();
  // The print tab shows the printing browser's state.
  await page.click('#settings-seg [data-tab="print"]');
  await page.locator('#panel-print .print-card .print-state').waitFor();
  await page.click('#settings-seg [data-tab="backups"]');
  await page.locator('#panel-backups #backup-create', { hasText: 'Создать копию сейчас' }).waitFor();
  // The profiles subsystem is there: its tab lists the profiles, the one selected at start marked.
  await page.click('#settings-seg [data-tab="profile"]');
  await page.locator('#panel-profile .pf-card.is-active[data-pf-card="retail/shop"]').waitFor();
  assert.equal(await page.locator('.view-panel:not([hidden])').count(), 1);
  await page.click('#settings-seg [data-tab="about"]');
  await page.locator('#about-version', { hasText: 'версия 0.5.0' }).waitFor();

  // The language tab switches the interface and back, and stays open through the view's redraw.
  const languageTabOpen = async (code) => {
    await page.locator(`#panel-language .lang-card.is-active[data-lang-set="${code}"]`).waitFor();
    assert.equal(await page.getAttribute('#settings-seg [data-tab="language"]', 'aria-selected'), 'true');
    assert.equal(await page.locator('#settings-seg .is-active').count(), 1);
    assert.deepEqual(await page.$$eval('.view-panel:not([hidden])', (els) => els.map((e) => e.id)), ['panel-language']);
  };
  await page.click('#settings-seg [data-tab="language"]');
  await page.click('[data-lang-set="en"]');
  await toast(page, 'Interface language changed');
  await page.locator('#settings-seg [data-tab="appearance"]', { hasText: 'Appearance' }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  await languageTabOpen('en');
  await page.click('[data-lang-set="ru"]');
  await page.locator('#settings-seg [data-tab="appearance"]', { hasText: 'Внешний вид' }).waitFor();
  await languageTabOpen('ru');
  await page.click('#settings-seg [data-tab="appearance"]');
  await shot(page, 'settings-light', { tall: 2300 });
});

test('appearance: dark scheme, an accent and compact mode apply at once and survive a restart', async () => {
  await openSettings(page);
  await page.click('[data-mode-set="dark"]');
  await toast(page, 'Тёмная схема');
  await page.click('[data-accent-set="#f59e0b"]');
  await page.check('#compact-mode');
  assert.equal(await body(page, 'data-theme-mode'), 'dark');
  assert.equal(await body(page, 'data-theme-preference'), 'dark');
  const look = await page.evaluate(() => ({
    classes: [...document.body.classList],
    accent: document.body.style.getPropertyValue('--accent'),
    strong: document.body.style.getPropertyValue('--accent-strong'),
  }));
  assert.ok(look.classes.includes('has-accent') && look.classes.includes('compact-mode'), look.classes.join(' '));
  assert.equal(look.accent, '#f59e0b');
  assert.equal(look.strong, '#f8b648');
  assert.equal(await page.locator('[data-accent-set].is-active').getAttribute('data-accent-set'), '#f59e0b');
  assert.equal(await page.locator('#accent-clear').isDisabled(), false);
  await shot(page, 'settings-dark', { tall: 2300 });

  // The saves run in the background; wait until the file holds all three.
  await page.waitForFunction(async () => {
    const s = await (await import('/js/api.js')).getUiSettings();
    return s.theme_mode === 'dark' && s.accent_color === '#f59e0b' && s.compact_mode === true;
  });
  assert.deepEqual(problems, []);

  await app.stop();
  app = await startApp({ dataHome });
  await page.context().close();
  ({ page, problems } = await openRussianPage());
  // The look is applied before the gate.
  await gate(page).waitFor({ timeout: 15000 });
  assert.equal(await body(page, 'data-theme-mode'), 'dark');
  assert.equal(await page.evaluate(() => document.body.style.getPropertyValue('--accent')), '#f59e0b');
  assert.ok(await page.evaluate(() => document.body.classList.contains('compact-mode')));
  assert.ok(await page.evaluate(() => document.body.classList.contains('has-accent')));

  await signIn(page, { setup: false });
  await shot(page, 'dashboard-dark');
  await openSettings(page);
  assert.equal(await page.locator('[data-mode-set].is-active').getAttribute('data-mode-set'), 'dark');
  assert.equal(await page.locator('[data-mode-set="dark"]').getAttribute('aria-pressed'), 'true');
  assert.equal(await page.locator('[data-accent-set].is-active').getAttribute('data-accent-set'), '#f59e0b');
  assert.ok(await page.isChecked('#compact-mode'));
  assert.deepEqual(problems, []);
});

test('appearance: theme card, images and the order-creation switch save through ui.json', async () => {
  await openSettings(page);
  const hint = await page.locator('[data-section="theme"] .section-hint').textContent();
  assert.match(hint, /Торговля и производство/);
  await page.click('[data-theme-switch="retail-2"]');
  await toast(page, 'Тема применена');
  assert.equal(await body(page, 'data-theme'), 'tarvium-2');
  await page.locator('#theme-clear').waitFor();

  // A tiny PNG as the logo; a text file is refused before anything is read.
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
  await page.setInputFiles('#logo-file', { name: 'x.txt', mimeType: 'text/plain', buffer: Buffer.from('hi') });
  await toast(page, 'Поддерживаются только изображения');
  await page.setInputFiles('#logo-file', { name: 'logo.png', mimeType: 'image/png', buffer: png });
  await toast(page, 'Логотип обновлён');
  assert.match(await page.getAttribute('.brand-logo', 'src'), /^data:image\/png;base64,/);
  assert.equal(await page.textContent('#logo-state'), 'Пользовательский логотип');
  await page.click('#logo-reset');
  await toast(page, 'Логотип сброшен');
  assert.equal(await page.getAttribute('#logo-preview', 'src'), '/logo.svg');

  await page.uncheck('#print-after-create');
  await toast(page, 'Окно печати выключено');
  const saved = await page.evaluate(async () => (await import('/js/api.js')).getUiSettings());
  assert.equal(saved.theme, 'retail-2');
  assert.equal(saved.logo, null);
  assert.equal(saved.print_after_create, false);
  assert.deepEqual(problems, []);
});

// The remaining tests replace the page's command channel, so they run last.
async function stubCommands(p, replies) {
  await p.evaluate(async (stubs) => {
    const { setTransport } = await import('/js/bridge.js');
    setTransport({
      async invoke(cmd, args) {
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

test('dashboard with data: stat cards, pulse card with a goal, breakdowns and the sync card', async () => {
  const days = Array.from({ length: 20 }, (_, i) => ({
    date: `2024-05-${String(i + 1).padStart(2, '0')}`, amount: 18000 + ((i * 5) % 7) * 4200 + i * 900, count: 1 + (i % 4),
  }));
  await stubCommands(page, {
    dashboard_summary_report: {
      total_orders: 137, total_leads: 58, total_clients: 91, total_revenue: 1284500,
      orders_by_status: { pending: 4, new: 9, confirmed: 12, in_progress: 21, assembled: 8, delivered: 17, completed: 61, cancelled: 5 },
      leads_by_status: { new: 14, contacted: 11, qualified: 9, negotiation: 6, deal: 12, lost: 4, junk: 2 },
    },
    sync_status: {
      device_name: 'Касса-1', device_id: 'a1b2c3', shop_id: null, shop_prefix: null, enabled: true,
      peers_online: 1, peers_total: 2, last_sync_at: null,
    },
    revenue_trend_report: days,
  });
  await page.evaluate(() => localStorage.removeItem('tarvik.pulse.month-plan.v1'));
  const nav = () => page.evaluate(async () => (await import('/js/router.js')).navigate('dashboard'));
  await nav();
  await page.locator('.pulse-card').waitFor();
  assert.equal(await page.locator('.stat.link').count(), 4);
  assert.equal(await page.locator('.sync-card').textContent().then((t) => t.includes('не привязана')), true);
  assert.equal(await page.locator('.pulse-svg [data-ring]').count(), 0);

  // Set the month goal, then the rings show fulfilment.
  await page.click('[data-pulse-plan="toggle"]');
  await page.fill('[data-pulse-input="revenue"]', '1780000');
  await page.fill('[data-pulse-input="orders"]', '488');
  await page.click('[data-pulse-plan="save"]');
  await page.locator('.pulse-svg [data-ring="revenue"]').waitFor();
  assert.equal(await page.locator('[data-pulse-edit]').isHidden(), true);
  assert.equal(await page.inputValue('[data-pulse-input="revenue"]'), '1\u00a0780\u00a0000,00');
  assert.match(await page.locator('.pulse-svg').textContent(), /137 из 488/);

  // Enter on a focused stat card opens its section.
  await page.focus('.stat.link[data-nav="clients"]');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.body.dataset.view === 'clients');
  await nav();
  await page.locator('.pulse-card').waitFor();
  await shot(page, 'dashboard-data-dark', { tall: 1300 });
  await page.evaluate(async () => (await import('/js/theme.js')).setThemeMode('light'));
  await shot(page, 'dashboard-data-light', { tall: 1300 });
  assert.deepEqual(problems, []);
});

test('requisites prompt: saving creates and marks the organisation; putting it off is remembered', async () => {
  await stubCommands(page, { create_company: { id: 7, name: 'ООО Ромашка' }, set_org_company: null });
  await page.evaluate(() => localStorage.removeItem('requisites_prompt_deferred'));
  const open = () => page.evaluate(async () => { (await import('/js/views/settings.js')).openRequisitesModal(); });
  await open();
  await page.locator('.modal #requisites-form').waitFor();
  await page.waitForFunction(() => document.activeElement?.getAttribute('name') === 'name');
  await page.fill('.modal [name="name"]', '  ООО Ромашка ');
  await page.fill('.modal [name="inn"]', '7701234567');
  await page.click('.modal button[type="submit"]');
  await toast(page, 'Реквизиты сохранены');
  assert.equal(await page.locator('.modal').count(), 0);
  assert.equal(await page.evaluate(() => localStorage.getItem('requisites_prompt_deferred')), null);

  await open();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.modal').count(), 0);
  assert.equal(await page.evaluate(() => localStorage.getItem('requisites_prompt_deferred')), '1');
  assert.deepEqual(problems, []);
});

test('markup in stored values reaches the requisites, about and profile tabs as text', async () => {
  const script = '<script>document.title = "x"</script>Текст соглашения';
  await stubCommands(page, {
    get_org_company: { id: 3, name: 'ООО <b>Ромашка</b>', inn: '<i>7701</i>', legal_address: '', actual_address: '' },
    legal_documents: {
      version: '2026-01-01', eula: script, privacy: '—', consent_accepted_at: null,
      requisites: { org_name: '<u>Правообладатель</u>', org_inn: '<img src="x">', org_email: 'a@b.ru' },
    },
    list_profiles: [{ id: 'retail/<i>', name: '<i>Магазин</i>', cluster: 'retail', description: '<u>описание</u>', documents: {}, palette: {} }],
  });
  await openSettings(page);
  const text = (selector) => page.textContent(selector);
  await page.click('#settings-seg [data-tab="requisites"]');
  await page.locator('#panel-requisites #requisites-form').waitFor();
  await page.click('#settings-seg [data-tab="about"]');
  await page.locator('#panel-about .kv-table').waitFor();
  await page.click('#settings-seg [data-tab="profile"]');
  await page.locator('#panel-profile .pf-card').waitFor();
  for (const [selector, shown] of [
    ['#panel-requisites .section-hint', 'Реквизиты попадают в шапку PDF-документов. Сохранение обновит компанию «ООО <b>Ромашка</b>».'],
    ['#panel-about .kv-table tr:nth-child(1) td', '<u>Правообладатель</u>'],
    ['#panel-about .kv-table tr:nth-child(2) td', '<img src="x">'],
    ['#panel-profile .pf-name', '<i>Магазин</i>'],
    ['#panel-profile .pf-desc', '<u>описание</u>'],
  ]) assert.equal(await text(selector), shown, selector);
  assert.equal(await page.inputValue('#panel-requisites [name="inn"]'), '<i>7701</i>');
  assert.equal(await page.getAttribute('#panel-profile .pf-card', 'data-pf-card'), 'retail/<i>');
  assert.equal(await page.locator('#panel-requisites b, #panel-about :is(u, img), #panel-profile :is(i, u)').count(), 0);

  // The preview of that card opens, and the licence text stays text in its window.
  await page.click('#panel-profile [data-pf-action="preview"]');
  await page.locator('.modal .pf-preview .pf-fig').first().waitFor();
  await page.keyboard.press('Escape');
  await page.click('#settings-seg [data-tab="about"]');
  await page.click('#panel-about [data-legal="eula"]');
  assert.equal(await text('.modal .legal-text'), script);
  assert.equal(await page.locator('.modal script').count(), 0);
  assert.notEqual(await page.title(), 'x');
  await page.keyboard.press('Escape');
  assert.deepEqual(problems, []);
});

test('first-run wizard: consent, vertical, profile, apply; a failed apply keeps the choice', async () => {
  await stubCommands(page, {
    list_profiles: [
      { id: 'beauty/salon', cluster: 'beauty', subtype: 'salon', name: 'Салон красоты', description: 'Записи и мастера' },
      { id: 'retail/shop', cluster: 'retail', subtype: 'shop', name: 'Магазин', description: 'Розница' },
    ],
    legal_documents: { eula: 'ТЕКСТ СОГЛАШЕНИЯ', privacy: 'ТЕКСТ ПОЛИТИКИ', consent_current: false },
    legal_accept_consent: null,
    apply_profile: { reject: 'профиль повреждён' },
  });
  const result = page.evaluate(async () => (await import('/js/onboarding.js')).runOnboarding());
  const onb = page.locator('.onboarding:not(.auth-gate)');
  await onb.locator('.onb-step', { hasText: 'Шаг 1 из 4 — Согласие с лицензией' }).waitFor();
  assert.equal(await onb.locator('[data-onb="next-consent"]').isDisabled(), true);
  await onb.locator('[data-onb="show-privacy"]').click();
  await onb.locator('.onb-legal', { hasText: 'ТЕКСТ ПОЛИТИКИ' }).waitFor();
  await onb.locator('#onb-consent').check();
  await onb.locator('[data-onb="next-consent"]').click();

  await onb.locator('[data-onb="pick-cluster"][data-id="beauty"]').click();
  await onb.locator('[data-onb="next-cluster"]').click();
  await onb.locator('.onb-title', { hasText: 'Какой у вас формат — красота и здоровье?' }).waitFor();
  assert.equal(await onb.locator('[data-onb="pick-profile"]').count(), 1);
  assert.equal(await onb.locator('[data-onb="next-profile"]').isDisabled(), true);
  await onb.locator('[data-onb="pick-profile"]').click();
  await onb.locator('[data-onb="next-profile"]').click();
  await onb.locator('.onb-summary-name', { hasText: 'Салон красоты' }).waitFor();
  assert.doesNotMatch(await onb.locator('.onb-body').textContent(), /null|undefined/);
  await shot(page, 'onboarding-summary');

  await onb.locator('[data-onb="apply"]').click();
  await onb.locator('.onb-error', { hasText: 'Не удалось применить профиль: профиль повреждён' }).waitFor();

  await stubCommands(page, { apply_profile: { id: 'beauty/salon', cluster: 'beauty', palette: { '--accent': '#ff6cb8' } } });
  await onb.locator('[data-onb="apply"]').click();
  await onb.locator('.onb-ok', { hasText: 'Готово, открываем систему…' }).waitFor();
  assert.equal(await result, true);
  assert.equal(await onb.count(), 0);
  assert.equal(await body(page, 'data-cluster'), 'beauty');
  assert.deepEqual(problems, []);
});

test('step wizard: validation, chips, skip and the result of finish and cancel', async () => {
  const run = (startIndex) => page.evaluate(async (start) => {
    const { openWizard } = await import('/js/wizard.js');
    window.__wz = openWizard({
      title: 'Новый лид',
      startIndex: start,
      steps: [
        { key: 'who', title: 'Кто', render: () => '<input name="who">', validate: (c) => (c.q('input').value ? '' : 'Укажите имя') },
        { key: 'extra', label: 'Детали', optional: true, render: () => '<textarea></textarea>' },
        { key: 'done', title: 'Итог', render: () => '<p>ok</p>' },
      ],
    });
    return true;
  }, startIndex);

  await run(0);
  const wz = page.locator('.wz-overlay');
  assert.equal(await wz.locator('.wz-chip').nth(2).isDisabled(), true);
  await wz.locator('.wz-foot .btn.primary').click();
  await wz.locator('.wz-err', { hasText: 'Укажите имя' }).waitFor();
  await wz.locator('input[name="who"]').fill('Анна');
  await page.keyboard.press('Enter');
  await wz.locator('.wz-progress', { hasText: 'Шаг 2 из 3' }).waitFor();
  assert.equal(await wz.locator('.wz-foot .btn', { hasText: 'Пропустить' }).isVisible(), true);
  await wz.locator('.wz-foot .btn', { hasText: 'Пропустить' }).click();
  await wz.locator('.wz-foot .btn.primary', { hasText: 'Готово' }).click();
  assert.equal(await page.evaluate(() => window.__wz), true);
  assert.equal(await wz.count(), 0);

  await run(9);
  await wz.locator('.wz-progress', { hasText: 'Шаг 3 из 3' }).waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.__wz), false);
  assert.equal(await wz.count(), 0);
  assert.deepEqual(problems, []);
});
