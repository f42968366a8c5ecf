// The sync view in chromium against real programs with sync on, each on a free port of its own:
// the device card saves, a second program is added by its link and its card switched and
// removed, invites are made and listed, and a fresh third program joins by one at its gate.
// Programs that sync find each other on the network: run inside the test network namespace.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { appDir, artifacts, launchBrowser, openPage, startApp } from './harness.mjs';
import { freePort } from './sync_programs.mjs';

const apps = [];
let chrome;

async function startSyncing(name) {
  const port = await freePort();
  const app = await startApp({
    config: { device_name: name, listen_port: port, enabled: true },
    env: { TARVIK_SYNC_PAUSE_MS: '700' },
  });
  apps.push(app);
  return { app, port, name };
}

// A Russian page on a program; with an owner when asked, signed in and on the dashboard.
async function open(device, { owner = true } = {}) {
  const opened = await openPage(chrome.browser, device.app.url);
  await opened.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: device.app.origin });
  const { page } = opened;
  await page.evaluate(async (withOwner) => {
    localStorage.setItem('tarvium.locale', 'ru');
    if (withOwner) {
      const api = await import('/js/api.js');
      await api.registerOwner({ username: 'owner', password: 'secret123', full_name: 'Владелец' });
    }
  }, owner);
  await page.reload();
  if (owner) await page.waitForFunction(() => document.body.dataset.view === 'dashboard', null, { timeout: 20000 });
  return { ...device, ...opened };
}

const call = (page, name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);
const configFile = (device) => JSON.parse(readFileSync(join(appDir(device.app.home), 'config.json'), 'utf8'));
const sqlite = (device, sql) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(appDir(device.app.home), 'tarvik.db'), sql],
  { encoding: 'utf8' }).trim();

async function expectToast(page, text) {
  await page.locator('#toast.show', { hasText: text }).waitFor({ state: 'visible' });
}

// Runs an action that draws the view again and waits for the new drawing.
async function redrawn(page, action) {
  const old = await page.$('#view .sync-view');
  await action();
  await page.waitForFunction((el) => !el.isConnected && document.querySelector('#view .sync-view'), old);
}

// Applied changes from a peer redraw the open view; typing waits until the view has been
// left alone for a moment, so a redraw cannot swallow what the test types.
async function settle(page, { quietMs = 2000, timeout = 30000 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const view = await page.waitForSelector('#view .sync-view');
    await page.waitForTimeout(quietMs);
    if (await view.evaluate((el) => el.isConnected)) return;
    assert.ok(Date.now() < end, 'the view kept being redrawn');
  }
}

// The view scrolls inside the frame, so a tall window shows all of it.
async function shot(page, name) {
  const size = page.viewportSize();
  await page.setViewportSize({ width: size.width, height: 1900 });
  await page.screenshot({ path: `${artifacts}/${name}.png` });
  await page.setViewportSize(size);
}

async function openSyncView(page) {
  await page.click('[data-view="sync"]');
  await page.locator('#view .sync-view #saveBtn').waitFor();
}

let a;
let b;

before(async () => {
  chrome = await launchBrowser();
  a = await open(await startSyncing('Касса А'));
  b = await open(await startSyncing('Склад Б'));
});

after(async () => {
  await chrome?.close();
  for (const app of apps) await app.stop();
});

