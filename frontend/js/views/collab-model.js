// What the collaboration view computes without a page: its constant tables, the badges,
// the remaining time and the term of a grant, the switches and tabs, my grants and their
// batches, and the reading of the bulk and session forms. Kept apart from the view so node
// tests reach it.
import { t, getLocale } from '../i18n.js';
import { formatDateTime, parseIsoDateTime } from '../kit/format.js';
import { text, own } from '../kit/text.js';
import { isKnownSource, requestState, sourceName } from './contact-words.js';
import { joinedAccountName } from '../kit/builtins.js';

export const DEFAULT_TOPIC = 'приём заказов';
/** The topic a session gets when none is written, in the interface language. */
export const defaultTopic = () => t('view.collab.defaultTopic', DEFAULT_TOPIC);
export const UNDO_SECONDS = 10;
export const LOG_PAGE = 100;
export const SESSION_TICK_MS = 30000;

export const BULK_DURATIONS = Object.freeze([
  ['24', '24 часа'], ['168', '7 дней'], ['720', '30 дней'], ['0', 'до отзыва'],
].map(([value, label]) => Object.freeze({ value, label })));
export const BULK_DEFAULT_DURATION = '720';
export const bulkDurations = () => BULK_DURATIONS.map((d) => ({ value: d.value, label: t(`view.collab.bulkTtl.${d.value}`, d.label) }));

export const SESSION_DURATIONS = Object.freeze([
  ['1', '1 час'], ['2', '2 часа'], ['4', '4 часа'], ['8', '8 часов'], ['24', '24 часа'],
].map(([value, label]) => Object.freeze({ value, label })));
export const SESSION_DEFAULT_DURATION = '2';
export const sessionDurations = () =>
  SESSION_DURATIONS.map((d) => ({ value: d.value, label: t(`view.collab.sessionTtl.${d.value}`, d.label) }));

// Which target fields each kind asks for.
export const SCOPE_KINDS = Object.freeze([
  { value: 'group', label: 'вся группа', user: false, role: false, shop: false },
  { value: 'user', label: 'конкретный участник', user: true, role: false, shop: false },
  { value: 'role', label: 'роль', user: false, role: true, shop: false },
  { value: 'role_shop', label: 'роль в точке', user: false, role: true, shop: true },
  { value: 'shop', label: 'торговая точка', user: false, role: false, shop: true },
].map(Object.freeze));
export const SCOPE_DEFAULT_KIND = 'group';
export const scopeKinds = () => SCOPE_KINDS.map((k) => ({ value: k.value, label: t(`view.collab.kind.${k.value}`, k.label) }));

const NO_NEEDS = Object.freeze({ user: false, role: false, shop: false });
export const kindNeeds = (kind) => SCOPE_KINDS.find((k) => k.value === kind) ?? NO_NEEDS;

const SESSION_STATUS = Object.freeze({
  active: ['green', 'идёт'],
  ended: ['gray', 'завершена'],
  expired: ['amber', 'истекла'],
});

function statusBadge(table, prefix, status) {
  const key = text(status);
  if (own(table, key)) return { tone: table[key][0], label: t(`${prefix}.${key}`, table[key][1]) };
  return { tone: 'gray', label: key || '—' };
}

export const requestStatusBadge = (status) => requestState(status);
export const sessionStatusBadge = (status) => statusBadge(SESSION_STATUS, 'view.collab.sessionStatus', status);

// The back end words its labels of log actions and scopes in Russian: they are shown as sent
// while the interface is Russian, and any other language reads its own words for the code, an
// unknown code keeping the label sent. A known source always reads in the words the clients'
// cards use too.
const inRussian = () => getLocale() === 'ru';

/** The source column of a grant: the name of a known source, else its label, else the source itself. */
export function grantSourceText(grant) {
  const label = text(grant?.source_label);
  const source = text(grant?.source);
  if (isKnownSource(source)) return sourceName(source);
  return label || source;
}

/** The source column of a log entry: its label, in the interface language for a known source. */
export function logSourceText(entry) {
  const label = text(entry?.source_label);
  const source = text(entry?.source);
  return label && isKnownSource(source) ? sourceName(source) : label;
}

const LOG_ACTIONS = Object.freeze(['grant', 'revoke', 'decide', 'cancel', 'request', 'view_phone', 'collab_start',
  'collab_end', 'scope_grant', 'scope_revoke']);

