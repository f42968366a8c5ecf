// The sync view: this device's settings, its connection link and adding a device by link,
// the relay panel when the relay is there, invites, and the configured peers. Every drawing
// loads everything anew; an action that changes data draws the whole view again.
import {
  connectByLink, createConnectionLink, createInvite, deleteInvite, getConfig, listInvites, listRoles, listShops,
  relayConnect, relayDisconnect, relayStatus, removePeer, revokeInvite, sendEmail, setConfig, syncStatus, updatePeer,
} from '../api.js';
import { attrs, checkField, errorText, html, loadList, mount, numberInputAttrs, onAction, parseNumber, raw, showError, showToast, startDrawing, text } from '../kit.js';
import { relayTicket, renderRelayIndicator } from '../shell.js';
import {
  asList, defaultRoleId, deviceConfig, INVITE_TTLS, inviteActions, inviteBadge, inviteInput, inviteMail, inviteMeta,
  inviteTitle, localAddress, newRelayRoom, peerBadge, peerError, peerSeenLine, peerToggleTitle, peerWaiting, relayState, relayStatusLine,
  roleLabel, t,
} from './sync-model.js';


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

const field = (id, label, control) => html`<div class="field"><label for="${id}">${label}</label>${control}</div>`;
const badge = ({ color, text: label }) => html`<span class="${['badge', color]}">${label}</span>`;
const option = (value, label, selected = false) => html`<option value="${value}"${attrs({ selected })}>${label}</option>`;

function deviceCard(config, shops, status) {
  const shopId = config.shop_id === undefined || config.shop_id === null ? '' : String(config.shop_id);
  const shopOptions = [
    option('', t('view.sync.device.noShop', '— не привязана —'), shopId === ''),
    ...shops.map((s) => option(text(s?.id), s?.name, text(s?.id) === shopId)),
  ];
  // 0 lets the program take a free port.
  const port = (id, value) => html`<input${raw(numberInputAttrs({ id, type: 'int', min: 0, max: 65535, value }))}>`;
  const local = localAddress(status);
  const localLine = html`<p class="${['hint', local.warn && 'warn']}" id="localIpHint">${t('view.sync.device.localIp', 'Локальный IP для подключения:')} <span
    class="mono">${local.ip === null ? t('view.sync.device.localIpNone', 'не определён') : local.ip}</span>${local.warn
    ? ` ${t('view.sync.device.localIpWarn', '— по этой ссылке другой экземпляр не сможет подключиться. Проверьте сетевое подключение (Wi-Fi/Ethernet) и отключите VPN.')}`
    : ''}</p>`;
  const publicAddr = text(status?.public_addr).trim();
  // The one reason the back end gives, switched off on this device, reads in the interface language.
  const given = text(status?.sync_gate_reason).trim();
  const reason = given !== '' && status?.enabled === false
    ? t('view.sync.device.gateDisabled', 'синхронизация отключена в настройках устройства')
    : given;
  return html`<section class="card sync-card sync-device">
    <div class="section-title">${t('view.sync.device.title', 'Устройство')}</div>
    <div class="form-grid">
      ${field('deviceName', t('view.sync.device.name', 'Имя устройства'), html`<input type="text" id="deviceName" value="${config.device_name}">`)}
      ${field('shopId', t('view.sync.device.shop', 'Торговая точка'), html`<select id="shopId">${shopOptions}</select>`)}
      ${field('listenPort', t('view.sync.device.listenPort', 'Порт P2P (WebSocket)'), port('listenPort', config.listen_port))}
      ${field('apiPort', t('view.sync.device.apiPort', 'Порт REST API (localhost)'), port('apiPort', config.api_port))}
      ${field('psk', t('view.sync.device.psk', 'PSK-ключ (общий для всех пиров)'),
    html`<input type="password" id="psk" value="" autocomplete="off" spellcheck="false"
        placeholder="${t('view.sync.device.pskPlaceholder', 'не меняется, если оставить пустым')}">`)}
      ${field('publicAddr', t('view.sync.device.publicAddr', 'Публичный адрес (host override)'),
    html`<input type="text" id="publicAddr" class="mono" value="${config.public_addr}" autocomplete="off" spellcheck="false"
        placeholder="${t('view.sync.device.publicAddrPlaceholder', 'например, {ip} или {host}', PUBLIC_ADDR_EXAMPLE)}">`)}
      <div class="field"><span class="field-spacer" aria-hidden="true"></span>
        <label class="checkbox-row"><input type="checkbox" id="enabled"${attrs({ checked: config.enabled === true })}>
          <span>${t('view.sync.device.enabled', 'Синхронизация включена')}</span></label>
      </div>
    </div>
    <div class="sync-actions"><button type="button" data-act="save-device" id="saveBtn" class="btn primary">${t('action.save', 'Сохранить')}</button></div>
    <p class="hint">${t('view.sync.device.id', 'ID устройства:')} <span class="mono" id="deviceId">${config.device_id}</span></p>
    ${localLine}
    ${publicAddr !== ''
    ? html`<p class="hint">${t('view.sync.device.publicAddrUsed', 'В ссылку подключения подставляется публичный адрес:')} <span class="mono">${publicAddr}</span></p>`
    : ''}
    ${reason !== '' ? html`<p class="hint warn">${t('view.sync.device.gateReason', 'Синхронизация недоступна: {reason}', { reason })}</p>` : ''}
  </section>`;
}

