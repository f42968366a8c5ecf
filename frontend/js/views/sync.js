// The sync view: this device's settings, its connection link and adding a device by link,
// the relay panel when the relay is there, invites, and the configured peers. Every drawing
// loads everything anew; an action that changes data draws the whole view again.
import {
  connectByLink, createConnectionLink, createInvite, deleteInvite, getConfig, listInvites, listRoles, listShops,
  relayConnect, relayDisconnect, relayStatus, removePeer, revokeInvite, sendEmail, setConfig, syncStatus, updatePeer,
} from '../api.js';
import { errorText, escapeHtml, showError, showToast, startDrawing, text } from '../kit.js';
import {
  asList, defaultRoleId, deviceConfig, INVITE_TTLS, inviteActions, inviteBadge, inviteInput, inviteMail, inviteMeta,
  inviteTitle, localAddress, peerBadge, peerError, peerSeenLine, peerToggleTitle, peerWaiting, relayState, relayStatusLine,
  roleLabel, t,
} from './sync-model.js';


const et = (key, fallback, params) => escapeHtml(t(key, fallback, params));
const PUBLIC_ADDR_EXAMPLE = { ip: '203.0.113.10:7654', host: 'shop.dyn.example.net:7654' };

/** Copies a text; false when neither the clipboard nor the fallback took it. */
async function copyText(value) {
  const doc = globalThis.document;
  try {
    if (globalThis.navigator?.clipboard?.writeText) {
      await globalThis.navigator.clipboard.writeText(value);
      return true;
    }
  } catch {
    /* tried the older way below */
  }
  try {
    const area = doc.createElement('textarea');
    area.value = value;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    doc.body.appendChild(area);
    area.select();
    const done = doc.execCommand('copy');
    area.remove();
    return done === true;
  } catch {
    return false;
  }
}

const confirmed = (message) => globalThis.confirm(message) === true;

// --- markup ------------------------------------------------------------------

const field = (id, label, control) => `<div class="field"><label for="${id}">${label}</label>${control}</div>`;
const badge = ({ color, text: label }) => `<span class="badge ${escapeHtml(color)}">${escapeHtml(label)}</span>`;