test('the view draws the device card, the link card, the invites and the peer list', async () => {
  await openSyncView(a.page);
  const page = a.page;
  assert.equal(await page.textContent('#view-title'), 'Синхронизация');
  for (const id of ['deviceName', 'shopId', 'listenPort', 'apiPort', 'psk', 'publicAddr', 'enabled', 'saveBtn']) {
    assert.equal(await page.locator(`#view #${id}`).count(), 1, id);
  }
  assert.equal(await page.inputValue('#deviceName'), 'Касса А');
  assert.equal(await page.inputValue('#listenPort'), String(a.port));
  assert.equal(await page.isChecked('#enabled'), true);
  assert.equal(await page.inputValue('#shopId'), '', 'no shop: the empty option');
  // The key is never given to the page: an empty password field.
  const psk = page.locator('#psk');
  assert.equal(await psk.getAttribute('type'), 'password');
  assert.equal(await psk.getAttribute('autocomplete'), 'off');
  assert.equal(await psk.inputValue(), '');
  assert.equal(await psk.getAttribute('placeholder'), 'не меняется, если оставить пустым');
  const key = configFile(a).psk;
  assert.ok(key.length > 0);
  assert.ok(!(await page.locator('.sync-device').innerText()).includes(key));

  assert.equal(await page.textContent('#deviceId'), configFile(a).device_id);
  await page.locator('#localIpHint', { hasText: 'Локальный IP для подключения:' }).waitFor();
  assert.match(await page.inputValue('#myLink'), /^tarvik:\/\/connect\?/);
  assert.equal(await page.isEnabled('#copyLinkBtn'), true);
  // The relay stays off until somebody connects this device to a room.
  await page.locator('.sync-relay .section-title', { hasText: 'выключен' }).waitFor();
  assert.equal(await page.inputValue('#relayUrl'), '');
  assert.equal(await page.isEnabled('#relayDisconnectBtn'), false);
  await page.locator('#relay-indicator', { hasText: '● облако: выключен' }).waitFor();
  assert.equal(await page.textContent('#sync-indicator'), '● синхронизация включена');
  await page.locator('.sync-invites .section-title', { hasText: 'Выданные приглашения (0)' }).waitFor();
  await page.locator('.sync-invites .empty', { hasText: 'Приглашений пока нет' }).waitFor();
  await page.locator('.sync-peers .section-title', { hasText: /^Контакты подключения \(\d+\)$/ }).waitFor();
  assert.deepEqual(a.problems, []);

  await page.click('#copyLinkBtn');
  await expectToast(page, 'Ссылка подключения скопирована');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await page.inputValue('#myLink'));
});

test('the view speaks every language of the interface', async () => {
  const page = a.page;
  for (const code of ['en', 'uk', 'kk', 'es', 'de', 'fr', 'it', 'pt', 'tr', 'zh', 'ar', 'ru']) {
    const bundle = (await import(`../../frontend/locales/${code}.js`)).default;
    await page.click('#lang-btn');
    await page.click(`#lang-menu .lang-menu-item[data-lang="${code}"]`);
    await page.waitForFunction(([c, title]) => document.documentElement.lang === c
      && document.querySelector('#view .sync-device .section-title')?.textContent === title,
    [code, bundle['view.sync.device.title']]);
    const texts = await page.evaluate(() => {
      const view = document.querySelector('#view .sync-view');
      const attrs = [...view.querySelectorAll('[placeholder], [title]')]
        .map((el) => `${el.getAttribute('placeholder') ?? ''} ${el.getAttribute('title') ?? ''}`);
      return [view.innerText, ...attrs].join('\n');
    });
    assert.doesNotMatch(texts, /view\.sync\.|state\.|action\./, code);
    for (const key of ['view.sync.link.title', 'view.sync.invite.title', 'view.sync.device.localIp']) {
      assert.ok(texts.includes(bundle[key]), `${code}: ${key}`);
    }
    assert.equal(await page.textContent('#saveBtn'), bundle['action.save'], code);
    if (code === 'ar') await shot(page, 'sync-arabic');
  }
  assert.deepEqual(a.problems, []);
});

