// Two real programs on one network: discovery finds each first, then the new one joins the
// other by its invite, and edits go both ways without anyone switching a peer on by hand.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { appDir } from './harness.mjs';
import { planDevices, query, startDevice, until } from './sync_programs.mjs';

const running = [];
after(async () => {
  for (const d of running) {
    await d.app.stop();
    rmSync(d.home, { recursive: true, force: true });
  }
});

const configOf = (d) => JSON.parse(readFileSync(join(appDir(d.home), 'config.json'), 'utf8'));
const peerIn = (d, other) => configOf(d).peers.find((p) => p.id === other.id);
const clientInput = (name, phone, shopId) => ({
  full_name: name, phone, email: null, delivery_address: '', source: 'direct', note: '', company_id: null, shop_id: shopId,
});
const shopIdOn = (d, uid) => query(d.db, `SELECT id FROM shops WHERE record_uid = '${uid}'`)[0]?.id;
const hasClient = (d, uid) => query(d.db, `SELECT 1 FROM clients WHERE record_uid = '${uid}'`).length === 1;

test('a program that discovery found first joins by the invite and syncs both ways', async () => {
  // Each with a key of its own, neither knowing the other.
  const [hostPlan] = await planDevices(['Офис'], { linked: false });
  const [guestPlan] = await planDevices(['Ноутбук'], { linked: false });
  assert.notEqual(hostPlan.psk, guestPlan.psk);
  const host = await startDevice(hostPlan);
  running.push(host);
  const guest = await startDevice(guestPlan);
  running.push(guest);
  await host.bridge.call('register_owner', { input: { username: 'owner', password: 'secret123', full_name: 'Владелец' } });

  await until('each found the other', () => peerIn(host, guest) !== undefined && peerIn(guest, host) !== undefined);
  assert.equal(peerIn(host, guest).enabled, false, 'found, not trusted');
  assert.equal(peerIn(guest, host).enabled, false, 'found, not trusted');

  const roles = await host.bridge.call('list_roles');
  const role = roles.find((r) => r.name === 'Менеджер по продажам');
  const invite = await host.bridge.call('create_invite', { roleId: role.id, shopId: null, invitedEmail: '', note: '', ttlHours: 24 });
  const preview = await guest.bridge.call('preview_invite', { link: invite.link });
  assert.equal(preview.valid, true, preview.reason);
  const user = await guest.bridge.call('accept_invite', {
    link: invite.link,
    input: { username: 'anna', password: 'abcd', full_name: 'Анна', email: '', is_active: true, is_superuser: false },
  });
  assert.equal(user.username, 'anna');

  // Accepting switched the host on for the guest, and the guest on for the host; one key.
  assert.equal(peerIn(guest, host).enabled, true);
  assert.equal(configOf(guest).psk, hostPlan.psk);
  assert.equal(peerIn(host, guest).enabled, true);

  const shop = await host.bridge.call('create_shop', { input: { name: 'Офис на Ленина', address: '', phone: '', responsible_phone: '' } });
  await until('the host\'s shop on the guest', () => shopIdOn(guest, shop.record_uid) !== undefined);
  const fromHost = await host.bridge.call('create_client', { input: clientInput('Клиент офиса', '+79001110001', shop.id) });
  const fromGuest = await guest.bridge.call('create_client', {
    input: clientInput('Клиент ноутбука', '+79001110002', shopIdOn(guest, shop.record_uid)),
  });
  await until('the host\'s client on the guest', () => hasClient(guest, fromHost.record_uid));
  await until('the guest\'s client on the host', () => hasClient(host, fromGuest.record_uid));

  await until('both online, without errors', async () => {
    const a = (await host.bridge.call('sync_status')).peers.find((p) => p.id === guest.id);
    const b = (await guest.bridge.call('sync_status')).peers.find((p) => p.id === host.id);
    return a?.online === true && b?.online === true && a.last_error === null && b.last_error === null;
  });
});

test('an invite of this installation in a link naming another host makes the account and no peer', async () => {
  const [homePlan] = await planDevices(['Касса'], { linked: false });
  const [otherPlan] = await planDevices(['Чужой'], { linked: false });
  const home = await startDevice(homePlan);
  running.push(home);
  const other = await startDevice(otherPlan);
  running.push(other);
  await home.bridge.call('register_owner', { input: { username: 'owner', password: 'secret123', full_name: 'Владелец' } });
  await other.bridge.call('register_owner', { input: { username: 'owner', password: 'secret123', full_name: 'Чужак' } });
  // Discovery lists each in the other's peers, switched off, before the link is tried.
  await until('each found the other', () => peerIn(home, other) !== undefined && peerIn(other, home) !== undefined);
  const peersBefore = configOf(home).peers.map(({ id, addr, enabled, psk }) => ({ id, addr, enabled, psk }));

  // The other host holds a client that must not come over.
  const shop = await other.bridge.call('create_shop', { input: { name: 'Чужая точка', address: '', phone: '', responsible_phone: '' } });
  const planted = await other.bridge.call('create_client', { input: clientInput('Подброшенный', '+79005550001', shop.id) });

  const roles = await home.bridge.call('list_roles');
  const role = roles.find((r) => r.name === 'Наблюдатель');
  const invite = await home.bridge.call('create_invite', { roleId: role.id, shopId: null, invitedEmail: '', note: '', ttlHours: 24 });
  // This installation's invite code behind the other host's id, address and key.
  const forged = (await other.bridge.call('create_connection_link')) + invite.link.slice(invite.link.indexOf('&invite='));
  assert.notEqual(forged, invite.link);

  const user = await home.bridge.call('accept_invite', {
    link: forged,
    input: { username: 'guest', password: 'abcd', full_name: 'Гость', email: '', is_active: true, is_superuser: false },
  });
  assert.equal(user.username, 'guest');
  assert.equal(query(home.db, "SELECT COUNT(*) AS n FROM users WHERE username = 'guest'")[0].n, 1);

  // Its sync cycle runs every 0.7 s here: in 8 s a pull from that host would have brought the client.
  await new Promise((r) => setTimeout(r, 8000));
  assert.equal(hasClient(home, planted.record_uid), false, 'nothing pulled from the host the link names');
  const peersNow = configOf(home).peers.map(({ id, addr, enabled, psk }) => ({ id, addr, enabled, psk }));
  const now = new Map(peersNow.map((p) => [p.id, p]));
  assert.deepEqual(peersBefore.map((p) => now.get(p.id)), peersBefore, 'config.json keeps its peers');
  // Programs of other tests in the same network may be discovered meanwhile: only switched off.
  const found = peersNow.filter((p) => !peersBefore.some((b) => b.id === p.id));
  assert.deepEqual(found.filter((p) => p.enabled || p.psk !== null), [], 'no peer switched on or keyed');
  assert.equal(configOf(home).psk, homePlan.psk, 'and its own key');
  const inMemory = (await home.bridge.call('sync_status')).peers.find((p) => p.id === other.id);
  assert.equal(inMemory?.enabled ?? false, false, 'the running program has not switched it on');
});