function deviceCard(config, shops, status) {
  const shopId = config.shop_id === undefined || config.shop_id === null ? '' : String(config.shop_id);
  const shopOptions = [`<option value=""${shopId === '' ? ' selected' : ''}>${et('view.sync.device.noShop', '— не привязана —')}</option>`]
    .concat(shops.map((s) => {
      const value = text(s?.id);
      return `<option value="${escapeHtml(value)}"${value === shopId ? ' selected' : ''}>${escapeHtml(s?.name)}</option>`;
    }))
    .join('');
  const port = (id, value) => `<input type="number" id="${id}" min="1" max="65535" value="${escapeHtml(value)}">`;
  const local = localAddress(status);
  const localLine = `<p class="hint${local.warn ? ' warn' : ''}" id="localIpHint">`
    + `${et('view.sync.device.localIp', 'Локальный IP для подключения:')} `
    + `<span class="mono">${local.ip === null ? et('view.sync.device.localIpNone', 'не определён') : escapeHtml(local.ip)}</span>`
    + (local.warn
      ? ` ${et('view.sync.device.localIpWarn', '— по этой ссылке другой экземпляр не сможет подключиться. Проверьте сетевое подключение (Wi-Fi/Ethernet) и отключите VPN.')}`
      : '')
    + '</p>';
  const publicAddr = text(status?.public_addr).trim();
  // The one reason the back end gives, switched off on this device, reads in the interface language.
  const given = text(status?.sync_gate_reason).trim();
  const reason = given !== '' && status?.enabled === false
    ? t('view.sync.device.gateDisabled', 'синхронизация отключена в настройках устройства')
    : given;
  return `<section class="card sync-card sync-device">
    <div class="section-title">${et('view.sync.device.title', 'Устройство')}</div>
    <div class="form-grid">
      ${field('deviceName', et('view.sync.device.name', 'Имя устройства'),
    `<input type="text" id="deviceName" value="${escapeHtml(config.device_name)}">`)}
      ${field('shopId', et('view.sync.device.shop', 'Торговая точка'), `<select id="shopId">${shopOptions}</select>`)}
      ${field('listenPort', et('view.sync.device.listenPort', 'Порт P2P (WebSocket)'), port('listenPort', config.listen_port))}
      ${field('apiPort', et('view.sync.device.apiPort', 'Порт REST API (localhost)'), port('apiPort', config.api_port))}
      ${field('psk', et('view.sync.device.psk', 'PSK-ключ (общий для всех пиров)'),
    `<input type="password" id="psk" value="" autocomplete="off" spellcheck="false"
        placeholder="${et('view.sync.device.pskPlaceholder', 'не меняется, если оставить пустым')}">`)}
      ${field('publicAddr', et('view.sync.device.publicAddr', 'Публичный адрес (host override)'),
    `<input type="text" id="publicAddr" class="mono" value="${escapeHtml(config.public_addr)}" autocomplete="off" spellcheck="false"
        placeholder="${et('view.sync.device.publicAddrPlaceholder', 'например, {ip} или {host}', PUBLIC_ADDR_EXAMPLE)}">`)}
      <div class="field"><span class="field-spacer" aria-hidden="true"></span>
        <label class="checkbox-row"><input type="checkbox" id="enabled"${config.enabled === true ? ' checked' : ''}>
          <span>${et('view.sync.device.enabled', 'Синхронизация включена')}</span></label>
      </div>
    </div>
    <div class="sync-actions"><button type="button" id="saveBtn" class="btn primary">${et('action.save', 'Сохранить')}</button></div>
    <p class="hint">${et('view.sync.device.id', 'ID устройства:')} <span class="mono" id="deviceId">${escapeHtml(config.device_id)}</span></p>
    ${localLine}
    ${publicAddr !== ''
    ? `<p class="hint">${et('view.sync.device.publicAddrUsed', 'В ссылку подключения подставляется публичный адрес:')} <span class="mono">${escapeHtml(publicAddr)}</span></p>`
    : ''}
    ${reason !== '' ? `<p class="hint warn">${et('view.sync.device.gateReason', 'Синхронизация недоступна: {reason}', { reason })}</p>` : ''}
  </section>`;
}

function linkCard(link) {
  return `<section class="card sync-card sync-link">
    <div class="section-title">${et('view.sync.link.title', 'Подключение устройств')}</div>
    ${field('myLink', et('view.sync.link.mine', 'Моя ссылка подключения — передайте её другому устройству'),
    `<div class="link-row"><input type="text" id="myLink" class="mono" readonly value="${escapeHtml(link)}"
        placeholder="${et('view.sync.link.minePlaceholder', 'Ссылка не сформирована — проверьте настройки устройства')}">
      <button type="button" id="copyLinkBtn" class="btn"${link === '' ? ' disabled' : ''}>${et('view.sync.copy', 'Копировать')}</button></div>`)}
    ${field('peerLink', et('view.sync.link.add', 'Добавить устройство по ссылке'),
    `<div class="link-row"><input type="text" id="peerLink" class="mono" placeholder="tarvik://connect?…" autocomplete="off" spellcheck="false">
      <button type="button" id="addPeerBtn" class="btn primary">${et('action.save', 'Сохранить')}</button></div>`)}
    <p class="hint">${et('view.sync.link.hint', 'Устройство появится в списке ниже, и синхронизация с ним начнётся сама — каждые 10 секунд.')}</p>
  </section>`;
}