function linkCard(link) {
  return html`<section class="card sync-card sync-link">
    <div class="section-title">${t('view.sync.link.title', 'Подключение устройств')}</div>
    ${field('myLink', t('view.sync.link.mine', 'Моя ссылка подключения — передайте её другому устройству'),
    html`<div class="link-row"><input type="text" id="myLink" class="mono" readonly value="${link}"
        placeholder="${t('view.sync.link.minePlaceholder', 'Ссылка не сформирована — проверьте настройки устройства')}">
      <button type="button" data-act="copy-link" id="copyLinkBtn" class="btn"${attrs({ disabled: link === '' })}>${t('view.sync.copy', 'Копировать')}</button></div>`)}
    ${field('peerLink', t('view.sync.link.add', 'Добавить устройство по ссылке'),
    html`<div class="link-row"><input type="text" id="peerLink" class="mono" placeholder="tarvik://connect?…" autocomplete="off" spellcheck="false">
      <button type="button" data-act="add-peer" id="addPeerBtn" class="btn primary">${t('action.save', 'Сохранить')}</button></div>`)}
    <p class="hint">${t('view.sync.link.hint', 'Устройство появится в списке ниже, и синхронизация с ним начнётся сама — каждые 10 секунд.')}</p>
  </section>`;
}

function relayCard(relay) {
  const state = relayState(relay.status?.state);
  return html`<section class="card sync-card sync-relay">
    <div class="section-title">${t('view.sync.relay.title', 'Облако (релей)')} ${badge(state)}</div>
    <div class="form-grid">
      ${field('relayUrl', t('view.sync.relay.url', 'Адрес релея'),
    html`<input type="text" id="relayUrl" class="mono" value="${relay.url}" placeholder="wss://…/relay/ws" autocomplete="off" spellcheck="false">`)}
      ${field('relayRoom', t('view.sync.relay.room', 'Room ID'),
    html`<input type="text" id="relayRoom" class="mono" value="${relay.room}" autocomplete="off" spellcheck="false">`)}
      ${field('relayToken', t('view.sync.relay.token', 'Токен комнаты'),
    html`<input type="password" id="relayToken" value="" autocomplete="off" spellcheck="false"
        placeholder="${relay.has_token === true ? t('view.sync.relay.tokenPlaceholder', 'оставьте пустым, чтобы оставить сохранённый') : ''}"
        title="${relay.has_token === true ? t('view.sync.relay.tokenPlaceholder', 'оставьте пустым, чтобы оставить сохранённый') : ''}">`)}
      ${field('relayCaFile', t('view.sync.relay.caFile', 'Сертификат центра своего релея (путь к файлу, необязательно)'),
    html`<input type="text" id="relayCaFile" class="mono" value="${relay.ca_file ?? ''}" autocomplete="off" spellcheck="false">`)}
      ${field('relayDeviceId', t('view.sync.relay.deviceId', 'Device ID этого устройства'),
    html`<input type="text" id="relayDeviceId" class="mono" readonly value="${relay.device_id}">`)}
    </div>
    <p class="hint" id="relayTokenHint">${t('view.sync.relay.tokenFollowsRelay', 'После смены адреса релея или сертификата введите токен заново: сохранённый передаётся только тому релею, для которого он введён.')}</p>
    <div class="sync-actions">
      <button type="button" data-act="relay-connect" id="relayConnectBtn" class="btn primary">${t('view.sync.relay.connect', 'Подключиться')}</button>
      <button type="button" data-act="relay-disconnect" id="relayDisconnectBtn" class="btn"${attrs({ disabled: relay.enabled !== true })}>${t('view.sync.relay.disconnect', 'Отключиться')}</button>
      <button type="button" data-act="relay-new-room" id="relayNewRoomBtn" class="btn">${t('view.sync.relay.newRoom', 'Новая комната')}</button>
      <button type="button" data-act="relay-copy" id="relayCopyBtn" class="btn">${t('view.sync.relay.copyRoom', 'Копировать Room ID и токен')}</button>
    </div>
    <p class="hint" id="relayStatusLine">${relayStatusLine(relay.status)}</p>
    <p class="hint">${t('view.sync.relay.hint', 'Релей передаёт между устройствами, которые не видят друг друга в локальной сети, пакеты строк, зашифрованные общим ключом синхронизации. Он видит только Room ID, идентификаторы устройств, размеры и время, но не данные и не ключи. На других устройствах введите тот же адрес, Room ID и токен.')}</p>
  </section>`;
}

