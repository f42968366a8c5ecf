// The back end's errors on screen in five languages of three scripts, Arabic right to left
// among them: a CSV import with bad rows, a relay that cannot be reached, a view refused to a
// user without the right, and a wrong password at sign-in. The page composes each from its
// code: no Cyrillic of the program's own and no translation key shows. The data typed is in
// Latin letters.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { artifacts, startSignedIn } from './harness.mjs';

const LANGS = ['en', 'de', 'ar', 'fr', 'zh'];
const RELAY = 'ws://127.0.0.1:9/relay/ws';  // nothing listens there

let app;
let chrome;
let page;
let problems;

const call = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);

// Cyrillic letters, or a text shaped like one of the page's keys.
const foreign = (s) => /[\u0400-\u04ff]/.test(s) || /\b(error|perm|view|shell)\.[a-z_]+\.[\w.]+/.test(s);

async function signIn(username, password) {
  await page.evaluate(async ([u, p]) => {
    const api = await import('/js/api.js');
    await api.logout().catch(() => {});
    await api.login(u, p);
  }, [username, password]);
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.view === 'dashboard', null, { timeout: 20000 });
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

function check(lang, place, texts) {
  const shown = texts.map((s) => s.trim()).filter((s) => s !== '');
  assert.ok(shown.length > 0, `${lang} ${place}: nothing shown`);
  const bad = shown.filter(foreign);
  assert.deepEqual(bad, [], `${lang} ${place}`);
}

before(async () => {
  ({ app, chrome, page, problems } = await startSignedIn({ locale: 'en-US', ownerName: 'Owner Admin' }));
  await call('createShop', { name: 'North Point', prefix: 'NP', address: 'Main Street 1' });
  await call('createUser', { username: 'plain', full_name: 'Plain User', password: 'plain-pw', is_active: true });
});

after(async () => {
  await chrome?.close();
  await app?.stop();
});

for (const lang of LANGS) {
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
    check(lang, 'import rows', rows);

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
    await open('dashboard');
    await open('sync');
    await page.locator('#relayStatusLine').waitFor();
    const relayLine = await page.textContent('#relayStatusLine');
    assert.ok(relayLine.includes(RELAY), relayLine);
    check(lang, 'relay', [relayLine]);
    await call('relayDisconnect');

    // A view refused to a user without the right names the right in words.
    await signIn('plain', 'plain-pw');
    await open('users');
    const refusal = page.locator('#view .empty-state');
    await refusal.waitFor();
    check(lang, 'refusal', [await refusal.innerText()]);

    // A wrong password at the sign-in form.
    await page.evaluate(async () => (await import('/js/api.js')).logout());
    await page.reload();
    await page.waitForSelector('.auth-gate .auth-tabs');
    const inputs = page.locator('.auth-gate input');
    await inputs.nth(0).fill('owner');
    await inputs.nth(1).fill('wrong-password');
    await page.click('.auth-gate .btn.primary');
    await page.waitForFunction(() => document.querySelector('.auth-gate .onb-error')?.textContent);
    const wrong = await page.textContent('.auth-gate .onb-error');
    if (foreign(wrong)) await page.screenshot({ path: `${artifacts}/errors-i18n-${lang}-signin.png` });
    check(lang, 'sign-in', [wrong]);

    await signIn('owner', 'secret123');
  });
}

test('no page errors on the way', () => {
  assert.deepEqual(problems, []);
});
