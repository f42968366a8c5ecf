import { test } from 'node:test';
import assert from 'node:assert/strict';

import { formatDateTime } from '../../frontend/js/kit.js';
import {
  deviceConfig, portOr, localAddress, peerBadge, peerError, peerSeenLine, peerToggleTitle, peerWaiting, relayState,
  relayStatusLine, newRelayRoom,
  defaultRoleId, inviteBadge, inviteTitle, inviteMeta, inviteActions, inviteMail, inviteInput, INVITE_TTLS,
} from '../../frontend/js/views/sync-model.js';
import { peerCard } from '../../frontend/js/views/sync.js';

const LOADED = Object.freeze({
  device_id: 'dev-1',
  device_name: 'Касса 1',
  shop_id: 3,
  shop_prefix: 'K',
  listen_port: 7654,
  api_port: 18765,
  enabled: true,
  peers: [{ id: 'p1', name: 'Склад', addr: '10.0.0.2:7654', enabled: false }],
  last_sync_at: '2024-05-01T10:00:00Z',
  public_addr: '203.0.113.10:7654',
  relay: { enabled: false, url: 'wss://127.0.0.1:7655/', room: 'r' },
});

const FORM = Object.freeze({
  deviceName: 'Касса 2', shopId: '5', listenPort: '7700', apiPort: '18800', psk: '', publicAddr: '', enabled: true,
});

test('device save: the form replaces only the device fields, blanks keep or clear as they should', () => {
  const cases = [
    ['typed values', {}, {
      device_name: 'Касса 2', shop_id: 5, listen_port: 7700, api_port: 18800, psk: '', public_addr: null, enabled: true,
    }],
    ['blank name keeps the old one', { deviceName: '   ' }, { device_name: 'Касса 1' }],
    ['the empty shop option sends null', { shopId: '' }, { shop_id: null }],
    ['empty and zero ports keep the old ones', { listenPort: '', apiPort: '0' }, { listen_port: 7654, api_port: 18765 }],
    ['a port that is no number keeps the old one', { listenPort: 'abc' }, { listen_port: 7654 }],
    ['a port above the range is sent for the back end to refuse', { listenPort: '70000' }, { listen_port: 70000 }],
    ['a typed key is trimmed', { psk: '  new key  ' }, { psk: 'new key' }],
    ['a blank key sends the empty text: the current key stays', { psk: '   ' }, { psk: '' }],
    ['a typed public address is trimmed', { publicAddr: ' shop.example.net:7654 ' }, { public_addr: 'shop.example.net:7654' }],
    ['switched off', { enabled: false }, { enabled: false }],
  ];
  for (const [name, change, expected] of cases) {
    const next = deviceConfig(LOADED, { ...FORM, ...change });
    for (const [key, value] of Object.entries(expected)) assert.deepEqual(next[key], value, `${name}: ${key}`);
    // What the card does not edit goes back as it was loaded.
    for (const key of ['device_id', 'shop_prefix', 'peers', 'last_sync_at', 'relay']) {
      assert.deepEqual(next[key], LOADED[key], `${name}: ${key} kept`);
    }
  }
  assert.equal(portOr(undefined, 1), 1);
  assert.equal(portOr(' 8080 ', 1), 8080);
});

test('local address hint: none and loopback warn, a LAN address does not', () => {
  const cases = [
    [null, { ip: null, warn: true }],
    [{}, { ip: null, warn: true }],
    [{ local_ip: '' }, { ip: null, warn: true }],
    [{ local_ip: '127.0.0.1' }, { ip: '127.0.0.1', warn: true }],
    [{ local_ip: '192.168.1.20' }, { ip: '192.168.1.20', warn: false }],
  ];
  for (const [status, expected] of cases) assert.deepEqual(localAddress(status), expected, JSON.stringify(status));
});

test('peer state: badge, switch tooltip, last seen, and the error only while enabled', () => {
  const cases = [
    [{ enabled: true, online: true }, 'green', 'онлайн'],
    [{ enabled: true, online: false }, 'gray', 'офлайн'],
    [{ enabled: false, online: true }, 'gray', 'отключено'],
    [{ online: true }, 'gray', 'отключено'],
  ];
  for (const [peer, color, label] of cases) assert.deepEqual(peerBadge(peer), { color, text: label }, JSON.stringify(peer));
  assert.match(peerToggleTitle(true), /^Связь включена/);
  assert.match(peerToggleTitle(false), /^Связь оборвана/);
  assert.equal(peerSeenLine({ last_seen: null }), 'связи ещё не было');
  assert.equal(peerSeenLine({ last_seen: '2024-05-01T10:00:00Z' }), `был(а) в сети: ${formatDateTime('2024-05-01T10:00:00Z')}`);
  assert.equal(peerError({ enabled: true, last_error: 'timeout' }), 'timeout');
  assert.equal(peerError({ enabled: false, last_error: 'timeout' }), null);
  assert.equal(peerError({ enabled: true, last_error: null }), null);
});