function inviteRow(invite) {
  const can = inviteActions(invite);
  const id = text(invite?.id);
  const button = (cls, on, label) =>
    html`<button type="button" class="${['btn small', cls]}" data-act="${cls}" data-invite-id="${id}"${attrs({ disabled: !on })}>${label}</button>`;
  const deleteTitle = t('view.sync.invite.deleteTitle', 'Удалить приглашение');
  return html`<div class="invite-row" data-invite-id="${id}">
    ${badge(inviteBadge(invite?.status))}
    <div class="invite-body">
      <div class="invite-title">${inviteTitle(invite)}</div>
      <div class="muted invite-meta">${inviteMeta(invite)}</div>
    </div>
    <div class="row-actions">
      ${button('invite-copy', can.copy, t('view.sync.copy', 'Копировать'))}
      ${button('invite-send', can.send, t('view.sync.invite.send', 'Отправить'))}
      ${button('invite-revoke', can.revoke, t('view.sync.invite.revoke', 'Отозвать'))}
      <button type="button" class="btn small danger invite-delete" data-act="invite-delete" data-invite-id="${id}"
        title="${deleteTitle}" aria-label="${deleteTitle}">✕</button>
    </div>
  </div>`;
}

function inviteCard(invites, shops) {
  const head = html`<div class="section-title">${t('view.sync.invite.title', 'Приглашения к синхронизации')}</div>`;
  if (invites.error !== undefined) {
    return html`<section class="card sync-card sync-invites">${head}
      <div class="empty">${t('view.sync.invite.unavailable', 'Раздел недоступен: {error}', { error: invites.error })}</div></section>`;
  }
  const preselected = defaultRoleId(invites.roles);
  const roleOptions = invites.roles.length
    ? invites.roles.map((r) => option(text(r?.id), roleLabel(r?.name), r?.id === preselected))
    : option('', t('view.sync.invite.noRoles', '— роли недоступны —'));
  const shopOptions = [
    option('', t('view.sync.invite.allShops', 'Глобальный доступ (все точки)')),
    ...shops.map((s) => option(text(s?.id), s?.name)),
  ];
  const ttlOptions = INVITE_TTLS.map((o) => option(o.hours, t(o.key, o.text), o.selected === true));
  return html`<section class="card sync-card sync-invites">${head}
    <p class="hint">${t('view.sync.invite.hint', 'Приглашение — это ссылка вида tarvik://connect?invite=… Сотрудник вставляет её при первом запуске (кнопка «Присоединиться по приглашению»), создаёт учётную запись и сразу получает доступ с выбранной ролью, а его устройство подключается к этой базе.')}</p>
    <div class="form-grid">
      ${field('inviteRole', t('view.sync.invite.role', 'Роль нового пользователя'), html`<select id="inviteRole">${roleOptions}</select>`)}
      ${field('inviteShop', t('view.sync.invite.shop', 'Доступ к точке'), html`<select id="inviteShop">${shopOptions}</select>`)}
      ${field('inviteEmail', t('view.sync.invite.email', 'E-mail приглашённого (необязательно)'),
    html`<input type="email" id="inviteEmail" autocomplete="off">`)}
      ${field('inviteTtl', t('view.sync.invite.ttl', 'Срок действия ссылки'), html`<select id="inviteTtl">${ttlOptions}</select>`)}
      ${field('inviteNote', t('view.sync.invite.note', 'Комментарий (виден только вам)'),
    html`<input type="text" id="inviteNote" autocomplete="off">`)}
    </div>
    <div class="sync-actions"><button type="button" data-act="create-invite" id="createInviteBtn" class="btn primary">${t('view.sync.invite.create', 'Создать приглашение')}</button></div>
    <div class="section-title sync-subtitle">${t('view.sync.invite.listTitle', 'Выданные приглашения ({count})', { count: invites.list.length })}</div>
    ${invites.list.length
    ? html`<div class="invite-list">${invites.list.map(inviteRow)}</div>`
    : html`<div class="empty">${t('view.sync.invite.empty', 'Приглашений пока нет — создайте первое, чтобы добавить сотрудника.')}</div>`}
  </section>`;
}