function relayCard(relay) {
  const state = relayState(relay.status?.state);
  return `<section class="card sync-card sync-relay">
    <div class="section-title">${et('view.sync.relay.title', 'Облако (релей)')} ${badge(state)}</div>
    <div class="form-grid">
      ${field('relayUrl', et('view.sync.relay.url', 'Адрес релея'),
    `<input type="text" id="relayUrl" class="mono" value="${escapeHtml(relay.url)}" autocomplete="off" spellcheck="false">`)}
      ${field('relayRoom', et('view.sync.relay.room', 'Room ID'),
    `<input type="text" id="relayRoom" class="mono" value="${escapeHtml(relay.room)}" autocomplete="off" spellcheck="false">`)}
      ${field('relayDeviceId', et('view.sync.relay.deviceId', 'Device ID этого устройства'),
    `<input type="text" id="relayDeviceId" class="mono" readonly value="${escapeHtml(relay.device_id)}">`)}
      ${field('relayToken', et('view.sync.relay.token', 'Token (для прототипа = Room ID)'),
    `<input type="password" id="relayToken" value="" autocomplete="off"
        placeholder="${et('view.sync.relay.tokenPlaceholder', 'оставьте пустым, чтобы взять Room ID')}">`)}
    </div>
    <div class="sync-actions">
      <button type="button" id="relayConnectBtn" class="btn primary">${et('view.sync.relay.connect', 'Подключиться')}</button>
      <button type="button" id="relayDisconnectBtn" class="btn"${relay.enabled === true ? '' : ' disabled'}>${et('view.sync.relay.disconnect', 'Отключиться')}</button>
    </div>
    <p class="hint mono" id="relayStatusLine">${escapeHtml(relayStatusLine(relay.status))}</p>
    <p class="hint">${et('view.sync.relay.hint', 'Релей — прототип сервера на адресе 127.0.0.1, порт 7655: он передаёт данные без изменений, а устройства обмениваются теми же таблицами по тому же правилу «побеждает последняя запись», что и в локальной сети, циклами по 10 секунд.')}</p>
  </section>`;
}

function inviteRow(invite) {
  const can = inviteActions(invite);
  const id = escapeHtml(text(invite?.id));
  const off = (on) => (on ? '' : ' disabled');
  return `<div class="invite-row" data-invite-id="${id}">
    ${badge(inviteBadge(invite?.status))}
    <div class="invite-body">
      <div class="invite-title">${escapeHtml(inviteTitle(invite))}</div>
      <div class="muted invite-meta">${escapeHtml(inviteMeta(invite))}</div>
    </div>
    <div class="row-actions">
      <button type="button" class="btn small invite-copy" data-invite-id="${id}"${off(can.copy)}>${et('view.sync.copy', 'Копировать')}</button>
      <button type="button" class="btn small invite-send" data-invite-id="${id}"${off(can.send)}>${et('view.sync.invite.send', 'Отправить')}</button>
      <button type="button" class="btn small invite-revoke" data-invite-id="${id}"${off(can.revoke)}>${et('view.sync.invite.revoke', 'Отозвать')}</button>
      <button type="button" class="btn small danger invite-delete" data-invite-id="${id}"
        title="${et('view.sync.invite.deleteTitle', 'Удалить приглашение')}" aria-label="${et('view.sync.invite.deleteTitle', 'Удалить приглашение')}">✕</button>
    </div>
  </div>`;
}

