// Two real programs syncing on loopback, one of which restores an older copy of its database:
// the rows changed after that copy come back from the peer, the edits made after the restore
// reach the peer although its cursor stands past the copy's change numbers, and both end with
// the same clients and nothing lost.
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

const clientInput = (name, shopId, note = '') => ({
  full_name: name, phone: '+79005550000', email: null, delivery_address: '', source: 'direct', note, company_id: null,
  shop_id: shopId,
});
const clients = (d) => query(d.db, `SELECT c.record_uid, c.full_name, c.note, c.deleted, c.updated_utc, s.record_uid AS shop
  FROM clients c LEFT JOIN shops s ON s.id = c.shop_id ORDER BY c.record_uid`);
const byName = (d, name) => query(d.db, `SELECT id, record_uid, note FROM clients WHERE full_name = '${name}'`)[0];
const shopOn = (d, uid) => query(d.db, `SELECT id FROM shops WHERE record_uid = '${uid}'`)[0]?.id ?? null;
const same = (a, b) => JSON.stringify(clients(a)) === JSON.stringify(clients(b));

test('a restored older copy gets the newer rows back from its peer and its later edits reach the peer', async () => {
  const devices = [];
  for (const p of await planDevices(['Касса А', 'Касса Б'])) {
    const d = await startDevice(p);
    running.push(d);
    devices.push(d);
    await d.bridge.call('register_owner', { input: { username: 'owner', password: 'secret123', full_name: 'Владелец' } });
  }
  const [a, b] = devices;
  const shop = await a.bridge.call('create_shop', { input: { name: 'Общая точка', address: '', phone: '', responsible_phone: '' } });
  for (const name of ['Первый', 'Второй', 'Третий']) await a.bridge.call('create_client', { input: clientInput(name, shop.id) });
  await until('the first clients on B', () => query(b.db, 'SELECT COUNT(*) AS n FROM clients')[0].n === 3);

  const copy = await a.bridge.call('backup_db', { manual: true });

  // After the copy: B edits one, A edits another and adds one, and both see all of it.
  const bShop = shopOn(b, shop.record_uid);
  await b.bridge.call('update_client', { id: byName(b, 'Первый').id, input: clientInput('Первый', bShop, 'правка Б после копии') });
  await a.bridge.call('update_client', { id: byName(a, 'Второй').id, input: clientInput('Второй', shop.id, 'правка А после копии') });
  const late = await a.bridge.call('create_client', { input: clientInput('Поздний', shop.id) });
  await until('A and B alike before the restore', () => same(a, b) && clients(a).length === 4);
  const handedOut = query(a.db, 'SELECT value FROM sync_change_counter')[0].value;

  assert.equal(query(copy, `SELECT COUNT(*) AS n FROM clients WHERE record_uid = '${late.record_uid}'`)[0].n, 0,
    'the copy is older than the late client');
  // The restore is a job: its end is waited for.
  const restore = await a.bridge.call('restore_backup', { path: copy });
  let job = restore;
  await until('the restore to end', async () => {
    job = await a.bridge.call('job_status', { jobId: restore.job_id });
    return job.state !== 'running';
  }, { every: 100 });
  assert.equal(job.state, 'done', JSON.stringify(job));
  assert.ok(query(a.db, 'SELECT value FROM sync_change_counter')[0].value >= handedOut);

  // Edits on the restored device.
  const newer = await a.bridge.call('create_client', { input: clientInput('После восстановления', shop.id) });
  await a.bridge.call('update_client', { id: byName(a, 'Третий').id, input: clientInput('Третий', shop.id, 'правка А после восстановления') });

  await until('A and B alike after the restore', () => same(a, b) && clients(a).length === 5, { timeout: 90000, every: 500 });
  for (const d of [a, b]) {
    assert.equal(byName(d, 'Первый').note, 'правка Б после копии', `B's edit kept on ${d.name}`);
    assert.equal(byName(d, 'Второй').note, 'правка А после копии', `A's edit before the restore back on ${d.name}`);
    assert.equal(byName(d, 'Третий').note, 'правка А после восстановления', `the edit after the restore on ${d.name}`);
    assert.ok(byName(d, 'Поздний'), `the late client on ${d.name}`);
    assert.equal(byName(d, 'После восстановления').record_uid, newer.record_uid);
    assert.equal(query(d.db, 'SELECT COUNT(*) AS n FROM sync_pending')[0].n, 0, `nothing waiting on ${d.name}`);
  }
  // The device is still itself to its peer.
  const status = await b.bridge.call('sync_status');
  assert.equal(status.peers.find((p) => p.id === a.id)?.enabled, true);
});