function waitingBlock(waiting) {
  if (waiting === null) return '';
  return html`<div class="peer-waiting" title="${t('view.sync.peer.waitingTitle', 'Строки от этого устройства, которые пока не удалось записать здесь')}">
        <div class="peer-waiting-line">${waiting.line}</div>
        ${waiting.reasons.length ? html`<ul class="peer-waiting-reasons">${waiting.reasons.map((r) => html`<li class="mono">${r}</li>`)}</ul>` : ''}
      </div>`;
}

/** One peer's card; `waiting` is its entry from peerWaiting, or none. */
export function peerCard(peer, waiting = null) {
  const id = text(peer?.id);
  const on = peer?.enabled === true;
  const error = peerError(peer);
  const toggleTitle = peerToggleTitle(on);
  const removeTitle = t('view.sync.peer.removeTitle', 'Удалить устройство');
  return html`<div class="${['peer-card', !on && 'peer-off']}" data-peer-id="${id}">
    <label class="peer-toggle" title="${toggleTitle}" data-peer-id="${id}">
      <input type="checkbox" class="peer-enabled" data-peer-id="${id}" aria-label="${toggleTitle}"${attrs({ checked: on })}>
      <span class="peer-switch" aria-hidden="true"></span>
    </label>
    <div class="peer-body">
      <div class="peer-head"><span class="peer-name">${peer?.name}</span> ${badge(peerBadge(peer))}</div>
      <div class="link-row peer-addr-row">
        <input type="text" class="peer-addr-input mono" data-peer-id="${id}" value="${peer?.addr}"
          placeholder="host:port" autocomplete="off" spellcheck="false">
        <button type="button" class="btn small peer-addr-save" data-act="peer-addr-save" data-peer-id="${id}">${t('action.save', 'Сохранить')}</button>
      </div>
      <div class="peer-foot">
        <span class="muted">${peerSeenLine(peer)}</span>
        <span class="peer-id mono" title="${t('view.sync.peer.idTitle', 'ID устройства')}">${id}</span>
      </div>
      ${on ? '' : html`<div class="muted peer-off-hint">${t('view.sync.peer.offHint', 'Обмен с этим устройством не идёт — включите связь переключателем.')}</div>`}
      ${error === null ? '' : html`<div class="peer-error" title="${t('view.sync.peer.errorTitle', 'Последняя ошибка обмена с этим устройством')}">⚠ ${error}</div>`}
      ${waitingBlock(waiting)}
    </div>
    <button type="button" class="btn small danger peer-remove" data-act="peer-remove" data-peer-id="${id}"
      title="${removeTitle}" aria-label="${removeTitle}">✕</button>
  </div>`;
}

