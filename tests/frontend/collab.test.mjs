// The collaboration view without a page: the remaining time and the term of a grant, the
// badges and sources, the switches and tabs, my grants and their batches, the figures, and
// the reading of the bulk and session forms.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  remainingText, grantTerm, grantSourceText, requestStatusBadge, sessionStatusBadge, participantBadge, sessionActions,
  viewSwitches, tabsFor, currentTabOf, myGrants, batchesOf, figuresOf, readBulkForm, readSessionForm,
  otherActiveUsers, userName, undoLabel, logActionText, logSourceText, scopeKindText, BULK_DURATIONS, SCOPE_KINDS,
  SESSION_DURATIONS,
} from '../../frontend/js/views/collab-model.js';
import { setBundleLoader, setLocale } from '../../frontend/js/i18n.js';
import { formatDateTime } from '../../frontend/js/kit/format.js';

const NOW = Date.UTC(2025, 2, 10, 12, 0, 0);
const at = (ms) => new Date(NOW + ms).toISOString().replace('.000Z', 'Z');
const MIN = 60000;
const HOUR = 60 * MIN;

test('the constant tables keep their order and values', () => {
  assert.deepEqual(BULK_DURATIONS.map((d) => d.value), ['24', '168', '720', '0']);
  assert.deepEqual(SCOPE_KINDS.map((k) => [k.value, k.label]), [
    ['group', 'вся группа'], ['user', 'конкретный участник'], ['role', 'роль'], ['role_shop', 'роль в точке'],
    ['shop', 'торговая точка'],
  ]);
  assert.deepEqual(SESSION_DURATIONS.map((d) => d.label), ['1 час', '2 часа', '4 часа', '8 часов', '24 часа']);
});

test('remaining time of an expiry', () => {
  const cases = [
    [null, 'до отзыва'],
    ['', 'до отзыва'],
    ['не время', 'до отзыва'],
    [at(0), 'срок истёк'],
    [at(-5 * MIN), 'срок истёк'],
    [at(59 * 1000), 'осталось 0 мин'],
    [at(42 * MIN + 30 * 1000), 'осталось 42 мин'],
    [at(HOUR), 'осталось 1 ч 0 мин'],
    [at(23 * HOUR + 59 * MIN), 'осталось 23 ч 59 мин'],
    [at(24 * HOUR), 'осталось 1 дн'],
    [at(71 * HOUR), 'осталось 2 дн'],
    // The back end's own form: nanoseconds and a numeric offset.
    ['2025-03-10T13:30:00.123456789+00:00', 'осталось 1 ч 30 мин'],
  ];
  for (const [expires, shown] of cases) assert.equal(remainingText(expires, NOW), shown, String(expires));
});

test('term of a grant', () => {
  const soon = at(3 * HOUR);
  const cases = [
    [{ revoked_at: at(-HOUR), expired: true, expires_at: soon }, 'отозван'],
    [{ revoked_at: null, expired: true, expires_at: at(-HOUR) }, 'срок истёк'],
    [{ revoked_at: null, expired: false, expires_at: soon }, `${formatDateTime(soon)} (осталось 3 ч 0 мин)`],
    [{ revoked_at: null, expired: false, expires_at: null }, 'до отзыва'],
  ];
  for (const [grant, shown] of cases) assert.equal(grantTerm(grant, NOW), shown);
});

test('source of a grant: the name of a known source, else its label, else the source itself', () => {
  const cases = [
    [{ source: 'manual', source_label: 'выдано вручную' }, 'выдано вручную'],
    [{ source: 'request', source_label: null }, 'по запросу'],
    [{ source: 'session' }, 'соработа'],
    [{ source: 'imported', source_label: '' }, 'imported'],
    [{ source: 'toString' }, 'toString'],
    [{}, ''],
  ];
  for (const [grant, shown] of cases) assert.equal(grantSourceText(grant), shown, JSON.stringify(grant));
});

test('status badges, an unknown status on gray with its own text', () => {
  assert.deepEqual(requestStatusBadge('pending'), { tone: 'amber', label: 'на рассмотрении' });
  assert.deepEqual(requestStatusBadge('approved'), { tone: 'green', label: 'одобрена' });
  assert.deepEqual(requestStatusBadge('rejected'), { tone: 'red', label: 'отклонена' });
  assert.deepEqual(requestStatusBadge('revoked'), { tone: 'gray', label: 'отозвана' });
  assert.deepEqual(requestStatusBadge('archived'), { tone: 'gray', label: 'archived' });
  assert.deepEqual(requestStatusBadge(''), { tone: 'gray', label: '—' });
  assert.deepEqual(sessionStatusBadge('active'), { tone: 'green', label: 'идёт' });
  assert.deepEqual(sessionStatusBadge('expired'), { tone: 'amber', label: 'истекла' });
  assert.deepEqual(sessionStatusBadge(null), { tone: 'gray', label: '—' });
});

