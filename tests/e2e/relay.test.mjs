// Two programs that cannot reach each other on a network meet at the project's own relay: the
// owner of one makes a room in the sync view, the owner of the other types the same address,
// room and token, both show the relay connected, and a client made on one appears on the other.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { launchBrowser, openPage, startApp } from './harness.mjs';
import { startRelay } from './relay_programs.mjs';

let relay;
let relayUrl;
let chrome;
const apps = [];

async function openOwner(app) {
  const opened = await openPage(chrome.browser, app.url);
  await opened.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.origin });
  const { page } = opened;
  await page.evaluate(async () => {
    const api = await import('/js/api.js');
    await api.registerOwner({ username: 'owner', password: 'secret123', full_name: 'Владелец' });
  });
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.view === 'dashboard', null, { timeout: 20000 });
  await page.click('[data-view="sync"]');
  await page.locator('#view .sync-relay #relayConnectBtn').waitFor();
  return opened;
}

// A footer indicator's colour, named by the theme's variable that gives it.
const colourOf = (page, id) => page.evaluate((which) => {
  const el = document.getElementById(which);
  const probe = (name) => {
    const p = document.createElement('span');
    p.style.color = `var(${name})`;
    el.parentElement.append(p);
    const c = getComputedStyle(p).color;
    p.remove();
    return c;
  };
  const colour = getComputedStyle(el).color;
  const names = ['--text-muted', '--green-text', '--amber-text', '--red-text'];
  return names.find((n) => probe(n) === colour) ?? colour;
}, id);

async function connected(page) {
  // The card is drawn again on each relay event; the footer shows the state too.
  await page.locator('#relay-indicator', { hasText: 'подключён' }).waitFor({ timeout: 20000 });
}

before(async () => {
  relay = await startRelay();
  relayUrl = relay.url;
  const psk = `ключ ${randomUUID()}`;
  // Each program on a network of its own: LAN synchronisation off, only the relay between them.
  for (let i = 0; i < 2; i += 1) apps.push(await startApp({ config: { psk, enabled: false } }));
  chrome = await launchBrowser();
});

after(async () => {
  await chrome?.close();
  for (const app of apps) await app.stop();
  await relay?.stop();
});

test('a room made on one installation joins another through the relay', async () => {
  const a = await openOwner(apps[0]);
  const b = await openOwner(apps[1]);

  await a.page.fill('#relayUrl', relayUrl);
  await a.page.click('#relayNewRoomBtn');
  await a.page.locator('#toast.show', { hasText: 'Созданы новый Room ID и токен' }).waitFor();
  const room = await a.page.inputValue('#relayRoom');
  const token = await a.page.inputValue('#relayToken');
  assert.match(room, /^room-[0-9a-f]{32}$/);
  assert.match(token, /^[0-9a-f]{64}$/);
  await a.page.click('#relayCopyBtn');
  const copied = await a.page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied, `Room ID: ${room}\nТокен: ${token}`);
  await a.page.click('#relayConnectBtn');
  await connected(a.page);
  assert.equal(await colourOf(a.page, 'relay-indicator'), '--green-text');

  await b.page.fill('#relayUrl', relayUrl);
  await b.page.fill('#relayRoom', room);
  await b.page.fill('#relayToken', token);
  await b.page.click('#relayConnectBtn');
  await connected(b.page);

  const made = await a.page.evaluate(async () => {
    const api = await import('/js/api.js');
    try {
      const shop = await api.createShop({ name: 'Облачная точка', prefix: 'CL' });
      await api.createClient({ full_name: 'Клиент через облако', phone: '+79005550101', shop_id: shop.id });
      return 'ok';
    } catch (e) {
      return e?.message ?? String(e);
    }
  });
  assert.equal(made, 'ok');
  await b.page.waitForFunction(async () => {
    const api = await import('/js/api.js');
    const list = await api.listClients(null);
    return list.some((c) => c.full_name === 'Клиент через облако');
  }, null, { timeout: 30000, polling: 500 });

  // The token is not sent back to the page, and a blank token keeps the stored one.
  const status = await b.page.evaluate(async () => (await import('/js/api.js')).relayStatus());
  assert.equal(JSON.stringify(status).includes(token), false);
  assert.equal(status.has_token, true);
  await b.page.click('[data-view="dashboard"]');
  // Now and then the dashboard stays up after these two clicks while the relay's rows redraw the
  // view shown, so the sync view is asked for again.
  for (let attempt = 1; ; attempt += 1) {
    await b.page.click('[data-view="sync"]');
    try {
      await b.page.locator('#view .sync-relay #relayConnectBtn').waitFor({ timeout: 10000 });
      break;
    } catch (err) {
      if (attempt === 3) throw err;
    }
  }
  assert.equal(await b.page.inputValue('#relayToken'), '');
  await b.page.click('#relayConnectBtn');
  await connected(b.page);

  await b.page.click('#relayDisconnectBtn');
  await b.page.locator('#relay-indicator', { hasText: 'выключен' }).waitFor();
  // Switched off is a choice, grey; LAN synchronisation switched off keeps its red.
  assert.equal(await colourOf(b.page, 'relay-indicator'), '--text-muted');
  assert.equal(await colourOf(b.page, 'sync-indicator'), '--red-text');
  assert.deepEqual(a.problems, []);
  assert.deepEqual(b.problems, []);
});
