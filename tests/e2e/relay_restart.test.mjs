// Two real programs at the project's relay when the relay loses what it kept: started again
// from an empty state folder on the same address, or left for a fresh relay elsewhere, each
// member ends with every row of the other.
import { test, after } from 'node:test';
import { query, until } from './sync_programs.mjs';
import { meetAtRelay, startRelay } from './relay_programs.mjs';

const running = [];
after(async () => {
  for (const stop of running.reverse()) await stop();
});

const names = (d) => JSON.stringify(query(d.db, 'SELECT full_name FROM clients ORDER BY full_name').map((r) => r.full_name));
const clients = async (d, shop, prefix, n) => {
  const shopId = query(d.db, `SELECT id FROM shops WHERE record_uid = '${shop.record_uid}'`)[0].id;
  for (let i = 0; i < n; i += 1) {
    await d.bridge.call('create_client', {
      input: { full_name: `${prefix} ${i}`, phone: `+7900${String(Math.floor(Math.random() * 1e7)).padStart(7, '0')}`, email: null, delivery_address: '', source: 'direct', note: '', company_id: null, shop_id: shopId },
    });
  }
};
const whole = (devices, count) => until(`${count} clients on both`, () => devices.every((d) => query(d.db, 'SELECT COUNT(*) AS n FROM clients')[0].n === count)
  && names(devices[0]) === names(devices[1]), { timeout: 120000, every: 500 });

test('a relay started again from an empty state folder ends with both members whole', async () => {
  let relay = await startRelay();
  const port = relay.port;
  const { devices: [a, b], room, shop } = await meetAtRelay(relay.url, running);
  await clients(a, shop, 'Анна', 3);
  await whole([a, b], 3);

  // b is away while a's next rows reach the relay; the relay then loses everything it kept.
  await b.bridge.call('relay_disconnect');
  await clients(a, shop, 'Вера', 4);
  await until('a\'s rows kept by the relay', () => query(a.db, `SELECT COALESCE(SUM(rows_sent), 0) AS n FROM sync_log
    WHERE direction = 'out' AND table_name = 'clients'`)[0].n === 7);
  await relay.stop();
  relay = await startRelay({ port });
  running.push(() => relay.stop());
  await clients(b, shop, 'Борис', 2);
  await b.bridge.call('relay_connect', room);
  await whole([a, b], 9);
});

test('a member moved to a fresh relay and the other after it end whole', async () => {
  const first = await startRelay();
  running.push(() => first.stop());
  const fresh = await startRelay();
  running.push(() => fresh.stop());
  const { devices: [a, b], room, shop } = await meetAtRelay(first.url, running);
  await clients(a, shop, 'Анна', 2);
  await whole([a, b], 2);
  await clients(b, shop, 'Борис', 2);
  await whole([a, b], 4);

  await a.bridge.call('relay_connect', { ...room, url: fresh.url });
  await clients(a, shop, 'Вера', 2);
  await clients(b, shop, 'Глеб', 2);
  await b.bridge.call('relay_connect', { ...room, url: fresh.url });
  await whole([a, b], 8);
});