test('participants and the buttons of a session card', () => {
  assert.deepEqual(participantBadge({ user_name: 'Анна', accepted: true, declined: false }), { tone: 'green', label: 'Анна · принял' });
  assert.deepEqual(participantBadge({ user_name: 'Борис', accepted: false, declined: true }), { tone: 'red', label: 'Борис · отклонил' });
  assert.deepEqual(participantBadge({ user_name: 'Вера', accepted: false, declined: false }), { tone: 'amber', label: 'Вера · приглашён' });
  const cases = [
    [{ active: true, my_state: 'invited' }, ['accept', 'reject']],
    [{ active: true, my_state: 'owner' }, ['end']],
    [{ active: true, my_state: 'accepted' }, ['end']],
    [{ active: true, my_state: 'declined' }, []],
    // Past its time but not yet marked: no buttons at all.
    [{ active: false, status: 'active', my_state: 'owner' }, []],
  ];
  for (const [session, actions] of cases) assert.deepEqual(sessionActions(session), actions, JSON.stringify(session));
});

test('switches and tabs; a remembered log tab falls back without the log right', () => {
  const none = viewSwitches(['client:request_contact']);
  assert.deepEqual(none, { bulk: false, start: false, log: false });
  assert.deepEqual(tabsFor(none).map((t) => t.label), ['Доступы', 'Запросы', 'Соработа']);
  assert.equal(currentTabOf(tabsFor(none), 'log'), 'access');
  assert.equal(currentTabOf(tabsFor(none), 'session'), 'session');
  // Codenames held beyond the list (a superuser's) switch on as well.
  const all = viewSwitches([], ['client:contact_access_bulk', 'collab:start', 'client:view_access_log']);
  assert.deepEqual(all, { bulk: true, start: true, log: true });
  assert.deepEqual(tabsFor(all).map((t) => t.key), ['access', 'requests', 'session', 'log']);
  assert.equal(currentTabOf(tabsFor(all), 'log'), 'log');
});

test('my grants exclude revoked ones and others; batches count my grants per run in order', () => {
  const grants = [
    { id: 6, granted_by_id: 1, revoked_at: null, bulk_id: 'b2-1' },
    { id: 5, granted_by_id: 1, revoked_at: null, bulk_id: 'b1-1' },
    { id: 4, granted_by_id: 1, revoked_at: null, bulk_id: 'b2-1' },
    { id: 3, granted_by_id: 2, revoked_at: null, bulk_id: 'b9-2' },
    { id: 2, granted_by_id: 1, revoked_at: '2025-01-01T00:00:00Z', bulk_id: 'b1-1' },
    { id: 1, granted_by_id: 1, revoked_at: null, bulk_id: null },
  ];
  const mine = myGrants(grants, 1);
  assert.deepEqual(mine.map((g) => g.id), [6, 5, 4, 1]);
  assert.deepEqual(batchesOf(mine), [{ bulkId: 'b2-1', count: 2 }, { bulkId: 'b1-1', count: 1 }]);
  assert.deepEqual(myGrants(grants, null), []);
});

test('seven figures, a missing one as 0', () => {
  const figures = figuresOf({ active_grants: 3, expiring_soon: 1, pending_incoming: '2' });
  assert.deepEqual(figures.map((f) => [f.label, f.value]), [
    ['Действующих у меня', 3], ['Истекают за 48 ч', 1], ['Просрочено', 0], ['Мои заявки в ожидании', 0],
    ['Заявки ко мне', 2], ['Соработа идёт', 0], ['Моих областей выдачи', 0],
  ]);
});

