import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';

import { setTransport, invokeCommand } from '../../frontend/js/bridge.js';
import * as api from '../../frontend/js/api.js';

const HELPERS = ['openPath', 'openUrl', 'revealPath', 'chooseAttachmentFile', 'openOrReveal', 'exportDocCommand'];

let calls;
let fail; // cmd -> error value to reject with

beforeEach(() => {
  calls = [];
  fail = new Map();
  setTransport({
    invoke(cmd, args) {
      calls.push({ cmd, args });
      return Promise.resolve(fail.has(cmd) ? { ok: false, error: fail.get(cmd) } : { ok: true, value: null });
    },
    subscribe() {},
  });
});

// What actually crosses the channel: keys bound to undefined vanish, nulls stay.
const wire = (v) => JSON.parse(JSON.stringify(v));

const cases = [
  ['health without arguments', () => api.health(), 'health', {}],
  ['invokeCommand default arguments', () => invokeCommand('health'), 'health', {}],
  ['listClients default', () => api.listClients(), 'list_clients', { shopId: null }],
  ['listClients with shop', () => api.listClients(4), 'list_clients', { shopId: 4 }],
  ['listClientsFirst default', () => api.listClientsFirst(), 'list_clients_first', { shopId: null, count: null }],
  ['contactAccessLog defaults', () => api.contactAccessLog(), 'contact_access_log', { limit: 100, offset: 0 }],
  ['contactAccessLog paged', () => api.contactAccessLog(20, 40), 'contact_access_log', { limit: 20, offset: 40 }],
  [
    'topProductsReport default limit',
    () => api.topProductsReport(2, '2024-01-01', '2024-01-31'),
    'top_products_report',
    { shopId: 2, dateFrom: '2024-01-01', dateTo: '2024-01-31', limit: 10 },
  ],
  [
    'topProductsReport no arguments',
    () => api.topProductsReport(),
    'top_products_report',
    { shopId: null, dateFrom: null, dateTo: null, limit: 10 },
  ],
  ['backupDb manual by default', () => api.backupDb(), 'backup_db', { manual: true }],
  ['backupDb automatic', () => api.backupDb(false), 'backup_db', { manual: false }],
  ['exportKorfaLabel one copy', () => api.exportKorfaLabel(7), 'export_korfa_label', { orderId: 7, copies: 1 }],
  ['exportKorfaLabelSheet not small', () => api.exportKorfaLabelSheet([1, 2]), 'export_korfa_label_sheet', { orderIds: [1, 2], small: false }],
  ['listAudit empty filter', () => api.listAudit(), 'list_audit', { filter: {} }],
  ['listAudit given filter', () => api.listAudit({ user_id: 3 }), 'list_audit', { filter: { user_id: 3 } }],
  ['updatePeer id only', () => api.updatePeer('p1'), 'update_peer', { id: 'p1', addr: null, enabled: null }],
  ['updatePeer all', () => api.updatePeer('p1', '10.0.0.2:4780', false), 'update_peer', { id: 'p1', addr: '10.0.0.2:4780', enabled: false }],
  ['assignRole positional order', () => api.assignRole(1, 2, 3), 'assign_role', { userId: 1, roleId: 2, shopId: 3 }],
  [
    'createInvite positional order',
    () => api.createInvite(5, null, 'a@example.org', 'hi', 48),
    'create_invite',
    { roleId: 5, shopId: null, invitedEmail: 'a@example.org', note: 'hi', ttlHours: 48 },
  ],
  ['login keeps both credentials', () => api.login('anna', 'secret'), 'login', { username: 'anna', password: 'secret' }],
  [
    'grantContactScope defaults',
    () => api.grantContactScope('shop'),
    'grant_contact_scope',
    { kind: 'shop', targetId: null, shopId: null, cardIds: [], ttlHours: null, reason: '' },
  ],
  [
    'grantClientContact empty reason',
    () => api.grantClientContact(9, 2),
    'grant_client_contact',
    { clientId: 9, userId: 2, ttlHours: null, reason: '' },
  ],
  [
    'listClientContactGrants defaults',
    () => api.listClientContactGrants(),
    'list_client_contact_grants',
    { clientId: null, includeRevoked: false },
  ],
  [
    'startCollabSession defaults',
    () => api.startCollabSession('Поставка'),
    'start_collab_session',
    { topic: 'Поставка', ttlHours: null, participantIds: [], cardIds: [] },
  ],
  [
    'xlsxJournalPreview sheet null',
    () => api.xlsxJournalPreview([80, 75], 'korfa'),
    'xlsx_journal_preview',
    { bytes: [80, 75], presetSlug: 'korfa', activeSheet: null },
  ],
  ['importCsv shop null', () => api.importCsv('clients', 'YTti'), 'import_csv', { entity: 'clients', data: 'YTti', shopId: null, dryRun: false }],
  ['importCsv dry run', () => api.importCsv('leads', 'YTti', 3, true), 'import_csv', { entity: 'leads', data: 'YTti', shopId: 3, dryRun: true }],
  ['openPath', () => api.openPath('exports/a.csv'), 'plugin:opener|open_path', { path: 'exports/a.csv' }],
  ['openUrl', () => api.openUrl('https://example.org/help'), 'plugin:opener|open_url', { url: 'https://example.org/help' }],
  ['revealPath list of one', () => api.revealPath('exports/a.csv'), 'plugin:opener|reveal_item_in_dir', { paths: ['exports/a.csv'] }],
  ['exportDocCommand by name', () => api.exportDocCommand('export_invoice', 12), 'export_invoice', { orderId: 12 }],
];