test('saving the device card: blanks keep the name and the key, a bad port is refused', async () => {
  const page = a.page;
  const before = configFile(a);
  await page.fill('#deviceName', '  Касса А-1  ');
  await page.fill('#publicAddr', '');
  await page.click('#saveBtn');
  await expectToast(page, 'Конфигурация сохранена');
  let saved = configFile(a);
  assert.equal(saved.device_name, 'Касса А-1');
  assert.equal(saved.public_addr, null);
  assert.equal(saved.psk, before.psk, 'a blank key field keeps the key');
  assert.equal(saved.device_id, before.device_id);

  // A second save builds on the first: a blank name keeps the saved one.
  await page.fill('#deviceName', '   ');
  await page.fill('#listenPort', '70000');
  await page.click('#saveBtn');
  await page.locator('.field-problem', { hasText: 'Допустимо от 0 до 65535' }).waitFor();
  assert.equal(await page.isEnabled('#saveBtn'), true, 'usable again after the refusal');
  assert.equal(configFile(a).device_name, 'Касса А-1', 'nothing saved');
  await page.fill('#listenPort', '');
  await page.click('#saveBtn');
  await expectToast(page, 'Конфигурация сохранена');
  saved = configFile(a);
  assert.equal(saved.device_name, 'Касса А-1');
  assert.equal(saved.listen_port, a.port, 'an empty port keeps the port');
  assert.equal(saved.psk, before.psk);
  assert.equal((await call(page, 'getConfig')).psk ?? '', '', 'the key is not read back');
});

test('a second program is added by its link; its card is switched off and on, its address kept, then removed', async () => {
  const page = a.page;
  const bId = configFile(b).device_id;
  const link = await call(b.page, 'createConnectionLink');
  assert.match(link, /^tarvik:\/\/connect\?/);

  await page.click('#addPeerBtn');
  await expectToast(page, 'Вставьте ссылку подключения');
  await page.fill('#peerLink', `  ${link}  `);
  await redrawn(page, () => page.press('#peerLink', 'Enter'));
  await expectToast(page, 'Устройство добавлено: Склад Б (');
  const card = () => page.locator(`.peer-card[data-peer-id="${bId}"]`);
  await card().waitFor();
  assert.equal(await card().locator('.peer-name').textContent(), 'Склад Б');
  assert.equal(await card().locator('.peer-id').textContent(), bId);

  // Found by discovery first, the peer stays off until switched on; either way: off, then on.
  const toggle = () => card().locator('.peer-toggle');
  if (!(await card().locator('.peer-enabled').isChecked())) {
    await redrawn(page, () => toggle().click());
    await expectToast(page, 'Связь включена');
  }
  await redrawn(page, () => toggle().click());
  await expectToast(page, 'Связь оборвана');
  assert.match(await card().getAttribute('class'), /\bpeer-off\b/);
  assert.equal(await card().locator('.badge').textContent(), 'отключено');
  assert.equal(await card().locator('.peer-enabled').isChecked(), false);
  assert.equal(await card().locator('.peer-error').count(), 0);
  await shot(page, 'sync-peer-off');
  await redrawn(page, () => toggle().click());
  await expectToast(page, 'Связь включена');
  assert.doesNotMatch(await card().getAttribute('class'), /\bpeer-off\b/);
  assert.equal(await card().locator('.peer-enabled').isChecked(), true);

  // Once switched on, the sync manager reaches it; the next drawing shows it online.
  const bAddr = await card().locator('.peer-addr-input').inputValue();
  const deadline = Date.now() + 60000;
  for (;;) {
    const status = await call(page, 'syncStatus');
    if (status.peers.find((p) => p.id === bId)?.online === true) break;
    assert.ok(Date.now() < deadline, `B never came online: ${JSON.stringify(status.peers)}`);
    await new Promise((r) => setTimeout(r, 500));
  }
  await settle(page);
  await redrawn(page, () => page.click('#refresh-btn'));
  assert.equal(await card().locator('.badge').textContent(), 'онлайн');
  assert.match(await card().locator('.peer-foot .muted').textContent(), /^был\(а\) в сети: \d\d\.\d\d\.\d{4} \d\d:\d\d$/);
  await shot(page, 'sync-peer-online');

  await card().locator('.peer-addr-input').fill('   ');
  await card().locator('.peer-addr-save').click();
  await expectToast(page, 'Укажите адрес вида host:port');
  await card().locator('.peer-addr-input').fill(` ${bAddr} `);
  await redrawn(page, () => card().locator('.peer-addr-save').click());
  await expectToast(page, `Адрес обновлён: ${bAddr}`);

  // Rows from B that wait here show on its card: how many, and the first reasons.
  sqlite(a, `INSERT INTO sync_pending (peer_id, table_name, record_uid, row_json, last_error, first_failed, state) VALUES
    ('${bId}', 'clients', 'c-1', '{}', 'c-1: revision: дробное или слишком большое число вместо целого', 't', 'rejected'),
    ('${bId}', 'orders', 'o-1', '{"record_uid": "o-1", "updated_utc": "2024-05-01T10:00:00Z"}',
     'o-1: NOT NULL constraint failed: orders.device_id', 't', 'waiting')`);
  await settle(page);
  await redrawn(page, () => page.click('#refresh-btn'));
  assert.equal(await card().locator('.peer-waiting-line').textContent(), 'Ждут применения строк: 2, из них отклонено: 1');
  assert.deepEqual(await card().locator('.peer-waiting-reasons li').allTextContents(), [
    'clients: c-1: revision: дробное или слишком большое число вместо целого',
    'orders: o-1: NOT NULL constraint failed: orders.device_id']);
  await shot(page, 'sync-peer-waiting');

  // Refusing the confirmation calls nothing.
  page.once('dialog', (d) => d.dismiss());
  await card().locator('.peer-remove').click();
  await page.waitForTimeout(300);
  assert.ok(configFile(a).peers.some((p) => p.id === bId));
  page.once('dialog', (d) => {
    assert.equal(d.message(), 'Удалить устройство из списка подключений?');
    d.accept();
  });
  await redrawn(page, () => card().locator('.peer-remove').click());
  await expectToast(page, 'Устройство удалено');
  assert.equal(sqlite(a, `SELECT COUNT(*) FROM sync_pending WHERE peer_id = '${bId}'`), '0', 'its kept rows went with it');
  // Discovery, or the other program's own hints, may bring it back at once, but only as a learnt
  // peer, never as the confirmed one the user removed.
  const back = configFile(a).peers.find((p) => p.id === bId);
  if (back) assert.ok(back.learnt_at, JSON.stringify(back));
  assert.deepEqual(a.problems, []);
});