test('peer card: a disabled peer is marked off and unchecked, markup in its values stays text', () => {
  const evil = '<img src=x>"&\'';
  const off = String(peerCard({ id: `id${evil}`, name: `n${evil}`, addr: `a${evil}`, enabled: false, online: false, last_error: 'broken pipe' }));
  assert.match(off, /class="peer-card peer-off"/);
  assert.doesNotMatch(off, /\schecked/);
  assert.match(off, /отключено/);
  assert.doesNotMatch(off, /broken pipe|peer-error/);
  assert.doesNotMatch(off, /<img/);
  assert.match(off, /n&lt;img src=x&gt;&quot;&amp;&#39;/);
  assert.match(off, /data-peer-id="id&lt;img src=x&gt;&quot;&amp;&#39;"/);

  const on = String(peerCard({ id: 'p', name: 'n', addr: 'h:1', enabled: true, online: false, last_error: `<b>${evil}</b>` }));
  assert.match(on, /class="peer-card"/);
  assert.match(on, /class="peer-enabled" data-peer-id="p" aria-label="[^"]*" checked/);
  assert.match(on, /офлайн/);
  assert.match(on, /class="peer-error"[^>]*>⚠ &lt;b&gt;/);
  assert.doesNotMatch(on, /<b>/);
});

test('waiting rows: the count, the rejected part and the reasons of the peer, escaped on its card', () => {
  const status = {
    waiting: [
      { peer_id: 'p', rows: 3, rejected: 1, reasons: ['clients: c-1: revision: дробное или слишком большое число вместо целого', '<b>x</b>'] },
      { peer_id: 'q', rows: 2, rejected: 0, reasons: [] },
      { peer_id: 'z', rows: 0, rejected: 0, reasons: [] },
    ],
  };
  const cases = [
    ['p', 3, 'Ждут применения строк: 3, из них отклонено: 1', 2],
    ['q', 2, 'Ждут применения строк: 2', 0],
    ['z', null],
    ['none', null],
  ];
  for (const [id, rows, line, reasons] of cases) {
    const w = peerWaiting(status, id);
    if (rows === null) assert.equal(w, null, id);
    else assert.deepEqual([w.rows, w.line, w.reasons.length], [rows, line, reasons], id);
  }
  assert.equal(peerWaiting(null, 'p'), null);

  const card = String(peerCard({ id: 'p', name: 'n', addr: 'h:1', enabled: false }, peerWaiting(status, 'p')));
  assert.match(card, /class="peer-waiting"/);
  assert.match(card, /peer-waiting-line">Ждут применения строк: 3, из них отклонено: 1</);
  assert.match(card, /<li class="mono">clients: c-1: revision:/);
  assert.match(card, /&lt;b&gt;x/);
  assert.doesNotMatch(String(peerCard({ id: 'q', enabled: true })), /peer-waiting/);
  assert.doesNotMatch(String(peerCard({ id: 'q', enabled: true }, peerWaiting(status, 'q'))), /peer-waiting-reasons/);
});

test('relay: state labels and colours, the status line joins what is set', () => {
  assert.deepEqual(relayState('connected'), { text: 'подключён', color: 'green' });
  assert.deepEqual(relayState('stopped'), { text: 'остановлен', color: 'red' });
  assert.deepEqual(relayState('reconnecting'), { text: 'переподключение…', color: 'amber' });
  assert.deepEqual(relayState('odd'), { text: 'odd', color: 'gray' });
  assert.deepEqual(relayState(undefined), { text: '—', color: 'gray' });
  assert.equal(relayStatusLine({ attempts: 0, sent_batches: 2, recv_frames: 3, applied_rows: 4 }),
    'отправлено батчей: 2 · принято кадров: 3 · применено строк: 4');
  assert.equal(relayStatusLine({ attempts: 5, sent_batches: 0, recv_frames: 0, applied_rows: 0, last_sync_at: 'soon', last_error: 'x' }),
    'попыток: 5 · отправлено батчей: 0 · принято кадров: 0 · применено строк: 0 · последний обмен: soon · ошибка: x');
});

test('invite form: preselected role and lifetime, the create_invite input', () => {
  const roles = [{ id: 1, name: 'Администратор' }, { id: 4, name: 'Менеджер по продажам' }];
  assert.equal(defaultRoleId(roles), 4);
  assert.equal(defaultRoleId([{ id: 9, name: 'Кассир' }]), 9);
  assert.equal(defaultRoleId([]), null);
  assert.equal(defaultRoleId(null), null);
  assert.deepEqual(INVITE_TTLS.map((o) => o.hours), [24, 168, 720, 0]);
  assert.deepEqual(INVITE_TTLS.filter((o) => o.selected).map((o) => o.hours), [168]);

  assert.deepEqual(inviteInput({ roleId: '4', shopId: '', email: ' a@b.ru ', note: ' кассир ', ttl: '0' }),
    { roleId: 4, shopId: null, invitedEmail: 'a@b.ru', note: 'кассир', ttlHours: 0 });
  assert.deepEqual(inviteInput({ roleId: '', shopId: '2', email: '', note: '', ttl: '720' }),
    { roleId: null, shopId: 2, invitedEmail: '', note: '', ttlHours: 720 });
});

test('invite rows: badge, title, meta line and which buttons work', () => {
  assert.deepEqual(inviteBadge('active'), { text: 'активно', color: 'green' });
  assert.deepEqual(inviteBadge('accepted'), { text: 'принято', color: 'gray' });
  assert.deepEqual(inviteBadge('revoked'), { text: 'отозвано', color: 'red' });
  assert.deepEqual(inviteBadge('expired'), { text: 'истекло', color: 'amber' });

  assert.equal(inviteTitle({ role_name: '', invited_email: '' }), 'Без роли');
  assert.equal(inviteTitle({ role_name: 'Кассир', invited_email: 'a@b.ru' }), 'Кассир · a@b.ru');

  const created = '2024-05-01T10:00:00Z';
  assert.equal(inviteMeta({ created_at: created, expires_at: null, note: '' }), `создано ${formatDateTime(created)} · бессрочно`);
  assert.equal(
    inviteMeta({ created_at: created, expires_at: created, accepted_at: created, revoked_at: created, note: 'склад' }),
    [`создано ${formatDateTime(created)}`, `до ${formatDateTime(created)}`, `принято ${formatDateTime(created)}`,
      `отозвано ${formatDateTime(created)}`, 'склад'].join(' · '),
  );

  const cases = [
    [{ status: 'active', invited_email: 'a@b.ru' }, { copy: true, send: true, revoke: true, remove: true }],
    [{ status: 'active', invited_email: '' }, { copy: true, send: false, revoke: true, remove: true }],
    [{ status: 'accepted', invited_email: 'a@b.ru' }, { copy: false, send: false, revoke: false, remove: true }],
    [{ status: 'revoked', invited_email: 'a@b.ru' }, { copy: false, send: false, revoke: false, remove: true }],
    [{ status: 'expired', invited_email: 'a@b.ru' }, { copy: false, send: false, revoke: false, remove: true }],
  ];
  for (const [invite, expected] of cases) assert.deepEqual(inviteActions(invite), expected, JSON.stringify(invite));
});

test('invite e-mail: recipient, subject and the body lines, the role line only with a role', () => {
  const link = 'tarvik://connect?id=h&invite=t';
  const mail = inviteMail({ id: 7, invited_email: ' a@b.ru ', role_name: 'Кассир', link });
  assert.deepEqual({ ...mail, body: undefined }, {
    recipient: 'a@b.ru', subject: 'Приглашение в Tarvik CRM', body: undefined, entityType: 'invite', entityId: 7,
  });
  assert.deepEqual(mail.body.split('\n'), [
    'Здравствуйте!', '', 'Вас приглашают присоединиться к рабочему пространству Tarvik CRM.', 'Роль в системе: Кассир.', '',
    'Ссылка-приглашение (откройте её на компьютере, где будет установлена Tarvik CRM):', link, '',
    'Если ссылка не открывается автоматически, скопируйте её и вставьте в окно «Присоединиться по приглашению» в приложении.',
    '', '— Tarvik CRM',
  ]);
  assert.ok(!inviteMail({ id: 1, invited_email: 'a@b.ru', role_name: '', link }).body.includes('Роль в системе'));
});

test('a new relay room is 128 random bits and its token 256, both hexadecimal', () => {
  let calls = 0;
  const fake = (n) => Uint8Array.from({ length: n }, (_, i) => (i + calls++ * 7) % 256);
  const { room, token } = newRelayRoom(fake);
  assert.match(room, /^room-[0-9a-f]{32}$/);
  assert.match(token, /^[0-9a-f]{64}$/);
  const real = newRelayRoom();
  assert.notEqual(real.token, newRelayRoom().token);
  assert.notEqual(real.room.slice(5), real.token.slice(0, 32));
});
