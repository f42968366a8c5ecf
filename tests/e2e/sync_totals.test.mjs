// Two real programs holding orders whose totals an older build stored (the lines alone, the
// discount as typed): at their next start both correct them, each corrected order reaches the
// other once, both end with the same row, and nothing goes back and forth afterwards.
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

const write = (dbFile, sql) => execFileSync('sqlite3', [dbFile, sql], { encoding: 'utf8' });
const orderRows = (d) => query(d.db, `SELECT record_uid, printf('%.2f', total_amount) AS total,
  printf('%.2f', discount_amount) AS discount, revision, updated_utc, device_id FROM orders ORDER BY record_uid`);
const stamps = (d) => JSON.stringify(query(d.db, 'SELECT record_uid, sync_seq FROM orders ORDER BY record_uid'));
const marked = (d) => query(d.db, "SELECT value FROM app_meta WHERE key = 'order_totals_rule'").length === 1;

test('old totals corrected on two syncing programs converge once, with no ping-pong', async () => {
  const plan = await planDevices(['Касса А', 'Касса Б']);
  let [a, b] = [];
  const startBoth = async () => {
    const started = [];
    for (const p of plan) {
      const d = await startDevice(p);
      running.push(d);
      started.push(d);
    }
    return started;
  };
  [a, b] = await startBoth();
  for (const d of [a, b]) {
    await d.bridge.call('register_owner', { input: { username: 'owner', password: 'secret123', full_name: `Владелец ${d.name}` } });
  }
  const shop = await a.bridge.call('create_shop', { input: { name: 'Салон', address: '', phone: '', responsible_phone: '' } });
  const client = await a.bridge.call('create_client', {
    input: { full_name: 'Анна Петрова', phone: '+79001112233', email: null, delivery_address: '', source: 'direct', note: '', company_id: null, shop_id: shop.id },
  });
  const line = (name, quantity, price) => ({ custom_name: name, quantity, price });
  const made = [
    [{ delivery_cost: 500, lift_cost: 200, assembly_cost: 100 }, [line('Шкаф', 2, 1000), line('Полка', 1, 301)], '3101.00', '0.00'],
    [{ discount_percent: 5, discount_amount: 100 }, [line('Диван', 1, 3300)], '3135.00', '165.00'],
    [{ delivery_cost: 100 }, [line('Стул', 4, 250)], '1100.00', '0.00'],
  ];
  const uids = [];
  for (const [money, items] of made) {
    const o = await a.bridge.call('create_order', { input: { client_id: client.id, shop_id: shop.id, ...money }, items });
    uids.push(o.record_uid);
  }
  await until('the orders and their lines on B', () => query(b.db, `SELECT COUNT(*) AS n FROM order_items i JOIN orders o ON o.id = i.order_id
    WHERE o.record_uid IN ('${uids.join("','")}')`)[0].n === 4 && JSON.stringify(orderRows(a)) === JSON.stringify(orderRows(b)));
  const before = orderRows(a);

  // Both files as an older build left them: the first two orders with the lines' sum alone and
  // the discount as typed, the pass not yet run.
  for (const d of [a, b]) await d.app.stop();
  running.length = 0;
  for (const d of [a, b]) {
    write(d.db, `UPDATE orders SET total_amount = (SELECT SUM(quantity * price) FROM order_items i WHERE i.order_id = orders.id),
      discount_amount = CASE WHEN discount_percent > 0 THEN 100 ELSE discount_amount END
      WHERE record_uid IN ('${uids[0]}', '${uids[1]}');
      DELETE FROM app_meta WHERE key = 'order_totals_rule';`);
    assert.equal(query(d.db, `SELECT printf('%.2f', total_amount) AS t FROM orders WHERE record_uid = '${uids[0]}'`)[0].t, '2301.00');
  }

  [a, b] = await startBoth();
  await until('both corrected and alike', () => {
    if (!marked(a) || !marked(b)) return 'not marked';
    const [x, y] = [orderRows(a), orderRows(b)];
    return JSON.stringify(x) === JSON.stringify(y) && x.find((r) => r.record_uid === uids[0])?.total === '3101.00' || x;
  });
  const after = orderRows(a);
  for (const [i, [, , total, discount]] of made.entries()) {
    const row = after.find((r) => r.record_uid === uids[i]);
    const old = before.find((r) => r.record_uid === uids[i]);
    assert.deepEqual([row.total, row.discount], [total, discount], `order ${i + 1}`);
    // A corrected order is one new version; the one that was right is untouched.
    if (i < 2) {
      assert.equal(row.revision, old.revision + 1, `order ${i + 1} revision`);
      assert.ok(row.updated_utc > old.updated_utc, `order ${i + 1} is a new change`);
    } else {
      assert.deepEqual(row, old, 'the order already by the rule');
    }
  }

  // Settled: several sync rounds later no order has taken a new change number on either side.
  const [sa, sb] = [stamps(a), stamps(b)];
  await new Promise((r) => setTimeout(r, 6000));
  assert.equal(stamps(a), sa, 'no further change on A');
  assert.equal(stamps(b), sb, 'no further change on B');
  for (const d of [a, b]) {
    assert.equal(query(d.db, 'SELECT COUNT(*) AS n FROM sync_pending')[0].n, 0, `nothing waiting on ${d.name}`);
  }
});
