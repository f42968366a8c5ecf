// Real programs syncing over the LAN protocol on loopback: two that exchange their edits, and
// three that are edited at random while their links are cut and restored, and still end with
// identical tables and nothing lost.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { planDevices, query, startDevice, until } from './sync_programs.mjs';

const running = [];
after(async () => {
  for (const d of running) {
    await d.app.stop();
    rmSync(d.home, { recursive: true, force: true });
  }
});

async function start(plan) {
  const devices = [];
  for (const p of plan) {
    const d = await startDevice(p);
    running.push(d);
    devices.push(d);
  }
  // Every installation has its own owner: accounts are not synchronised.
  for (const d of devices) {
    await d.bridge.call('register_owner', { input: { username: 'owner', password: 'secret123', full_name: `Владелец ${d.name}` } });
  }
  return devices;
}

const clientInput = (name, phone, shopId) => ({
  full_name: name, phone, email: null, delivery_address: '', source: 'direct', note: '', company_id: null, shop_id: shopId,
});

// What must be equal everywhere: each client by its identity, its shop by the shop's identity.
const clientState = (d) => query(d.db, `SELECT c.record_uid, c.full_name, c.phone, c.note, c.deleted, c.updated_utc,
  c.device_id, s.record_uid AS shop FROM clients c LEFT JOIN shops s ON s.id = c.shop_id ORDER BY c.record_uid`);

async function shopIdOn(d, uid) {
  const rows = query(d.db, `SELECT id FROM shops WHERE record_uid = '${uid}'`);
  return rows.length ? rows[0].id : null;
}

test('two programs exchange their edits both ways', async () => {
  const [a, b] = await start(await planDevices(['Касса А', 'Касса Б']));
  const shop = await a.bridge.call('create_shop', { input: { name: 'Салон на Ленина', address: '', phone: '', responsible_phone: '' } });
  const created = await a.bridge.call('create_client', { input: clientInput('Анна Петрова', '+79001112233', shop.id) });

  await until('the client on B', () => query(b.db, `SELECT 1 FROM clients WHERE record_uid = '${created.record_uid}'`).length === 1);
  const onB = query(b.db, `SELECT id FROM clients WHERE record_uid = '${created.record_uid}'`)[0].id;
  const bShop = await shopIdOn(b, shop.record_uid);
  await b.bridge.call('update_client', { id: onB, input: { ...clientInput('Анна Петрова-Смирнова', '+79001112233', bShop), note: 'с Б' } });
  await until('the edit back on A', () => query(a.db, `SELECT note FROM clients WHERE record_uid = '${created.record_uid}'`)[0]?.note === 'с Б');

  // Other programs of the test run may have been found on the network meanwhile: those wait,
  // disabled, for the user; only the configured peer is synced with.
  const peerA = async () => (await b.bridge.call('sync_status')).peers.find((p) => p.id === a.id);
  await until('A online for B', async () => (await peerA())?.online === true);
  const status = await b.bridge.call('sync_status');
  for (const p of status.peers) if (p.id !== a.id) assert.equal(p.enabled, false, `found peer ${p.name} waits for the user`);
  assert.ok(!JSON.stringify(status).includes(a.psk), 'the key is never in a reply');
});

test('three programs edited at random while links are cut and restored converge with nothing lost', async () => {
  const devices = await start(await planDevices(['Точка 1', 'Точка 2', 'Точка 3']));
  const [a] = devices;
  const shop = await a.bridge.call('create_shop', { input: { name: 'Общая точка', address: '', phone: '', responsible_phone: '' } });
  for (const d of devices) await until(`the shop on ${d.name}`, async () => (await shopIdOn(d, shop.record_uid)) !== null);

  let seed = 20261216;
  const rnd = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
  const made = new Set();
  const link = async (d, other, enabled) => d.bridge.call('update_peer', { id: other.id, addr: null, enabled });
  const isolate = async (who, enabled) => {
    for (const other of devices) {
      if (other === who) continue;
      await link(who, other, enabled);
      await link(other, who, enabled);
    }
  };

  for (let round = 0; round < 4; round += 1) {
    const cut = devices[round % 3];
    await isolate(cut, false);
    for (let i = 0; i < 12; i += 1) {
      const d = devices[rnd(3)];
      const shopId = await shopIdOn(d, shop.record_uid);
      const known = query(d.db, 'SELECT id, full_name, phone FROM clients WHERE deleted = 0 ORDER BY id');
      const op = known.length < 3 ? 0 : rnd(4);
      if (op <= 1) {
        const c = await d.bridge.call('create_client', { input: clientInput(`Клиент ${round}-${i}`, `+7901${round}${String(i).padStart(6, '0')}`, shopId) });
        made.add(c.record_uid);
      } else if (op === 2) {
        const c = known[rnd(known.length)];
        await d.bridge.call('update_client', { id: c.id, input: { ...clientInput(c.full_name, c.phone, shopId), note: `правка ${d.name} ${round}-${i}` } });
      } else {
        await d.bridge.call('delete_client', { id: known[rnd(known.length)].id });
      }
    }
    await new Promise((r) => setTimeout(r, 1500));
    await isolate(cut, true);
  }

  await until('identical clients on all three', () => {
    const [x, y, z] = devices.map(clientState);
    return JSON.stringify(x) === JSON.stringify(y) && JSON.stringify(y) === JSON.stringify(z) && x.length >= made.size;
  }, { timeout: 90000, every: 500 });
  const final = clientState(a).map((r) => r.record_uid);
  for (const uid of made) assert.ok(final.includes(uid), `client ${uid} kept`);
  for (const d of devices) {
    assert.equal(query(d.db, 'SELECT COUNT(*) AS n FROM sync_pending')[0].n, 0, `nothing waiting on ${d.name}`);
  }
});
