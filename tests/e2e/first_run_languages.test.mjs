// The screens before the frame, in a language picked on them: the owner's registration, the
// first run and, on another device, the sign-in. Each is opened in Russian (the page's default
// here), switched on the screen itself, and must then show no Cyrillic letter: whatever is
// typed is Latin, so any Cyrillic is the program's own. The built-in names it shows (the
// profiles, the first account, the seeded order fields) read in the language picked.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, launchBrowser, openPage, artifacts } from './harness.mjs';

const CYRILLIC = /[\u0400-\u04ff]/;
let chrome;
before(async () => {
  chrome = await launchBrowser();
});
after(async () => {
  await chrome?.close();
});

// The texts a person sees in `selector`: its lines, the placeholders, the options of its
// selects. The licence is left out: it is the document as issued, in Russian; so are the
// languages' own names in the language choice.
const cyrillicIn = (page, selector) => page.evaluate((sel) => {
  const texts = [];
  for (const root of document.querySelectorAll(sel)) {
    const legal = root.querySelector('.onb-legal');
    const picker = root.querySelector('select[data-lang-picker]');
    const own = (line) => legal?.innerText.includes(line) || [...(picker?.options ?? [])].some((o) => o.textContent === line);
    for (const line of root.innerText.split('\n')) if (!own(line.trim())) texts.push(line);
    for (const el of root.querySelectorAll('input[placeholder]')) texts.push(el.placeholder);
    for (const el of root.querySelectorAll('select:not([data-lang-picker])')) for (const o of el.options) texts.push(o.textContent);
    texts.push(root.getAttribute('aria-label') ?? '');
  }
  return [...new Set(texts.map((s) => s.trim()))].filter((s) => /[\u0400-\u04ff]/.test(s));
}, selector);

const bundle = (page, code) => page.evaluate(async (c) => (await import(`/locales/${c}.js`)).default, code);

async function pickLanguage(page, scope, code) {
  await page.locator(`${scope} select[data-lang-picker]`).selectOption(code);
  await page.waitForFunction((c) => document.documentElement.lang === c, code);
}

async function noCyrillic(page, selector, what) {
  assert.deepEqual(await cyrillicIn(page, selector), [], what);
}

const call = (page, name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);