function inviteCard(invites, shops) {
  const head = `<div class="section-title">${et('view.sync.invite.title', 'Приглашения к синхронизации')}</div>`;
  if (invites.error !== undefined) {
    return `<section class="card sync-card sync-invites">${head}
      <div class="empty">${et('view.sync.invite.unavailable', 'Раздел недоступен: {error}', { error: invites.error })}</div></section>`;
  }
  const preselected = defaultRoleId(invites.roles);
  const roleOptions = invites.roles.length
    ? invites.roles.map((r) => `<option value="${escapeHtml(text(r?.id))}"${r?.id === preselected ? ' selected' : ''}>${escapeHtml(roleLabel(r?.name))}</option>`).join('')
    : `<option value="">${et('view.sync.invite.noRoles', '— роли недоступны —')}</option>`;
  const shopOptions = [`<option value="">${et('view.sync.invite.allShops', 'Глобальный доступ (все точки)')}</option>`]
    .concat(shops.map((s) => `<option value="${escapeHtml(text(s?.id))}">${escapeHtml(s?.name)}</option>`)).join('');
  const ttlOptions = INVITE_TTLS.map((o) => `<option value="${escapeHtml(o.hours)}"${o.selected ? ' selected' : ''}>${et(o.key, o.text)}</option>`).join('');
  return `<section class="card sync-card sync-invites">${head}
    <p class="hint">${et('view.sync.invite.hint', 'Приглашение — это ссылка вида tarvik://connect?invite=… Сотрудник вставляет её при первом запуске (кнопка «Присоединиться по приглашению»), создаёт учётную запись и сразу получает доступ с выбранной ролью, а его устройство подключается к этой базе.')}</p>
    <div class="form-grid">
      ${field('inviteRole', et('view.sync.invite.role', 'Роль нового пользователя'), `<select id="inviteRole">${roleOptions}</select>`)}
      ${field('inviteShop', et('view.sync.invite.shop', 'Доступ к точке'), `<select id="inviteShop">${shopOptions}</select>`)}
      ${field('inviteEmail', et('view.sync.invite.email', 'E-mail приглашённого (необязательно)'),
    '<input type="email" id="inviteEmail" autocomplete="off">')}
      ${field('inviteTtl', et('view.sync.invite.ttl', 'Срок действия ссылки'), `<select id="inviteTtl">${ttlOptions}</select>`)}
      ${field('inviteNote', et('view.sync.invite.note', 'Комментарий (виден только вам)'),
    '<input type="text" id="inviteNote" autocomplete="off">')}
    </div>
    <div class="sync-actions"><button type="button" id="createInviteBtn" class="btn primary">${et('view.sync.invite.create', 'Создать приглашение')}</button></div>
    <div class="section-title sync-subtitle">${et('view.sync.invite.listTitle', 'Выданные приглашения ({count})', { count: invites.list.length })}</div>
    ${invites.list.length
    ? `<div class="invite-list">${invites.list.map(inviteRow).join('')}</div>`
    : `<div class="empty">${et('view.sync.invite.empty', 'Приглашений пока нет — создайте первое, чтобы добавить сотрудника.')}</div>`}
  </section>`;
}

function waitingBlock(waiting) {
  if (waiting === null) return '';
  const reasons = waiting.reasons.map((r) => `<li class="mono">${escapeHtml(r)}</li>`).join('');
  return `<div class="peer-waiting" title="${et('view.sync.peer.waitingTitle', 'Строки от этого устройства, которые пока не удалось записать здесь')}">
        <div class="peer-waiting-line">${escapeHtml(waiting.line)}</div>
        ${reasons === '' ? '' : `<ul class="peer-waiting-reasons">${reasons}</ul>`}
      </div>`;
}

/** One peer's card; `waiting` is its entry from peerWaiting, or none. */
export function peerCard(peer, waiting = null) {
  const id = escapeHtml(text(peer?.id));
  const on = peer?.enabled === true;
  const error = peerError(peer);
  const toggleTitle = escapeHtml(peerToggleTitle(on));
  return `<div class="peer-card${on ? '' : ' peer-off'}" data-peer-id="${id}">
    <label class="peer-toggle" title="${toggleTitle}" data-peer-id="${id}">
      <input type="checkbox" class="peer-enabled" data-peer-id="${id}" aria-label="${toggleTitle}"${on ? ' checked' : ''}>
      <span class="peer-switch" aria-hidden="true"></span>
    </label>
    <div class="peer-body">
      <div class="peer-head"><span class="peer-name">${escapeHtml(peer?.name)}</span> ${badge(peerBadge(peer))}</div>
      <div class="link-row peer-addr-row">
        <input type="text" class="peer-addr-input mono" data-peer-id="${id}" value="${escapeHtml(peer?.addr)}"
          placeholder="host:port" autocomplete="off" spellcheck="false">
        <button type="button" class="btn small peer-addr-save" data-peer-id="${id}">${et('action.save', 'Сохранить')}</button>
      </div>
      <div class="peer-foot">
        <span class="muted">${escapeHtml(peerSeenLine(peer))}</span>
        <span class="peer-id mono" title="${et('view.sync.peer.idTitle', 'ID устройства')}">${id}</span>
      </div>
      ${on ? '' : `<div class="muted peer-off-hint">${et('view.sync.peer.offHint', 'Обмен с этим устройством не идёт — включите связь переключателем.')}</div>`}
      ${error === null ? '' : `<div class="peer-error" title="${et('view.sync.peer.errorTitle', 'Последняя ошибка обмена с этим устройством')}">⚠ ${escapeHtml(error)}</div>`}
      ${waitingBlock(waiting)}
    </div>
    <button type="button" class="btn small danger peer-remove" data-peer-id="${id}"
      title="${et('view.sync.peer.removeTitle', 'Удалить устройство')}" aria-label="${et('view.sync.peer.removeTitle', 'Удалить устройство')}">✕</button>
  </div>`;
}