let inviteLink;

test('the invite card creates invites, lists them, revokes and deletes one', async () => {
  const page = a.page;
  await settle(page);
  const roles = await call(page, 'listRoles');
  const manager = roles.find((r) => r.name === 'Менеджер по продажам');
  if (manager) assert.equal(await page.inputValue('#inviteRole'), String(manager.id));
  const chosen = await page.inputValue('#inviteRole');
  const role = roles.find((r) => String(r.id) === chosen);
  assert.equal(await page.inputValue('#inviteTtl'), '168');

  await page.fill('#inviteEmail', ' anna@example.ru ');
  await page.fill('#inviteNote', 'кассир');
  await page.selectOption('#inviteTtl', '24');
  await redrawn(page, () => page.click('#createInviteBtn'));
  await expectToast(page, 'Приглашение создано, ссылка скопирована');
  inviteLink = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(inviteLink, /invite=/);
  await page.locator('.sync-invites .section-title', { hasText: 'Выданные приглашения (1)' }).waitFor();
  const first = page.locator('.invite-row').first();
  assert.equal(await first.locator('.badge').textContent(), 'активно');
  assert.equal(await first.locator('.invite-title').textContent(), `${role?.name ?? 'Без роли'} · anna@example.ru`);
  assert.match(await first.locator('.invite-meta').textContent(), /^создано .* · до .* · кассир$/);
  assert.equal(await first.locator('.invite-send').isEnabled(), true);
  const [listed] = await call(page, 'listInvites');
  assert.equal(listed.link, inviteLink);

  // One without an e-mail and for ever: nothing to send it to.
  await page.selectOption('#inviteTtl', '0');
  await redrawn(page, () => page.click('#createInviteBtn'));
  await page.locator('.sync-invites .section-title', { hasText: 'Выданные приглашения (2)' }).waitFor();
  const second = page.locator('.invite-row').first();
  assert.match(await second.locator('.invite-meta').textContent(), / · бессрочно$/);
  assert.equal(await second.locator('.invite-send').isEnabled(), false);

  page.once('dialog', (d) => d.accept());
  await redrawn(page, () => second.locator('.invite-revoke').click());
  await expectToast(page, 'Приглашение отозвано');
  const revoked = page.locator('.invite-row').first();
  assert.equal(await revoked.locator('.badge').textContent(), 'отозвано');
  for (const cls of ['invite-copy', 'invite-send', 'invite-revoke']) {
    assert.equal(await revoked.locator(`.${cls}`).isEnabled(), false, cls);
  }
  page.once('dialog', (d) => d.accept());
  await redrawn(page, () => revoked.locator('.invite-delete').click());
  await expectToast(page, 'Приглашение удалено');
  await page.locator('.sync-invites .section-title', { hasText: 'Выданные приглашения (1)' }).waitFor();

  await page.locator('.invite-row').first().locator('.invite-copy').click();
  await expectToast(page, 'Ссылка-приглашение скопирована');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), inviteLink);
  await shot(page, 'sync-invites');
  assert.deepEqual(a.problems, []);
});