function peerList(peers, status) {
  return html`<section class="sync-peers">
    <div class="section-title">${t('view.sync.peers.title', 'Контакты подключения ({count})', { count: peers.length })}</div>
    ${peers.length
    ? html`<div class="peer-list">${peers.map((p) => peerCard(p, peerWaiting(status, p?.id)))}</div>`
    : html`<div class="empty">${t('view.sync.peers.empty', 'Устройства пока не добавлены. Вставьте ссылку от другого экземпляра выше или дождитесь автообнаружения по mDNS (другой экземпляр Tarvik CRM в той же сети).')}</div>`}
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
  const data = await loadList(container, {
    className: 'sync-view',
    columns: 3,
    load: () => Promise.all([getConfig(), listShops()]),
    errorTitle: t('view.sync.load.title', 'Не удалось загрузить настройки синхронизации'),
    retry: () => render(container),
  });
  if (!data) return;
  const stale = startDrawing(container);
  const config = data[0] && typeof data[0] === 'object' ? data[0] : {};
  const shops = asList(data[1]);
  const rest = await loadRest();
  if (stale()) return;
  const peers = asList(config.peers);

  mount(container, html`<div class="sync-view">
    ${deviceCard(config, shops, rest.status)}
    ${linkCard(rest.link)}
    ${rest.relay ? relayCard(rest.relay) : ''}
    ${inviteCard(rest.invites, shops)}
    ${peerList(peers, rest.status)}
  </div>`);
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
  const portText = (id) => text(parseNumber($(id).value) ?? '');
  onAction(view.root, { 'save-device': () => busy(save, async () => {
    if (![checkField($('listenPort')), checkField($('apiPort'))].every(Boolean)) return;
    const next = deviceConfig(view.config, {
      deviceName: $('deviceName').value,
      shopId: $('shopId').value,
      listenPort: portText('listenPort'),
      apiPort: portText('apiPort'),
      psk: $('psk').value,
      publicAddr: $('publicAddr').value,
      enabled: $('enabled').checked,
    });
    await setConfig(next);
    showToast(t('view.sync.device.saved', 'Конфигурация сохранена'), 'success');
    // The key was handed over; the page keeps no copy of it.
    view.config = { ...next, psk: '' };
    $('psk').value = '';
  }) });
}

function wireLink(view, link) {
  const $ = (id) => view.root.querySelector(`#${id}`);
  const copyLink = async () => {
    if (link === '') return;
    if (await copyText(link)) showToast(t('view.sync.link.copied', 'Ссылка подключения скопирована'), 'success');
    else showToast(t('view.sync.copyFailed', 'Не удалось скопировать — выделите ссылку и скопируйте её вручную'), 'error');
  };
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
  onAction(view.root, { 'copy-link': copyLink, 'add-peer': submit });
  input.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    submit();
  });
}