function peerList(peers, status) {
  return `<section class="sync-peers">
    <div class="section-title">${et('view.sync.peers.title', 'Контакты подключения ({count})', { count: peers.length })}</div>
    ${peers.length
    ? `<div class="peer-list">${peers.map((p) => peerCard(p, peerWaiting(status, p?.id))).join('')}</div>`
    : `<div class="empty">${et('view.sync.peers.empty', 'Устройства пока не добавлены. Вставьте ссылку от другого экземпляра выше или дождитесь автообнаружения по mDNS (другой экземпляр Tarvik CRM в той же сети).')}</div>`}
  </section>`;
}

// --- loading -----------------------------------------------------------------

const settle = (promise, onFail) => promise.then((v) => v, () => onFail);

async function loadRest() {
  const status = await settle(syncStatus(), null);
  const link = await settle(createConnectionLink(), '');
  const relay = await settle(relayStatus(), null);
  let invites;
  try {
    const [roles, list] = await Promise.all([listRoles(), listInvites()]);
    invites = { roles: asList(roles), list: asList(list) };
  } catch (err) {
    invites = { error: errorText(err) };
  }
  return {
    status: status && typeof status === 'object' ? status : null,
    link: typeof link === 'string' ? link : '',
    relay: relay?.available === true ? relay : null,
    invites,
  };
}

export async function render(container) {
  const stale = startDrawing(container);
  container.innerHTML = `<div class="empty">${et('state.loading', 'Загрузка…')}</div>`;
  let config;
  let shops;
  try {
    [config, shops] = await Promise.all([getConfig(), listShops()]);
  } catch (err) {
    if (!stale()) {
      container.innerHTML = `<div class="empty">${et('state.loadError', 'Ошибка загрузки: {error}', { error: errorText(err) })}</div>`;
    }
    return;
  }
  if (stale()) return;
  config = config && typeof config === 'object' ? config : {};
  shops = asList(shops);
  const rest = await loadRest();
  if (stale()) return;
  const peers = asList(config.peers);

  container.innerHTML = `<div class="sync-view">
    ${deviceCard(config, shops, rest.status)}
    ${linkCard(rest.link)}
    ${rest.relay ? relayCard(rest.relay) : ''}
    ${inviteCard(rest.invites, shops)}
    ${peerList(peers, rest.status)}
  </div>`;
  const view = { container, root: container.firstElementChild, config, invites: rest.invites, redraw: () => render(container) };
  wireDevice(view);
  wireLink(view, rest.link);
  if (rest.relay) wireRelay(view);
  if (rest.invites.error === undefined) wireInvites(view);
  wirePeers(view);
}

// --- actions -----------------------------------------------------------------

// Runs an action with its control disabled; the control is usable again unless the view was
// drawn anew, and a failure is shown with the kit.
async function busy(control, action) {
  if (control.disabled) return;
  control.disabled = true;
  try {
    await action();
  } catch (err) {
    showError(err);
  } finally {
    if (control.isConnected) control.disabled = false;
  }
}

