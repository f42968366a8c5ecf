// Two real programs that meet only at the project's relay, alone and with its rooms on a NATS
// broker at its default payload: orders taken at one trade point while one of them was away end
// with numbers of their own, the same on both, and nothing waits.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { query, until } from './sync_programs.mjs';
import { meetAtRelay, startNats, startRelay } from './relay_programs.mjs';

const running = [];
after(async () => {
  for (const stop of running.reverse()) await stop();
});

const one = (d, sql) => query(d.db, sql)[0];
const rows = (d, sql) => JSON.stringify(query(d.db, sql));

for (const behindBroker of [false, true]) {
  test(`orders made apart meet through the relay ${behindBroker ? 'behind nats-server' : 'alone'}`, async () => {
    let nats;
    if (behindBroker) {
      nats = await startNats();
      running.push(() => nats.stop());
    }
    const relay = await startRelay({ nats: nats?.url });
    running.push(() => relay.stop());
    const { devices, room, shop } = await meetAtRelay(relay.url, running);
    const [a, b] = devices;
    const client = await a.bridge.call('create_client', {
      input: { full_name: 'Анна Петрова', phone: '+79001112233', email: null, delivery_address: '', source: 'direct', note: '', company_id: null, shop_id: shop.id },
    });
    await until('the client on the other side', () => query(b.db, `SELECT 1 FROM clients WHERE record_uid = '${client.record_uid}'`).length === 1);

    const order = async (d) => {
      const shopId = one(d, `SELECT id FROM shops WHERE record_uid = '${shop.record_uid}'`).id;
      const clientId = one(d, `SELECT id FROM clients WHERE record_uid = '${client.record_uid}'`).id;
      return d.bridge.call('create_order', { input: { client_id: clientId, shop_id: shopId } });
    };
    // b is away and takes the earlier orders; a, online, takes later ones and sends them.
    await b.bridge.call('relay_disconnect');
    for (let i = 0; i < 3; i += 1) assert.equal((await order(b)).order_number, `Т1/${i + 1}`);
    for (let i = 0; i < 3; i += 1) assert.equal((await order(a)).order_number, `Т1/${i + 1}`);
    await until('a\'s orders sent', () => one(a, `SELECT COALESCE(SUM(rows_sent), 0) AS n FROM sync_log
      WHERE direction = 'out' AND table_name = 'orders'`).n === 3);
    await b.bridge.call('relay_connect', room);

    const orders = 'SELECT record_uid, order_number FROM orders ORDER BY record_uid';
    const history = 'SELECT record_uid FROM order_status_history ORDER BY record_uid';
    // Short of settled, what each side holds, for the failure's message.
    const settled = () => (devices.every((d) => one(d, 'SELECT COUNT(*) AS n FROM sync_pending').n === 0
      && one(d, 'SELECT COUNT(DISTINCT order_number) AS n FROM orders').n === 6)
      && rows(a, orders) === rows(b, orders) && rows(a, history) === rows(b, history))
      || devices.map((d) => ({
        orders: query(d.db, 'SELECT order_number FROM orders ORDER BY order_number').map((r) => r.order_number).join(' '),
        waiting: query(d.db, 'SELECT table_name, last_error FROM sync_pending LIMIT 3'),
        relay: query(d.db, `SELECT table_name, last_utc FROM sync_watermarks WHERE peer_id LIKE 'relay:%' AND table_name IN ('orders', '#relay-seq')`),
      }));
    await until('six distinct numbers, the same on both, nothing waiting', settled, { timeout: 120000, every: 500 });
    const renumbered = query(b.db, `SELECT comment FROM order_status_history WHERE comment LIKE 'номер заказа изменён%'`);
    assert.equal(renumbered.length, 3, 'the later three took new numbers');

    for (const d of devices) await order(d);
    await until('the next orders distinct on both', () => devices.every((d) => one(d, 'SELECT COUNT(DISTINCT order_number) AS n FROM orders').n === 8)
      && rows(a, orders) === rows(b, orders), { timeout: 60000, every: 500 });
  });
}
