// What the sync view works out before it draws: the configuration a save sends, the
// badges and lines of peers, invites and the relay, the invite e-mail. No DOM here.
import { t } from '../i18n.js';
import { formatDateTime } from '../kit/format.js';
import { asList, keptErrorText, text, own } from '../kit/text.js';
import { roleLabel } from '../kit/roles.js';

export { t, asList, roleLabel };

/** A port typed into the form, or the former one when the field holds no non-zero number. */
export function portOr(value, former) {
  const typed = text(value).trim();
  const n = typed === '' ? 0 : Number(typed);
  return Number.isFinite(n) && n !== 0 ? n : former;
}

/**
 * The configuration a save of the device card sends: everything as loaded, with the device
 * fields taken from the form. The key is never shown, so a blank key field sends the empty
 * text, which the back end reads as "keep the current key".
 */
export function deviceConfig(loaded, form) {
  const base = loaded && typeof loaded === 'object' ? loaded : {};
  const name = text(form.deviceName).trim();
  const shop = text(form.shopId).trim();
  const publicAddr = text(form.publicAddr).trim();
  return {
    ...base,
    device_name: name === '' ? base.device_name : name,
    shop_id: shop === '' ? null : Number(shop),
    listen_port: portOr(form.listenPort, base.listen_port),
    api_port: portOr(form.apiPort, base.api_port),
    psk: text(form.psk).trim(),
    public_addr: publicAddr === '' ? null : publicAddr,
    enabled: form.enabled === true,
  };
}

/** The local address line: the address to show and whether another device could reach it. */
export function localAddress(status) {
  const ip = text(status?.local_ip).trim();
  return { ip: ip === '' ? null : ip, warn: ip === '' || ip === '127.0.0.1' };
}

/** The state badge of a peer card. */
export function peerBadge(peer) {
  if (peer?.enabled !== true) return { color: 'gray', text: t('view.sync.peer.disabled', 'отключено') };
  if (peer.online === true) return { color: 'green', text: t('view.sync.peer.online', 'онлайн') };
  return { color: 'gray', text: t('view.sync.peer.offline', 'офлайн') };
}

export const peerToggleTitle = (enabled) => (enabled
  ? t('view.sync.peer.onTitle', 'Связь включена — снимите галочку, чтобы оборвать')
  : t('view.sync.peer.offTitle', 'Связь оборвана — поставьте галочку, чтобы подключиться'));

export function peerSeenLine(peer) {
  const seen = text(peer?.last_seen);
  return seen === ''
    ? t('view.sync.peer.neverSeen', 'связи ещё не было')
    : t('view.sync.peer.lastSeen', 'был(а) в сети: {time}', { time: formatDateTime(seen) });
}

/** The last error is shown only while the link to the peer is on. */
export function peerError(peer) {
  const error = text(peer?.last_error);
  return peer?.enabled === true && error !== '' ? keptErrorText(error, peer?.last_error_code, peer?.last_error_params) : null;
}

/**
 * The received rows of a peer that wait on this device, from the sync status: how many, how
 * many of them can never be written (rejected), and the first reasons. None when nothing waits.
 */
export function peerWaiting(status, peerId) {
  const entry = asList(status?.waiting).find((w) => text(w?.peer_id) === text(peerId));
  const rows = Number(entry?.rows);
  if (!Number.isFinite(rows) || rows <= 0) return null;
  const rejected = Number(entry.rejected);
  const line = Number.isFinite(rejected) && rejected > 0
    ? t('view.sync.peer.waitingRejected', 'Ждут применения строк: {count}, из них отклонено: {rejected}', { count: rows, rejected })
    : t('view.sync.peer.waiting', 'Ждут применения строк: {count}', { count: rows });
  return { rows, line, reasons: asList(entry.reasons).map(text).filter((r) => r !== '') };
}

// --- relay -------------------------------------------------------------------

const RELAY_STATES = {
  disabled: { text: 'выключен', color: 'gray' },
  connecting: { text: 'подключение…', color: 'amber' },
  connected: { text: 'подключён', color: 'green' },
  reconnecting: { text: 'переподключение…', color: 'amber' },
  stopped: { text: 'остановлен', color: 'red' },
};

/** Label and badge colour of a relay state word; an unknown word as it is, none as "—". */
export function relayState(word) {
  const w = text(word);
  if (w === '') return { text: '—', color: 'gray' };
  if (!own(RELAY_STATES, w)) return { text: w, color: 'gray' };
  return { text: t(`shell.relay.${w}`, RELAY_STATES[w].text), color: RELAY_STATES[w].color };
}

const count = (v) => {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
};

export function relayStatusLine(status) {
  const s = status && typeof status === 'object' ? status : {};
  const parts = [];
  if (count(s.attempts) > 0) parts.push(t('view.sync.relay.attempts', 'попыток: {count}', { count: count(s.attempts) }));
  parts.push(t('view.sync.relay.sent', 'отправлено батчей: {count}', { count: count(s.sent_batches) }));
  parts.push(t('view.sync.relay.recv', 'принято кадров: {count}', { count: count(s.recv_frames) }));
  parts.push(t('view.sync.relay.applied', 'применено строк: {count}', { count: count(s.applied_rows) }));
  if (text(s.last_sync_at) !== '') {
    parts.push(t('view.sync.relay.lastSync', 'последний обмен: {time}', { time: formatDateTime(s.last_sync_at) }));
  }
  if (count(s.dropped_frames) > 0) {
    parts.push(t('view.sync.relay.dropped', 'не открылось кадров: {count}', { count: count(s.dropped_frames) }));
  }
  if (text(s.last_error) !== '') {
    const error = keptErrorText(s.last_error, s.last_error_code, s.last_error_params);
    parts.push(t('view.sync.relay.error', 'ошибка: {error}', { error }));
  }
  return parts.join(' · ');
}