function wireDevice(view) {
  const $ = (id) => view.root.querySelector(`#${id}`);
  const save = $('saveBtn');
  save.addEventListener('click', () => busy(save, async () => {
    const next = deviceConfig(view.config, {
      deviceName: $('deviceName').value,
      shopId: $('shopId').value,
      listenPort: $('listenPort').value,
      apiPort: $('apiPort').value,
      psk: $('psk').value,
      publicAddr: $('publicAddr').value,
      enabled: $('enabled').checked,
    });
    await setConfig(next);
    showToast(t('view.sync.device.saved', 'Конфигурация сохранена'), 'success');
    // The key was handed over; the page keeps no copy of it.
    view.config = { ...next, psk: '' };
    $('psk').value = '';
  }));
}

function wireLink(view, link) {
  const $ = (id) => view.root.querySelector(`#${id}`);
  $('copyLinkBtn').addEventListener('click', async () => {
    if (link === '') return;
    if (await copyText(link)) showToast(t('view.sync.link.copied', 'Ссылка подключения скопирована'), 'success');
    else showToast(t('view.sync.copyFailed', 'Не удалось скопировать — выделите ссылку и скопируйте её вручную'), 'error');
  });
  const add = $('addPeerBtn');
  const input = $('peerLink');
  const submit = () => {
    const value = input.value.trim();
    if (value === '') {
      showToast(t('view.sync.link.empty', 'Вставьте ссылку подключения'), 'error');
      return;
    }
    busy(add, async () => {
      const peer = await connectByLink(value);
      showToast(t('view.sync.link.added', 'Устройство добавлено: {name} ({addr})', { name: text(peer?.name), addr: text(peer?.addr) }), 'success');
      await view.redraw();
    });
  };
  add.addEventListener('click', submit);
  input.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    submit();
  });
}

function wireRelay(view) {
  const $ = (id) => view.root.querySelector(`#${id}`);
  const connect = $('relayConnectBtn');
  connect.addEventListener('click', () => {
    const url = $('relayUrl').value.trim();
    const room = $('relayRoom').value.trim();
    if (url === '' || room === '') {
      showToast(t('view.sync.relay.needFields', 'Укажите адрес релея и Room ID'), 'error');
      return;
    }
    const token = $('relayToken').value.trim();
    busy(connect, async () => {
      const reply = await relayConnect(url, room, token === '' ? room : token);
      showToast(t('view.sync.relay.result', 'Релей: {state}', { state: relayState(reply?.status?.state).text }), 'success');
      await view.redraw();
    });
  });
  const disconnect = $('relayDisconnectBtn');
  disconnect.addEventListener('click', () => busy(disconnect, async () => {
    await relayDisconnect();
    showToast(t('view.sync.relay.disconnected', 'Релей отключён'), 'success');
    await view.redraw();
  }));
}

function wireInvites(view) {
  const $ = (id) => view.root.querySelector(`#${id}`);
  const byId = new Map(view.invites.list.map((i) => [text(i?.id), i]));
  const create = $('createInviteBtn');
  create.addEventListener('click', () => busy(create, async () => {
    const input = inviteInput({
      roleId: $('inviteRole').value,
      shopId: $('inviteShop').value,
      email: $('inviteEmail').value,
      note: $('inviteNote').value,
      ttl: $('inviteTtl').value,
    });
    const made = await createInvite(input.roleId, input.shopId, input.invitedEmail, input.note, input.ttlHours);
    const copied = text(made?.link) !== '' && (await copyText(made.link));
    showToast(copied
      ? t('view.sync.invite.createdCopied', 'Приглашение создано, ссылка скопирована')
      : t('view.sync.invite.created', 'Приглашение создано'), 'success');
    await view.redraw();
  }));

  const list = view.root.querySelector('.invite-list');
  list?.addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('button[data-invite-id]') : null;
    if (!button || !list.contains(button) || button.disabled) return;
    const invite = byId.get(button.dataset.inviteId);
    if (!invite) return;
    if (button.classList.contains('invite-copy')) copyInvite(invite);
    else if (button.classList.contains('invite-send')) sendInvite(button, invite);
    else if (button.classList.contains('invite-revoke')) {
      if (!confirmed(t('view.sync.invite.confirmRevoke', 'Отозвать приглашение? Ссылка перестанет работать.'))) return;
      busy(button, async () => {
        await revokeInvite(invite.id);
        showToast(t('view.sync.invite.revoked', 'Приглашение отозвано'), 'success');
        await view.redraw();
      });
    } else if (button.classList.contains('invite-delete')) {
      if (!confirmed(t('view.sync.invite.confirmDelete', 'Удалить приглашение из списка?'))) return;
      busy(button, async () => {
        await deleteInvite(invite.id);
        showToast(t('view.sync.invite.deleted', 'Приглашение удалено'), 'success');
        await view.redraw();
      });
    }
  });
}

