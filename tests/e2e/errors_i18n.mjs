// The back end's errors on screen, in the share of the languages each errors_i18n_* file names,
// so the twelve run side by side: a CSV import with bad rows, a relay that cannot be reached, a
// view refused to a user without the right, a wrong password at sign-in, a client deleted
// meanwhile, a damaged backup restored and a document the browser fails to print. The page
// composes each from its code: the words shown are the bundle's for that code in the
// interface's language (Russian ones in Russian), no translation key shows, and outside the
// Cyrillic languages no Cyrillic letter at all. The data typed is in Latin letters.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { artifacts, startSignedIn, appDir, signInAs } from './harness.mjs';

const RELAY = 'ws://127.0.0.1:9/relay/ws';  // nothing listens there
const CYRILLIC = new Set(['ru', 'uk', 'kk']);

export function errorsInLanguages(langs) {
  let app;
  let chrome;
  let page;
  let problems;
  let shop;
  let order;

  const call = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);

  // The longest fixed part of a code's words in the interface's language: shown only when the
  // page composed the error from that code.
  const wordsOf = (code) => page.evaluate(async (c) => {
    const { translate } = await import('/js/i18n.js');
    const words = translate(`error.code.${c}`, null, null);
    return words.split(/\{[^{}]*\}/).map((s) => s.trim()).sort((a, b) => b.length - a.length)[0];
  }, code);
  const recordWord = (name) => page.evaluate(async (n) => (await import('/js/i18n.js')).translate(`error.record.${n}`, null, null), name);

  const rawKey = (s) => /\b(error|perm|view|shell)\.[a-z_]+\.[\w.]+/.test(s);

  async function check(lang, place, shown, ...codes) {
    const text = shown.map((s) => String(s ?? '').trim()).filter((s) => s !== '').join('\n');
    if (!text) await page.screenshot({ path: `${artifacts}/errors-i18n-${lang}-${place}.png` });
    assert.ok(text !== '', `${lang} ${place}: nothing shown`);
    assert.ok(!rawKey(text), `${lang} ${place}: a raw key in ${JSON.stringify(text)}`);
    if (!CYRILLIC.has(lang)) assert.doesNotMatch(text, /[\u0400-\u04ff]/, `${lang} ${place}`);
    for (const code of codes) {
      const words = await wordsOf(code);
      assert.ok(text.includes(words), `${lang} ${place}: ${JSON.stringify(text)} lacks the words of ${code}: ${JSON.stringify(words)}`);
    }
  }

  async function open(view) {
    await page.evaluate(async (v) => (await import('/js/router.js')).navigate(v), view);
    await page.waitForFunction((v) => document.body.dataset.view === v, view, { timeout: 15000 });
  }

  async function switchLanguage(code) {
    await page.click('#lang-btn');
    await page.click(`#lang-menu .lang-menu-item[data-lang="${code}"]`);
    await page.waitForFunction((c) => document.documentElement.lang === c, code);
  }

  // The error toast that follows `action`, once it says something other than `before`.
  async function errorToast(action) {
    const before = await page.evaluate(() => document.querySelector('#toast')?.textContent ?? '');
    await action();
    await page.waitForFunction((b) => {
      const el = document.querySelector('#toast.error');
      return el && el.getClientRects().length > 0 && el.textContent !== b;
    }, before, { timeout: 60000 });
    return page.textContent('#toast.error');
  }

  before(async () => {
    // A browser that prints nothing: each document fails the way a broken browser fails.
    ({ app, chrome, page, problems } = await startSignedIn({
      locale: 'en-US', ownerName: 'Owner Admin', app: { env: { TARVIK_CHROME_PATH: '/bin/false' } },
    }));
    shop = (await call('createShop', { name: 'North Point', prefix: 'NP', address: 'Main Street 1' })).id;
    await call('createUser', { username: 'plain', full_name: 'Plain User', password: 'plain-pw', is_active: true });
    const buyer = await call('createClient', {
      full_name: 'Paul Buyer', phone: '+1 555 0199', email: null, delivery_address: '', source: 'direct', note: '', company_id: null, shop_id: shop,
    });
    order = await call('createOrder', { client_id: buyer.id, shop_id: shop, status: 'new' });
    await call('setOrderItems', order.id, [{ product_id: null, custom_name: 'Oak table', quantity: 1, price: 1000 }]);
    mkdirSync(join(appDir(app.home), 'backups'), { recursive: true });
    writeFileSync(join(appDir(app.home), 'backups', 'broken.db'), 'not a database\n');
  });

  after(async () => {
    await chrome?.close();
    await app?.stop();
  });

  for (const lang of langs) {
    test(`the errors read in ${lang}`, async () => {
      await switchLanguage(lang);

      // An import whose rows miss a phone and name a trade point that does not exist.
      await open('import');
      const card = '#view .import-card[data-entity="clients"]';
      await page.locator(card).waitFor();
      const csv = 'full_name;phone;shop_name\r\nJane Roe;;North Point\r\nJohn Doe;+1 555 0100;Nowhere\r\nAnn Lee;+1 555 0102;North Point\r\n';
      await page.setInputFiles(`${card} input[type="file"]`, { name: `clients-${lang}.csv`, mimeType: 'text/csv', buffer: Buffer.from(csv) });
      await page.locator(`${card} .import-errors tbody tr`).nth(1).waitFor();
      const rows = await page.$$eval(`${card} .import-errors tbody tr td:nth-child(2)`, (tds) => tds.map((td) => td.textContent));
      assert.equal(rows.length, 2);
      assert.ok(rows[1].includes('Nowhere'), rows[1]);
      await check(lang, 'import row 1', [rows[0]], 'import.cell_empty');
      await check(lang, 'import row 2', [rows[1]], 'import.shop_not_found');

      // A relay nobody answers: the status line says why in the interface's words.
      await open('sync');
      await page.fill('#relayUrl', RELAY);
      await page.fill('#relayRoom', `room-${lang}`);
      await page.fill('#relayToken', `token-${lang}`);
      await page.click('#relayConnectBtn');
      await page.waitForFunction(async () => {
        const status = await (await import('/js/api.js')).relayStatus();
        return typeof status?.status?.last_error_code === 'string';
      }, null, { timeout: 15000, polling: 200 });
      const relayCode = (await call('relayStatus')).status.last_error_code;
      await open('dashboard');
      await open('sync');
      await page.locator('#relayStatusLine').waitFor();
      const relayLine = await page.textContent('#relayStatusLine');
      assert.ok(relayLine.includes(RELAY), relayLine);
      await check(lang, 'relay', [relayLine], relayCode);
      await call('relayDisconnect');

      // A client someone else deleted while this user was about to.
      const gone = await call('createClient', {
        full_name: `Gone ${lang}`, phone: `+1 555 02${langs.indexOf(lang)}0`, email: null, delivery_address: '', source: 'direct', note: '', company_id: null, shop_id: shop,
      });
      await open('dashboard');
      await open('clients');
      await page.locator('#view .clients-view tbody tr', { hasText: `Gone ${lang}` }).locator('[data-act="delete"]').click();
      await page.locator('.modal .confirm-body').waitFor();
      await call('deleteClient', gone.id);
      const goneText = await errorToast(() => page.locator('.modal .modal-footer button').last().click());
      await check(lang, 'deleted client', [goneText], 'record.not_found');
      assert.ok(goneText.includes(await recordWord('clients')), goneText);
      await page.keyboard.press('Escape');

      // A damaged copy restored from the backups tab: refused, the dialog left open.
      await open('dashboard');
      await open('settings');
      await page.click('#settings-seg [data-tab="backups"]');
      await page.locator('#panel-backups [data-restore$="broken.db"]').click();
      await page.locator('.modal .confirm-body').waitFor();
      const damaged = await errorToast(() => page.locator('.modal .modal-footer button').last().click());
      await check(lang, 'damaged backup', [damaged], 'restore.copy_damaged');
      await page.keyboard.press('Escape');
      await page.locator('.modal').waitFor({ state: 'detached' });

      // A document the browser fails to print, from the order card.
      await open('orders');
      await page.locator('#view .orders-view tbody tr', { hasText: order.order_number }).locator('[data-act="view"]').click();
      const blank = page.locator('.modal [data-pdf-doc="order_blank"]');
      const printText = await errorToast(() => blank.click());
      await check(lang, 'print', [printText], 'print.failed');
      await page.keyboard.press('Escape');
      await page.locator('.modal').waitFor({ state: 'detached' });

      // A view refused to a user without the right names the right in words.
      await signInAs(page, 'plain', 'plain-pw');
      await open('users');
      const refusal = page.locator('#view .empty-state');
      await refusal.waitFor();
      await check(lang, 'refusal', [await refusal.innerText()], 'access.denied');

      // A wrong password at the sign-in form.
      await page.evaluate(async () => (await import('/js/api.js')).logout());
      await page.reload();
      await page.waitForSelector('.auth-gate .auth-tabs');
      const inputs = page.locator('.auth-gate input');
      await inputs.nth(0).fill('owner');
      await inputs.nth(1).fill('wrong-password');
      await page.click('.auth-gate .btn.primary');
      await page.waitForFunction(() => document.querySelector('.auth-gate .onb-error')?.textContent);
      await check(lang, 'sign-in', [await page.textContent('.auth-gate .onb-error')], 'auth.wrong_password');

      await signInAs(page, 'owner', 'secret123');
    });
  }

  test('no page errors on the way', () => {
    assert.deepEqual(problems, []);
  });
}