test('the bulk form: the first refusal wins, else the arguments of the commands', () => {
  const ok = { kind: 'group', limit: false, cards: [], ttl: '720', reason: '  согласование заказа  ' };
  const cases = [
    [{ ...ok, reason: ' девять с ' }, { error: 'Причина — минимум 10 символов' }],
    [{ ...ok, kind: 'user', reason: 'коротко' }, { error: 'Причина — минимум 10 символов' }],
    [{ ...ok, kind: 'user', user: '' }, { error: 'Выберите участника' }],
    [{ ...ok, kind: 'role' }, { error: 'Выберите роль' }],
    [{ ...ok, kind: 'role_shop', role: '3', shop: '' }, { error: 'Выберите торговую точку' }],
    [{ ...ok, kind: 'shop' }, { error: 'Выберите торговую точку' }],
    [{ ...ok, limit: true, cards: [] }, { error: 'Выберите хотя бы одну карточку' }],
    [{ ...ok, ttl: '' }, { error: 'Выберите срок действия' }],
    [{ ...ok, ttl: 'x' }, { error: 'Выберите срок действия' }],
    [ok, { value: { kind: 'group', targetId: null, shopId: null, cardIds: [], ttlHours: 720, reason: 'согласование заказа' } }],
    [{ ...ok, kind: 'user', user: '7', ttl: '0' }, { value: { kind: 'user', targetId: 7, shopId: null, cardIds: [], ttlHours: 0, reason: 'согласование заказа' } }],
    [{ ...ok, kind: 'role_shop', role: '3', shop: '2', limit: true, cards: ['5', '9'], ttl: '24' },
      { value: { kind: 'role_shop', targetId: 3, shopId: 2, cardIds: [5, 9], ttlHours: 24, reason: 'согласование заказа' } }],
    // Cards ticked while the limit is off are not sent.
    [{ ...ok, kind: 'shop', shop: '4', cards: ['5'] }, { value: { kind: 'shop', targetId: null, shopId: 4, cardIds: [], ttlHours: 720, reason: 'согласование заказа' } }],
    // The empty kind passes to the command, which refuses it.
    [{ ...ok, kind: '' }, { value: { kind: '', targetId: null, shopId: null, cardIds: [], ttlHours: 720, reason: 'согласование заказа' } }],
  ];
  for (const [values, expected] of cases) assert.deepEqual(readBulkForm(values), expected, JSON.stringify(values));
  // Ten Cyrillic letters are ten characters.
  assert.ok(readBulkForm({ ...ok, reason: 'абвгдеёжзи' }).value);
});

test('the start form: topic, duration and participants', () => {
  const cases = [
    [{ topic: 'x', ttl: '2', participants: [] }, { error: 'Выберите хотя бы одного участника' }],
    [{ topic: '  склад  ', ttl: '8', participants: ['3', '5'] }, { value: { topic: 'склад', ttlHours: 8, participantIds: [3, 5] } }],
    [{ topic: '   ', ttl: '', participants: ['3'] }, { value: { topic: 'приём заказов', ttlHours: 0, participantIds: [3] } }],
    [{ topic: 'a', ttl: 'два', participants: ['3'] }, { value: { topic: 'a', ttlHours: null, participantIds: [3] } }],
  ];
  for (const [values, expected] of cases) assert.deepEqual(readSessionForm(values), expected, JSON.stringify(values));
});

test('candidates are the active users other than me, named by full name else user name', () => {
  const users = [
    { id: 1, username: 'owner', full_name: 'Владелец', is_active: true },
    { id: 2, username: 'anna', full_name: '', is_active: true },
    { id: 3, username: 'old', full_name: 'Бывший', is_active: false },
  ];
  assert.deepEqual(otherActiveUsers(users, 1).map(userName), ['anna']);
  assert.deepEqual(otherActiveUsers(users, 2).map(userName), ['Владелец']);
});

test('the undo button counts down, then the window has closed', () => {
  assert.deepEqual([10, 3, 1, 0].map(undoLabel), ['Отменить (10)', 'Отменить (3)', 'Отменить (1)', 'Окно отмены истекло']);
});

test('the labels the back end words in Russian: as sent in Russian, the view\'s own words elsewhere', async () => {
  setBundleLoader((code) => import(`../../frontend/locales/${code}.js`));
  const grant = { source: 'request', source_label: 'по запросу' };
  const odd = { source: 'imported', source_label: 'импорт' };
  const entry = { action: 'collab_start', action_label: 'начата соработа', source: 'session', source_label: 'соработа' };
  const unknown = { action: 'archived', action_label: 'в архиве', source: null, source_label: null };
  const shown = () => [grantSourceText(grant), grantSourceText(odd), logActionText(entry), logSourceText(entry),
    logActionText(unknown), logSourceText(unknown), scopeKindText('role_shop', 'роль в точке'), scopeKindText('other', 'иное')];
  const cases = [
    ['ru', ['по запросу', 'импорт', 'начата соработа', 'соработа', 'в архиве', '', 'роль в точке', 'иное']],
    ['en', ['on request', 'импорт', 'session started', 'collaboration', 'в архиве', '', 'role in a shop', 'иное']],
    ['de', ['auf Anfrage', 'импорт', 'Zusammenarbeit gestartet', 'Zusammenarbeit', 'в архиве', '', 'Rolle in einer Filiale', 'иное']],
  ];
  try {
    for (const [code, expected] of cases) {
      await setLocale(code, { persist: false, notify: false });
      assert.deepEqual(shown(), expected, code);
    }
  } finally {
    await setLocale('ru', { persist: false, notify: false });
  }
});