for (const [name, call, cmd, args] of cases) {
  test(`wrapper: ${name}`, async () => {
    await call();
    assert.equal(calls.length, 1);
    assert.equal(calls[0].cmd, cmd);
    assert.deepEqual(wire(calls[0].args), args);
  });
}

test('default containers are fresh per call', async () => {
  await api.listAudit();
  calls[0].args.filter.leak = true;
  await api.listAudit();
  assert.deepEqual(calls[1].args.filter, {});
});

const revealCases = [
  // open fails?, reveal fails?, outcome, commands sent
  [false, false, 'opened', ['plugin:opener|open_path']],
  [true, false, 'revealed', ['plugin:opener|open_path', 'plugin:opener|reveal_item_in_dir']],
  [true, true, 'rejects', ['plugin:opener|open_path', 'plugin:opener|reveal_item_in_dir']],
];

for (const [openFails, revealFails, outcome, sent] of revealCases) {
  test(`openOrReveal: ${outcome}`, async () => {
    const revealError = { message: 'no such file' };
    if (openFails) fail.set('plugin:opener|open_path', 'no handler');
    if (revealFails) fail.set('plugin:opener|reveal_item_in_dir', revealError);
    const result = api.openOrReveal('exports/doc.pdf');
    if (outcome === 'rejects') {
      await assert.rejects(result, (err) => err === revealError);
    } else {
      assert.equal(await result, outcome);
    }
    assert.deepEqual(calls.map((c) => c.cmd), sent);
  });
}

const snakeToCamel = (s) => s.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());

test('one wrapper per application command, named after it', async () => {
  const wrappers = Object.entries(api).filter(([name]) => !HELPERS.includes(name));
  assert.ok(HELPERS.every((h) => typeof api[h] === 'function'));
  assert.equal(wrappers.length, 205);

  const seen = new Map();
  for (const [name, fn] of wrappers) {
    assert.equal(typeof fn, 'function', name);
    calls = [];
    await fn();
    assert.equal(calls.length, 1, `${name} sends exactly one command`);
    const { cmd } = calls[0];
    assert.match(cmd, /^[a-z][a-z0-9_]*$/, `${name} sends an application command`);
    assert.equal(snakeToCamel(cmd), name);
    assert.ok(!seen.has(cmd), `${cmd} wrapped twice`);
    seen.set(cmd, name);
  }
  assert.equal(seen.size, 205);
  assert.ok(!seen.has('close_splashscreen'));
});

test('a back-end rejection reaches the wrapper caller unchanged', async () => {
  const err = { message: 'клиент не найден' };
  fail.set('delete_client', err);
  await assert.rejects(api.deleteClient(1), (e) => e === err);
});
