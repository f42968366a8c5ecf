// Two real programs syncing on loopback: goods that come in at one trade point on both while
// they are apart add up to one level on both, and a row whose value its column cannot hold is
// reported as waiting, breaks no list, and goes once its device mends it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import { planDevices, query, startDevice, until } from './sync_programs.mjs';

const running = [];
after(async () => {
  for (const d of running) {
    await d.app.stop();
    rmSync(d.home, { recursive: true, force: true });
  }
});

// A write beside the running program, as a damaged or foreign copy of it would make one.
const write = (dbFile, sql) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', dbFile, sql], { encoding: 'utf8' });
const idOf = (d, table, uid) => query(d.db, `SELECT id FROM ${table} WHERE record_uid = '${uid}'`)[0]?.id ?? null;
const levels = (d) => query(d.db, `SELECT ps.record_uid, p.record_uid AS product, s.record_uid AS shop, ps.quantity
  FROM product_stock ps JOIN products p ON p.id = ps.product_id JOIN shops s ON s.id = ps.shop_id ORDER BY 2, 3`);
const waitingOn = async (d) => (await d.bridge.call('sync_status')).waiting;

test('+5 and +7 made apart are 12 on both; a float revision waits, breaks no list, and goes once mended', async () => {
  const plan = await planDevices(['Касса А', 'Касса Б']);
  const devices = [];
  for (const p of plan) {
    const d = await startDevice(p);
    running.push(d);
    devices.push(d);
    await d.bridge.call('register_owner', { input: { username: 'owner', password: 'secret123', full_name: `Владелец ${d.name}` } });
  }
  const [a, b] = devices;
  const shop = await a.bridge.call('create_shop', { input: { name: 'Салон', address: '', phone: '', responsible_phone: '' } });
  const product = await a.bridge.call('create_product', { input: { article: 'D-1', name: 'Диван', base_price: 1000 } });
  await until('the shop and the product on B', () => idOf(b, 'products', product.record_uid) !== null
    && idOf(b, 'shops', shop.record_uid) !== null);

  // Apart: each switches the other off, and goods come in on both.
  for (const [d, other] of [[a, b], [b, a]]) await d.bridge.call('update_peer', { id: other.id, addr: null, enabled: false });
  await new Promise((r) => setTimeout(r, 2500));
  for (const [d, qty] of [[a, 5], [b, 7]]) {
    await d.bridge.call('create_stock_movement', {
      input: {
        movement_type: 'incoming', quantity: qty, comment: '', product_id: idOf(d, 'products', product.record_uid),
        shop_id: idOf(d, 'shops', shop.record_uid),
      },
    });
  }
  assert.deepEqual([levels(a)[0].quantity, levels(b)[0].quantity], [5, 7], 'each made its own level row');
  for (const [d, other] of [[a, b], [b, a]]) await d.bridge.call('update_peer', { id: other.id, addr: null, enabled: true });
  await until('the level is 12 on both', () => {
    const [x, y] = [levels(a), levels(b)];
    return x.length === 1 && JSON.stringify(x) === JSON.stringify(y) && x[0].quantity === 12;
  }, { timeout: 60000, every: 500 });
  const listed = await b.bridge.call('list_product_stock', { shopId: idOf(b, 'shops', shop.record_uid) });
  assert.equal(listed[0].quantity, 12);

  // A client of A whose revision is written as a float beside the program.
  const client = await a.bridge.call('create_client', {
    input: {
      full_name: 'Анна', phone: '+79001112233', email: null, delivery_address: '', source: 'direct', note: '',
      company_id: null, shop_id: shop.id,
    },
  });
  await until('the client on B', () => idOf(b, 'clients', client.record_uid) !== null);
  write(a.db, `UPDATE clients SET revision = 1e308, note = 'испорчено', updated_utc = '${new Date().toISOString()}'
    WHERE record_uid = '${client.record_uid}'`);
  await until('the row waits on B, reported', async () => {
    const w = (await waitingOn(b)).find((x) => x.peer_id === a.id);
    return w?.rows === 1 && w.rejected === 1 && w.reasons[0].includes('revision');
  });
  const onB = await b.bridge.call('list_clients');
  assert.equal(onB.find((c) => c.record_uid === client.record_uid)?.note, '', 'the list reads; the bad copy is not taken');

  // Mended on A: the newer copy is taken and nothing waits any more.
  write(a.db, `UPDATE clients SET revision = 3, note = 'исправлено', updated_utc = '${new Date(Date.now() + 1000).toISOString()}'
    WHERE record_uid = '${client.record_uid}'`);
  await until('the mended row on B', () => query(b.db, `SELECT note FROM clients WHERE record_uid = '${client.record_uid}'`)[0]?.note === 'исправлено');
  await until('nothing waits on either', async () => (await waitingOn(a)).length === 0 && (await waitingOn(b)).length === 0);
  for (const d of devices) assert.equal(query(d.db, 'SELECT COUNT(*) AS n FROM sync_pending')[0].n, 0, d.name);
  assert.deepEqual(levels(a), levels(b));
});