const hexOf = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');

/** A fresh room for the relay: a 128-bit room id and a 256-bit token, both from the browser's random source. */
export function newRelayRoom(random = (n) => globalThis.crypto.getRandomValues(new Uint8Array(n))) {
  return { room: `room-${hexOf(random(16))}`, token: hexOf(random(32)) };
}

// --- invites -----------------------------------------------------------------

const FALLBACK_ROLE = 'Менеджер по продажам';

/** Lifetimes offered, in hours; 0 never expires. */
export const INVITE_TTLS = Object.freeze([
  { hours: 24, key: 'view.sync.invite.ttl24', text: '24 часа' },
  { hours: 168, key: 'view.sync.invite.ttl168', text: '7 дней', selected: true },
  { hours: 720, key: 'view.sync.invite.ttl720', text: '30 дней' },
  { hours: 0, key: 'view.sync.invite.ttl0', text: 'Бессрочно' },
]);

/** The role preselected for a new invite: the sales manager's when there is one, else the first. */
export function defaultRoleId(roles) {
  const list = asList(roles);
  const named = list.find((r) => text(r?.name).trim() === FALLBACK_ROLE);
  return (named ?? list[0])?.id ?? null;
}

const INVITE_STATUSES = {
  active: { text: 'активно', color: 'green' },
  accepted: { text: 'принято', color: 'gray' },
  revoked: { text: 'отозвано', color: 'red' },
  expired: { text: 'истекло', color: 'amber' },
};

export function inviteBadge(status) {
  const w = text(status);
  if (!own(INVITE_STATUSES, w)) return { text: w === '' ? '—' : w, color: 'gray' };
  return { text: t(`view.sync.invite.status.${w}`, INVITE_STATUSES[w].text), color: INVITE_STATUSES[w].color };
}

export function inviteTitle(invite) {
  const role = roleLabel(invite?.role_name);
  const email = text(invite?.invited_email).trim();
  const head = role === '' ? t('view.sync.invite.noRole', 'Без роли') : role;
  return email === '' ? head : `${head} · ${email}`;
}

export function inviteMeta(invite) {
  const parts = [t('view.sync.invite.createdAt', 'создано {time}', { time: formatDateTime(invite?.created_at) })];
  parts.push(text(invite?.expires_at) === ''
    ? t('view.sync.invite.forever', 'бессрочно')
    : t('view.sync.invite.until', 'до {time}', { time: formatDateTime(invite.expires_at) }));
  if (text(invite?.accepted_at) !== '') {
    parts.push(t('view.sync.invite.acceptedAt', 'принято {time}', { time: formatDateTime(invite.accepted_at) }));
  }
  if (text(invite?.revoked_at) !== '') {
    parts.push(t('view.sync.invite.revokedAt', 'отозвано {time}', { time: formatDateTime(invite.revoked_at) }));
  }
  const note = text(invite?.note).trim();
  if (note !== '') parts.push(note);
  return parts.join(' · ');
}

/** Which buttons of an invite row can be used. */
export function inviteActions(invite) {
  const active = invite?.status === 'active';
  return { copy: active, send: active && text(invite?.invited_email).trim() !== '', revoke: active, remove: true };
}

export function inviteMail(invite) {
  const role = roleLabel(invite?.role_name);
  const lines = [
    t('view.sync.mail.hello', 'Здравствуйте!'),
    '',
    t('view.sync.mail.intro', 'Вас приглашают присоединиться к рабочему пространству Tarvik CRM.'),
  ];
  if (role !== '') lines.push(t('view.sync.mail.role', 'Роль в системе: {role}.', { role }));
  lines.push(
    '',
    t('view.sync.mail.linkIntro', 'Ссылка-приглашение (откройте её на компьютере, где будет установлена Tarvik CRM):'),
    text(invite?.link),
    '',
    t('view.sync.mail.fallback',
      'Если ссылка не открывается автоматически, скопируйте её и вставьте в окно «Присоединиться по приглашению» в приложении.'),
    '',
    '— Tarvik CRM',
  );
  return {
    recipient: text(invite?.invited_email).trim(),
    subject: t('view.sync.mail.subject', 'Приглашение в Tarvik CRM'),
    body: lines.join('\n'),
    entityType: 'invite',
    entityId: invite?.id ?? null,
  };
}

/** The input of create_invite from the invite form's values. */
export function inviteInput(form) {
  const id = (v) => (text(v).trim() === '' ? null : Number(v));
  const ttl = Number(text(form.ttl).trim());
  return {
    roleId: id(form.roleId),
    shopId: id(form.shopId),
    invitedEmail: text(form.email).trim(),
    note: text(form.note).trim(),
    ttlHours: Number.isFinite(ttl) ? ttl : 168,
  };
}
