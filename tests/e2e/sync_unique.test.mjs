// Three real programs that make orders at one trade point and one product article while their
// links are cut: once they meet again every order has a number of its own, the same on all,
// both products are everywhere, nothing waits, and the next order works.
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

const one = (d, sql) => query(d.db, sql)[0];
const same = (devices, sql) => {
  const [first, ...rest] = devices.map((d) => JSON.stringify(query(d.db, sql)));
  return rest.every((r) => r === first);
};

test('orders and an article made apart on three programs end distinct and the same everywhere', async () => {
  const devices = [];
  for (const p of await planDevices(['Точка 1', 'Точка 2', 'Точка 3'])) {
    const d = await startDevice(p);
    running.push(d);
    devices.push(d);
    await d.bridge.call('register_owner', { input: { username: 'owner', password: 'secret123', full_name: `Владелец ${d.name}` } });
  }
  const [a, b, c] = devices;
  const shop = await a.bridge.call('create_shop', { input: { name: 'Салон', address: '', phone: '', responsible_phone: '', prefix: 'Т1' } });
  const client = await a.bridge.call('create_client', {
    input: { full_name: 'Анна Петрова', phone: '+79001112233', email: null, delivery_address: '', source: 'direct', note: '', company_id: null, shop_id: shop.id },
  });
  for (const d of devices) {
    await until(`the client on ${d.name}`, () => query(d.db, `SELECT 1 FROM clients WHERE record_uid = '${client.record_uid}'`).length === 1);
  }

  const link = async (enabled) => {
    for (const d of devices) {
      for (const o of devices) if (o !== d) await d.bridge.call('update_peer', { id: o.id, addr: null, enabled });
    }
  };
  await link(false);
  await new Promise((r) => setTimeout(r, 2000));  // a session under way ends first

  const order = async (d) => {
    const shopId = one(d, `SELECT id FROM shops WHERE record_uid = '${shop.record_uid}'`).id;
    const clientId = one(d, `SELECT id FROM clients WHERE record_uid = '${client.record_uid}'`).id;
    return d.bridge.call('create_order', { input: { client_id: clientId, shop_id: shopId } });
  };
  const first = new Map();
  for (let i = 0; i < 3; i += 1) {
    for (const d of devices) {
      const o = await order(d);
      assert.equal(o.order_number, `Т1/${i + 1}`, 'apart, each device counts on its own');
      first.set(o.record_uid, o.order_number);
    }
  }
  const product = (article) => ({ article, name: 'Стул', base_price: 100, cost_price: null, unit: 'шт', description: '', photo: null, is_active: true, category_id: null });
  const earlier = await a.bridge.call('create_product', { input: product('АРТ-1') });
  const later = await b.bridge.call('create_product', { input: product('АРТ-1') });
  await link(true);

  const orders = 'SELECT record_uid, order_number FROM orders ORDER BY record_uid';
  const products = 'SELECT record_uid, article FROM products ORDER BY record_uid';
  const settled = () => devices.every((d) => one(d, 'SELECT COUNT(*) AS n FROM sync_pending').n === 0
    && one(d, 'SELECT COUNT(DISTINCT order_number) AS n FROM orders').n === first.size
    && one(d, 'SELECT COUNT(*) AS n FROM products').n === 2)
    && same(devices, orders) && same(devices, products);
  await until('distinct numbers and both products on all three', settled, { timeout: 90000, every: 500 });

  const onA = new Map(query(a.db, orders).map((r) => [r.record_uid, r.order_number]));
  const renumbered = [...first].filter(([uid, n]) => onA.get(uid) !== n);
  assert.equal(renumbered.length, 6, 'one order of each number kept it');
  for (const [uid, old] of renumbered) {
    const lines = query(c.db, `SELECT h.comment FROM order_status_history h JOIN orders o ON o.id = h.order_id
      WHERE o.record_uid = '${uid}' AND h.comment LIKE 'номер заказа изменён%'`).map((r) => r.comment);
    assert.ok(lines.some((l) => l.startsWith(`номер заказа изменён с ${old} на `)), `${uid}: ${lines}`);
  }
  const articles = new Map(query(b.db, products).map((r) => [r.record_uid, r.article]));
  assert.equal(articles.get(earlier.record_uid), 'АРТ-1');
  assert.equal(articles.get(later.record_uid), 'АРТ-1-2');

  // The next order works on every device, and the numbers stay apart.
  for (const d of devices) first.set((await order(d)).record_uid, null);
  await until('the next orders distinct on all three', settled, { timeout: 90000, every: 500 });
  assert.equal(one(a, 'SELECT COUNT(*) AS n FROM orders').n, 12);
});