/** The action column of a log entry: its label, else its code; in the interface language for a known action. */
export function logActionText(entry) {
  const label = text(entry?.action_label) || text(entry?.action);
  const action = text(entry?.action);
  return !inRussian() && LOG_ACTIONS.includes(action) ? t(`view.collab.logAction.${action}`, label) : label;
}

/** The preview's scope: the label sent, in the interface language for a known kind. */
export function scopeKindText(kind, label) {
  const known = SCOPE_KINDS.find((k) => k.value === kind);
  return !inRussian() && known ? t(`view.collab.kind.${kind}`, known.label) : text(label);
}

const nowMs = (now) => (now instanceof Date ? now.getTime() : Number(now));

/** How long until an expiry, in the words of the view. */
export function remainingText(expires, now = Date.now()) {
  const at = expires ? parseIsoDateTime(String(expires).trim()) : null;
  if (!at) return t('view.collab.untilRevoked', 'до отзыва');
  const left = at.getTime() - nowMs(now);
  if (left <= 0) return t('view.collab.expired', 'срок истёк');
  const minutes = Math.floor(left / 60000);
  const hours = Math.floor(minutes / 60);
  if (hours >= 24) return t('view.collab.left.days', 'осталось {n} дн', { n: Math.floor(hours / 24) });
  if (hours >= 1) return t('view.collab.left.hours', 'осталось {h} ч {m} мин', { h: hours, m: minutes % 60 });
  return t('view.collab.left.minutes', 'осталось {n} мин', { n: minutes });
}

/** The term column of a grant. */
export function grantTerm(grant, now = Date.now()) {
  if (grant?.revoked_at) return t('view.collab.revoked', 'отозван');
  if (grant?.expired === true) return t('view.collab.expired', 'срок истёк');
  if (grant?.expires_at) return `${formatDateTime(grant.expires_at)} (${remainingText(grant.expires_at, now)})`;
  return t('view.collab.untilRevoked', 'до отзыва');
}

/** One participant of a session as a badge. */
export function participantBadge(p) {
  const name = joinedAccountName(p?.user_name);
  if (p?.accepted === true) return { tone: 'green', label: t('view.collab.participant.accepted', '{name} · принял', { name }) };
  if (p?.declined === true) return { tone: 'red', label: t('view.collab.participant.declined', '{name} · отклонил', { name }) };
  return { tone: 'amber', label: t('view.collab.participant.invited', '{name} · приглашён', { name }) };
}

/** The buttons a session card offers. */
export function sessionActions(session) {
  if (session?.active !== true) return [];
  if (session.my_state === 'invited') return ['accept', 'reject'];
  if (session.my_state === 'owner' || session.my_state === 'accepted') return ['end'];
  return [];
}

export const BULK_CODENAME = 'client:contact_access_bulk';
export const START_CODENAME = 'collab:start';
export const LOG_CODENAME = 'client:view_access_log';
export const SWITCH_CODENAMES = Object.freeze([BULK_CODENAME, START_CODENAME, LOG_CODENAME]);

/** The view's switches from the codenames held; `also` names codenames held beyond the list. */
export function viewSwitches(permissions, also = []) {
  const held = new Set([...(Array.isArray(permissions) ? permissions : []), ...also]);
  return { bulk: held.has(BULK_CODENAME), start: held.has(START_CODENAME), log: held.has(LOG_CODENAME) };
}

const TABS = Object.freeze([
  ['access', 'Доступы'], ['requests', 'Запросы'], ['session', 'Соработа'], ['log', 'Журнал'],
].map(([key, label]) => Object.freeze({ key, label })));

export const tabsFor = (switches) => TABS.filter((tab) => tab.key !== 'log' || switches?.log === true)
  .map((tab) => ({ key: tab.key, label: t(`view.collab.tab.${tab.key}`, tab.label) }));

/** The tab to show: the remembered one while it is offered, else "access". */
export const currentTabOf = (tabs, remembered) => (tabs.some((tab) => tab.key === remembered) ? remembered : 'access');

/** The listed grants the user gave and did not revoke. */
export const myGrants = (grants, me) =>
  (Array.isArray(grants) ? grants : []).filter((g) => me !== null && me !== undefined && g?.granted_by_id === me && !g.revoked_at);