async function copyInvite(invite) {
  const link = text(invite.link);
  if (link === '') {
    showToast(t('view.sync.invite.noLink', 'Ссылка недоступна — создайте приглашение заново'), 'error');
    return;
  }
  if (await copyText(link)) showToast(t('view.sync.invite.copied', 'Ссылка-приглашение скопирована'), 'success');
  else showToast(t('view.sync.copyFailed', 'Не удалось скопировать — выделите ссылку и скопируйте её вручную'), 'error');
}

function sendInvite(button, invite) {
  const label = button.textContent;
  button.textContent = t('view.sync.invite.sending', 'Отправка…');
  busy(button, async () => {
    try {
      const mail = inviteMail(invite);
      const reply = await sendEmail(mail);
      if (reply && typeof reply === 'object' && reply.ok === false) {
        const why = text(reply.error).trim() || t('view.sync.invite.sendHint', 'проверьте настройки e-mail');
        showToast(t('view.sync.invite.sendFailed', 'Не удалось отправить: {error}', { error: why }), 'error', 5000);
      } else {
        showToast(t('view.sync.invite.sent', 'Ссылка-приглашение отправлена на {email}', { email: mail.recipient }), 'success');
      }
    } finally {
      button.textContent = label;
    }
  });
}

function wirePeers(view) {
  const list = view.root.querySelector('.peer-list');
  if (!list) return;
  const cardOf = (el) => el.closest('.peer-card');

  list.addEventListener('change', (event) => {
    const box = event.target instanceof Element ? event.target.closest('.peer-enabled') : null;
    if (!box || !list.contains(box)) return;
    const wanted = box.checked;
    box.disabled = true;
    updatePeer(box.dataset.peerId, null, wanted).then(async () => {
      showToast(wanted ? t('view.sync.peer.switchedOn', 'Связь включена') : t('view.sync.peer.switchedOff', 'Связь оборвана'), 'success');
      await view.redraw();
    }, (err) => {
      showError(err);
      box.checked = !wanted;
      box.disabled = false;
    });
  });

  list.addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('button[data-peer-id]') : null;
    if (!button || !list.contains(button) || button.disabled) return;
    const id = button.dataset.peerId;
    if (button.classList.contains('peer-addr-save')) {
      const addr = cardOf(button)?.querySelector('.peer-addr-input')?.value.trim() ?? '';
      if (addr === '') {
        showToast(t('view.sync.peer.addrEmpty', 'Укажите адрес вида host:port'), 'error');
        return;
      }
      busy(button, async () => {
        const peer = await updatePeer(id, addr, null);
        showToast(t('view.sync.peer.addrSaved', 'Адрес обновлён: {addr}', { addr: text(peer?.addr) }), 'success');
        await view.redraw();
      });
    } else if (button.classList.contains('peer-remove')) {
      if (!confirmed(t('view.sync.peer.confirmRemove', 'Удалить устройство из списка подключений?'))) return;
      busy(button, async () => {
        await removePeer(id);
        showToast(t('view.sync.peer.removed', 'Устройство удалено'), 'success');
        await view.redraw();
      });
    }
  });
}