for (const code of ['de', 'ar']) {
  test(`the first run and the sign-in in ${code}, picked on the screen`, async () => {
    const dataHome = mkdtempSync(join(tmpdir(), `tarvik-first-run-${code}-`));
    const app = await startApp({ dataHome, profile: null });
    try {
      const first = await openPage(chrome.browser, app.url);
      const page = first.page;
      const gate = '.onboarding.auth-gate';
      await page.locator(gate).waitFor({ timeout: 15000 });
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'ru');
      assert.ok((await cyrillicIn(page, gate)).length > 0, 'the gate starts in Russian');
      await page.locator(`${gate} input`).first().fill('Owner');
      await pickLanguage(page, gate, code);
      assert.equal(await page.evaluate(() => document.documentElement.dir), code === 'ar' ? 'rtl' : 'ltr');
      // What was typed stays through the change of language.
      assert.equal(await page.locator(`${gate} input`).first().inputValue(), 'Owner');
      await noCyrillic(page, gate, 'registration');
      const words = await bundle(page, code);

      const inputs = page.locator(`${gate} input`);
      await inputs.nth(1).fill('owner');
      await inputs.nth(3).fill('secret123');
      await inputs.nth(4).fill('secret123');
      await page.locator(`${gate} .onb-footer .btn.primary`).click();
      await page.locator(gate).waitFor({ state: 'detached' });

      // The first run keeps the language picked before the account existed.
      const onb = '.onboarding:not(.auth-gate)';
      await page.locator(`${onb} #onb-consent`).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), code);
      await noCyrillic(page, onb, 'consent');
      await page.locator(`${onb} #onb-consent`).check();
      await page.locator(`${onb} [data-onb="next-consent"]`).click();
      await page.locator(`${onb} [data-onb="pick-cluster"][data-id="retail"]`).click();
      await page.locator(`${onb} [data-onb="next-cluster"]`).click();
      await page.locator(`${onb} [data-onb="pick-profile"][data-id="retail/shop"]`).waitFor();
      await noCyrillic(page, onb, 'profiles');
      const card = page.locator(`${onb} [data-onb="pick-profile"][data-id="retail/furniture"]`);
      assert.equal(await card.locator('.onb-name').textContent(), words['builtin.profile.retail.furniture.name']);
      assert.equal(await card.locator('.onb-desc').textContent(), words['builtin.profile.retail.furniture.about']);
      await page.screenshot({ path: `${artifacts}/first-run-${code}-profiles.png` });
      await page.locator(`${onb} [data-onb="pick-profile"][data-id="retail/shop"]`).click();
      await page.locator(`${onb} [data-onb="next-profile"]`).click();
      assert.equal(await page.locator(`${onb} .onb-summary-name`).textContent(), words['builtin.profile.retail.shop.name']);
      await noCyrillic(page, onb, 'summary');
      await page.locator(`${onb} [data-onb="apply"]`).click();
      await page.waitForFunction(() => document.body.dataset.view === 'dashboard', null, { timeout: 20000 });

      // The bell is mounted once the language is known, and says so in it.
      assert.equal(await page.getAttribute('#notif-btn', 'title'), words['shell.notif.title']);
      // The built-in account and the seeded order fields, as the views list them.
      const admin = words['builtin.account.admin'];
      await page.click('#nav .nav-item[data-view="users"]');
      await page.locator('#view', { hasText: admin }).waitFor({ timeout: 15000 });
      await noCyrillic(page, '#view', 'users');
      await page.click('#nav .nav-item[data-view="calendar"]');
      await page.waitForFunction(() => document.body.dataset.view === 'calendar');
      await page.locator('#view select[data-ref="master"] option', { hasText: admin }).waitFor({ state: 'attached', timeout: 15000 });
      await page.click('#nav .nav-item[data-view="customfields"]');
      await page.waitForFunction(() => document.body.dataset.view === 'customfields');
      await page.locator('#view', { hasText: words['builtin.field.order.floor'] }).waitFor({ timeout: 15000 });
      await page.locator('#view', { hasText: words['builtin.field.order.has_lift'] }).waitFor();
      await noCyrillic(page, '#view', 'custom fields');
      // The owner renames the account: the name shows as written in every language after that.
      const users = await call(page, 'listUsers');
      const seeded = users.find((u) => u.username === 'admin');
      await call(page, 'updateUser', seeded.id, {
        username: 'admin', full_name: 'Chief', email: '', password: '', is_active: seeded.is_active, is_superuser: seeded.is_superuser,
      });
      await page.click('#nav .nav-item[data-view="users"]');
      await page.locator('#view td', { hasText: 'Chief' }).first().waitFor({ timeout: 15000 });
      await call(page, 'logout');
      await first.context.close();

      // Another device: the sign-in screen, switched on the screen, signs in to the same language.
      const second = await openPage(chrome.browser, app.url);
      await second.page.locator(gate).waitFor({ timeout: 15000 });
      assert.equal(await second.page.evaluate(() => document.documentElement.lang), 'ru');
      await pickLanguage(second.page, gate, code);
      await noCyrillic(second.page, gate, 'sign-in');
      await second.page.screenshot({ path: `${artifacts}/first-run-${code}-sign-in.png` });
      const fields = second.page.locator(`${gate} input`);
      await fields.nth(0).fill('owner');
      await fields.nth(1).fill('secret123');
      await second.page.locator(`${gate} .onb-footer .btn.primary`).click();
      await second.page.waitForFunction(() => document.body.dataset.view === 'dashboard', null, { timeout: 20000 });
      assert.equal(await second.page.evaluate(() => document.documentElement.lang), code);
      // Kept for the device: a new start of the page opens in it.
      await second.page.reload();
      await second.page.waitForFunction(() => document.body.dataset.view === 'dashboard', null, { timeout: 20000 });
      assert.equal(await second.page.evaluate(() => document.documentElement.lang), code);
      assert.deepEqual([...first.problems, ...second.problems].filter((p) => !/401|403/.test(p)), []);
      await second.context.close();
    } finally {
      await app.stop();
      rmSync(dataHome, { recursive: true, force: true });
    }
  });
}