/** My grants by bulk run, each with its count, in order of first appearance. */
export function batchesOf(grants) {
  const counts = new Map();
  for (const g of grants) {
    if (!g?.bulk_id) continue;
    counts.set(g.bulk_id, (counts.get(g.bulk_id) ?? 0) + 1);
  }
  return [...counts].map(([bulkId, count]) => ({ bulkId, count }));
}

export const FIGURES = Object.freeze([
  ['active_grants', 'Действующих у меня'],
  ['expiring_soon', 'Истекают за 48 ч'],
  ['expired_grants', 'Просрочено'],
  ['pending_outgoing', 'Мои заявки в ожидании'],
  ['pending_incoming', 'Заявки ко мне'],
  ['active_sessions', 'Соработа идёт'],
  ['owned_scopes', 'Моих областей выдачи'],
].map(([key, label]) => Object.freeze({ key, label })));

/** The seven figures of the overview, 0 for a missing one. */
export function figuresOf(overview) {
  return FIGURES.map(({ key, label }) => {
    const n = Number(overview?.[key]);
    return { key, label: t(`view.collab.figure.${key}`, label), value: Number.isFinite(n) ? n : 0 };
  });
}

const chosenId = (v) => {
  const trimmed = text(v).trim();
  if (trimmed === '') return null;
  const n = Number(trimmed);
  return Number.isFinite(n) ? n : null;
};

/**
 * The bulk form as the commands take it, or the first refusal.
 * values: kind, user, role, shop (selector texts), limit (bool), cards (ticked ids), ttl, reason.
 */
export function readBulkForm(values) {
  const v = values ?? {};
  const kind = text(v.kind);
  const needs = kindNeeds(kind);
  const reason = text(v.reason).trim();
  if ([...reason].length < 10) return { error: t('view.collab.err.reason', 'Причина — минимум 10 символов') };
  const userId = chosenId(v.user);
  const roleId = chosenId(v.role);
  if (needs.user && userId === null) return { error: t('view.collab.err.user', 'Выберите участника') };
  if (needs.role && roleId === null) return { error: t('view.collab.err.role', 'Выберите роль') };
  const shopId = needs.shop ? chosenId(v.shop) : null;
  if (needs.shop && shopId === null) return { error: t('view.collab.err.shop', 'Выберите торговую точку') };
  const cardIds = v.limit === true ? (Array.isArray(v.cards) ? v.cards : []).map(Number).filter(Number.isFinite) : [];
  if (v.limit === true && cardIds.length === 0) return { error: t('view.collab.err.cards', 'Выберите хотя бы одну карточку') };
  const ttl = text(v.ttl).trim();
  const ttlHours = Number(ttl);
  if (ttl === '' || !Number.isFinite(ttlHours)) return { error: t('view.collab.err.ttl', 'Выберите срок действия') };
  let targetId = null;
  if (needs.user) targetId = userId;
  else if (needs.role) targetId = roleId;
  return { value: { kind, targetId, shopId, cardIds, ttlHours, reason } };
}

/** The start form as the command takes it, or its refusal. */
export function readSessionForm({ topic, ttl, participants } = {}) {
  const ids = (Array.isArray(participants) ? participants : []).map(Number).filter(Number.isFinite);
  if (ids.length === 0) return { error: t('view.collab.err.participants', 'Выберите хотя бы одного участника') };
  const trimmed = text(topic).trim();
  const hours = text(ttl).trim();
  let ttlHours = 0;
  if (hours !== '') ttlHours = Number.isFinite(Number(hours)) ? Number(hours) : null;
  return { value: { topic: trimmed || defaultTopic(), ttlHours, participantIds: ids } };
}

/** A user as the selectors and checkboxes of the view name them. */
export const userName = (u) => text(u?.full_name) || text(u?.username);

/** Active users other than me. */
export const otherActiveUsers = (users, me) =>
  (Array.isArray(users) ? users : []).filter((u) => u && Boolean(u.is_active) && u.id !== me);

/** The undo button of the result dialog with this many seconds left. */
export const undoLabel = (left) =>
  (left > 0 ? t('view.collab.undo', 'Отменить ({n})', { n: left }) : t('view.collab.undoGone', 'Окно отмены истекло'));