test('a fresh program joins by the invite at its sign-in screen', async () => {
  assert.ok(inviteLink, 'made by the invite test');
  const c = await open(await startSyncing('Ноутбук В'), { owner: false });
  const page = c.page;
  const gate = page.locator('.onboarding.auth-gate');
  await gate.waitFor({ timeout: 15000 });
  assert.equal(await page.textContent('.auth-gate .onb-title'), 'Создание учётной записи владельца');

  await page.click('.auth-gate button:has-text("Присоединиться по приглашению")');
  await page.locator('.auth-gate .onb-title', { hasText: 'Присоединение по приглашению' }).waitFor();
  const linkInput = page.locator('.auth-gate input');
  await linkInput.fill(inviteLink.replace(/invite=/, 'token='));
  await page.click('.auth-gate .btn.primary');
  assert.equal(await page.textContent('.auth-gate .onb-error'), 'В ссылке нет кода приглашения.');
  await linkInput.fill(` ${inviteLink} `);
  await page.click('.auth-gate .btn.primary');

  await page.locator('.auth-gate .auth-summary').waitFor({ timeout: 30000 });
  const summary = await page.$$eval('.auth-gate .auth-summary-row', (rows) => rows.map((r) => [
    r.querySelector('.auth-summary-key').textContent, r.querySelector('.auth-summary-val').textContent]));
  assert.deepEqual(summary.map(([k]) => k), ['Организация / узел', 'Адрес', 'Роль', 'Приглашение для']);
  assert.equal(summary[0][1], 'Касса А-1');
  assert.equal(summary[3][1], 'anna@example.ru');

  const inputs = page.locator('.auth-gate input');
  await inputs.nth(0).fill('Анна Кассирова');
  await inputs.nth(1).fill('anna');
  await inputs.nth(2).fill('abcd');
  await inputs.nth(3).fill('abce');
  await page.click('.auth-gate .btn.primary');
  assert.equal(await page.textContent('.auth-gate .onb-error'), 'Пароли не совпадают.');
  await inputs.nth(3).fill('abcd');
  await page.click('.auth-gate .btn.primary');
  await gate.waitFor({ state: 'detached', timeout: 30000 });
  await page.waitForFunction(() => document.body.dataset.view === 'dashboard', null, { timeout: 20000 });
  assert.equal(await page.textContent('#topbar-user'), 'Анна Кассирова');
  // The host is now a peer of the new device.
  assert.ok(configFile(c).peers.some((p) => p.id === configFile(a).device_id));

  // On the host the invite is used.
  await redrawn(a.page, () => a.page.click('#refresh-btn'));
  assert.equal(await a.page.locator('.invite-row').first().locator('.badge').textContent(), 'принято');
  assert.deepEqual(c.problems, []);
});