function wireRelay(view) {
  const $ = (id) => view.root.querySelector(`#${id}`);
  const connect = $('relayConnectBtn');
  const disconnect = $('relayDisconnectBtn');
  // A disconnect sent while a connect is under way could reach the back end first and be undone by
  // it, so the card takes one of the two at a time.
  const alone = (control, other, action) => busy(control, async () => {
    const was = other.disabled;
    other.disabled = true;
    try {
      await action();
    } finally {
      other.disabled = was;
    }
  });
  const connectRelay = () => {
    const url = $('relayUrl').value.trim();
    const room = $('relayRoom').value.trim();
    if (url === '' || room === '') {
      showToast(t('view.sync.relay.needFields', 'Укажите адрес релея и Room ID'), 'error');
      return;
    }
    alone(connect, disconnect, async () => {
      // An empty token keeps the one stored on this device.
      const ticket = relayTicket();
      const reply = await relayConnect(url, room, $('relayToken').value.trim(), $('relayCaFile').value.trim());
      renderRelayIndicator(reply, ticket);
      showToast(t('view.sync.relay.result', 'Релей: {state}', { state: relayState(reply?.status?.state).text }), 'success');
      await view.redraw();
    });
  };
  const disconnectRelay = () => alone(disconnect, connect, async () => {
    const ticket = relayTicket();
    renderRelayIndicator(await relayDisconnect(), ticket);
    showToast(t('view.sync.relay.disconnected', 'Релей отключён'), 'success');
    await view.redraw();
  });
  const newRoom = () => {
    const { room, token } = newRelayRoom();
    $('relayRoom').value = room;
    const tokenInput = $('relayToken');
    tokenInput.value = token;
    tokenInput.type = 'text';
    showToast(t('view.sync.relay.generated', 'Созданы новый Room ID и токен: скопируйте их на другие устройства'), 'success');
  };
  const copy = $('relayCopyBtn');
  const copyRoom = () => busy(copy, async () => {
    const room = $('relayRoom').value.trim();
    const token = $('relayToken').value.trim();
    // A saved token is never sent back to the page, so only a typed or new one can be copied.
    if (room === '' || token === '') {
      showToast(t('view.sync.relay.nothingToCopy', 'Нечего копировать: сохранённый токен не показывается. Введите токен или создайте новую комнату.'), 'error', 5000);
      return;
    }
    if (await copyText(t('view.sync.relay.copyText', 'Room ID: {room}\nТокен: {token}', { room, token }))) {
      showToast(t('view.sync.relay.copied', 'Room ID и токен скопированы'), 'success');
    } else {
      showToast(t('view.sync.copyFailed', 'Не удалось скопировать — выделите ссылку и скопируйте её вручную'), 'error');
    }
  });
  onAction(view.root, {
    'relay-connect': connectRelay,
    'relay-disconnect': disconnectRelay,
    'relay-new-room': newRoom,
    'relay-copy': copyRoom,
  });
}

function wireInvites(view) {
  const $ = (id) => view.root.querySelector(`#${id}`);
  const byId = new Map(view.invites.list.map((i) => [text(i?.id), i]));
  const create = $('createInviteBtn');
  onAction(view.root, { 'create-invite': () => busy(create, async () => {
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
  }) });

  const list = view.root.querySelector('.invite-list');
  // Each button acts on the invite of its row.
  const onInvite = (fn) => (button) => {
    const invite = byId.get(button.dataset.inviteId);
    if (invite) fn(invite, button);
  };
  if (list) onAction(list, {
    'invite-copy': onInvite((invite) => copyInvite(invite)),
    'invite-send': onInvite((invite, button) => sendInvite(button, invite)),
    'invite-revoke': onInvite((invite, button) => {
      if (!confirmed(t('view.sync.invite.confirmRevoke', 'Отозвать приглашение? Ссылка перестанет работать.'))) return;
      busy(button, async () => {
        await revokeInvite(invite.id);
        showToast(t('view.sync.invite.revoked', 'Приглашение отозвано'), 'success');
        await view.redraw();
      });
    }),
    'invite-delete': onInvite((invite, button) => {
      if (!confirmed(t('view.sync.invite.confirmDelete', 'Удалить приглашение из списка?'))) return;
      busy(button, async () => {
        await deleteInvite(invite.id);
        showToast(t('view.sync.invite.deleted', 'Приглашение удалено'), 'success');
        await view.redraw();
      });
    }),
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

  onAction(list, {
    'peer-addr-save': (button) => {
      const addr = cardOf(button)?.querySelector('.peer-addr-input')?.value.trim() ?? '';
      if (addr === '') {
        showToast(t('view.sync.peer.addrEmpty', 'Укажите адрес вида host:port'), 'error');
        return;
      }
      busy(button, async () => {
        const peer = await updatePeer(button.dataset.peerId, addr, null);
        showToast(t('view.sync.peer.addrSaved', 'Адрес обновлён: {addr}', { addr: text(peer?.addr) }), 'success');
        await view.redraw();
      });
    },
    'peer-remove': (button) => {
      if (!confirmed(t('view.sync.peer.confirmRemove', 'Удалить устройство из списка подключений?'))) return;
      busy(button, async () => {
        await removePeer(button.dataset.peerId);
        showToast(t('view.sync.peer.removed', 'Устройство удалено'), 'success');
        await view.redraw();
      });
    },
  });

}
