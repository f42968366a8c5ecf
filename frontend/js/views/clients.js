// Private clients: the table with a local search and a trade-point filter, the
// client form with its duplicate-phone warning and attachments, deletion, CSV
// export, and the ways into contact requests and access for masked phones.
import {
  listShops, listClients, createClient, updateClient, deleteClient, exportCsv, openPath,
  listClientContactRequests, requestClientContact, decideClientContactRequest, cancelContactRequest,
  listClientContactGrants, grantClientContact, revokeClientContact, listUsers, logContactView,
} from '../api.js';
import {
  escapeHtml, errorText, isUnavailableError, showToast, showError, openModal, closeModal, confirmDialog,
  submitForm, fieldWrap, textField, textAreaField, selectField, emptyState, skeleton, formatDateTime,
} from '../kit.js';
import { mountAttachmentsPanel } from '../attachments.js';

const FIRST_ROWS = 200;
const ROWS_PER_FRAME = 1000;

export const title = 'Клиенты';

const EMAIL_PLACEHOLDER = 'ivanova@example.ru';
const COLS = 7;

const generations = new WeakMap();
const ruCompare = (a, b) => String(a ?? '').localeCompare(String(b ?? ''), 'ru');
const text = (v) => (v === undefined || v === null ? '' : String(v));
const digitsOf = (v) => text(v).replace(/[^0-9]/g, '');
const muted = (html) => `<span class="muted">${html}</span>`;
const badge = (color, label, tip) => `<span class="badge ${color}" title="${escapeHtml(tip)}">${escapeHtml(label)}</span>`;

const SOURCE_LABELS = {
  request: 'по запросу', manual: 'выдано вручную', group: 'вся группа', role: 'роль', shop: 'точка', session: 'соработа',
};
const sourceLabel = (s) => (Object.prototype.hasOwnProperty.call(SOURCE_LABELS, s) ? SOURCE_LABELS[s] : '');
const term = (expires) => (expires ? `до ${formatDateTime(expires)}` : 'до отзыва');

// Commands of subsystems this build does not have yet answer with a calm note.
function calmly(err, note) {
  if (isUnavailableError(err)) showToast(note, 'info');
  else showError(err);
}

function phoneCell(c) {
  const shown = escapeHtml(text(c.phone) || '—');
  if (c.phone_hidden === true) {
    const ask = '<button type="button" class="btn small" data-act="request">Запросить контакт</button>';
    let extra = ask;
    if (c.contact_request_status === 'pending') extra = badge('amber', 'запрос отправлен', 'Ждёт решения владельца карточки');
    else if (c.contact_request_status === 'rejected') extra = badge('red', 'запрос отклонён', 'Владелец отклонил запрос') + ask;
    return `<span class="phone-cell">${muted(shown)}${extra}</span>`;
  }
  let extra = '';
  switch (c.contact_access) {
    case 'owner':
      extra = badge('blue', 'ваш клиент', 'Карточку завели вы — контакт доступен');
      break;
    case 'permission':
      extra = badge('purple', 'по правам', 'Контакты доступны по вашему праву');
      break;
    case 'collaboration':
      extra = badge('purple', `соработа · ${term(c.contact_expires_at)}`, 'Идёт сессия соработы — контакты видны её участникам');
      break;
    case 'grant': {
      const label = sourceLabel(c.contact_source);
      extra = badge('green', `доступ · ${label || 'доступ выдан'} · ${term(c.contact_expires_at)}`,
        `Доступ выдан владельцем карточки${label ? ` (${label})` : ''}`);
      break;
    }
    default:
      if (c.owner_name) extra = muted(`· ${escapeHtml(c.owner_name)}`);
  }
  return `<span class="phone-cell"><span class="mono">${shown}</span>${extra}</span>`;
}

function clientRow(c, shopNames) {
  const dash = muted('—');
  const shop = shopNames.get(String(c.shop_id));
  return `<tr data-id="${escapeHtml(c.id)}">
    <td class="strong">${escapeHtml(c.full_name)}</td>
    <td>${phoneCell(c)}</td>
    <td>${c.email ? escapeHtml(c.email) : dash}</td>
    <td>${shop ? escapeHtml(shop) : dash}</td>
    <td>${c.source ? escapeHtml(c.source) : dash}</td>
    <td class="nowrap muted">${escapeHtml(formatDateTime(c.updated_at))}</td>
    <td class="col-actions"><div class="row-btns">
      <button type="button" class="btn small" data-act="edit">Изменить</button>
      <button type="button" class="btn small danger" data-act="delete">Удалить</button>
    </div></td>
  </tr>`;
}

function errorBlock(err) {
  return emptyState({
    icon: 'alert',
    tone: 'danger',
    title: 'Не удалось загрузить клиентов',
    description: `${errorText(err)} Проверьте соединение и попробуйте снова.`,
    primaryAction: { label: 'Повторить', dataset: { act: 'retry' } },
  });
}

export async function render(container, options = {}) {
  const generation = (generations.get(container) ?? 0) + 1;
  generations.set(container, generation);
  const stale = () => generations.get(container) !== generation;
  const opts = options ?? {};

  container.innerHTML = `<div class="crm-view clients-view">${skeleton({ type: 'table', rows: 6, cols: COLS })}</div>`;

  let shops;
  let clients;
  try {
    [shops, clients] = await Promise.all([
      // Without the catalog there are no trade points to offer, which is not a failure.
      listShops().catch((err) => {
        if (isUnavailableError(err)) return [];
        throw err;
      }),
      listClients(null),
    ]);
  } catch (err) {
    if (stale()) return;
    container.innerHTML = `<div class="crm-view clients-view">${errorBlock(err)}</div>`;
    container.querySelector('[data-act="retry"]').addEventListener('click', () => {
      render(container, opts);
    });
    return;
  }
  let incoming = null;
  try {
    incoming = await listClientContactRequests('incoming');
  } catch {
    incoming = null;
  }
  if (stale()) return;

  shops = (Array.isArray(shops) ? shops : []).slice().sort((a, b) => ruCompare(a.name, b.name));
  clients = (Array.isArray(clients) ? clients : []).slice().sort((a, b) => ruCompare(a.full_name, b.full_name));
  const shopNames = new Map(shops.map((s) => [String(s.id), text(s.name)]));
  const byId = new Map(clients.map((c) => [String(c.id), c]));
  const requestCount = Array.isArray(incoming) ? incoming.length : 0;

  container.innerHTML = `<div class="crm-view clients-view">
    <div class="page-actions">
      <button type="button" class="btn" data-act="export" title="Выгрузить клиентов (с учётом фильтра по точке) в CSV">Экспорт CSV</button>
      <button type="button" class="btn" data-act="requests" title="Запросы на доступ к контактам клиентов">Запросы на контакт${requestCount > 0 ? ` (${requestCount})` : ''}</button>
      <button type="button" class="btn primary" data-act="add">+ Клиент</button>
    </div>
    <div class="toolbar">
      <input type="search" id="q" class="crm-search" placeholder="Поиск по имени, телефону, email…" aria-label="Поиск клиентов" />
      <select id="shopFilter" class="crm-filter" aria-label="Торговая точка">
        <option value="">Все точки</option>
        ${shops.map((s) => `<option value="${escapeHtml(s.id)}">${escapeHtml(s.name)}</option>`).join('')}
      </select>
      <span id="count" class="muted crm-count"></span>
    </div>
    <div class="table-wrap">
      <table class="data data-table">
        <thead><tr><th>ФИО</th><th>Телефон</th><th>Email</th><th>Точка</th><th>Источник</th><th>Обновлён</th><th class="col-actions"></th></tr></thead>
        <tbody></tbody>
      </table>
    </div>
  </div>`;

  const root = container.querySelector('.clients-view');
  const search = root.querySelector('#q');
  const filter = root.querySelector('#shopFilter');
  const count = root.querySelector('#count');
  const body = root.querySelector('tbody');
  const current = () => ({ q: search.value, shop: filter.value });
  const redraw = () => render(container, current());

  let fillGeneration = 0;
  const fill = () => {
    const needle = search.value.trim().toLowerCase();
    const shop = filter.value;
    const shown = clients.filter((c) => (shop === '' || String(c.shop_id) === shop)
      && (needle === '' || [c.full_name, c.phone, c.email, c.source, c.delivery_address, c.note]
        .map(text).join(' ').toLowerCase().includes(needle)));
    count.textContent = `${shown.length} из ${clients.length}`;
    const generation = ++fillGeneration;
    if (shown.length) {
      // The first screenful at once, the rest a frame at a time, so a large base paints quickly
      // and typing in the search box never waits for thousands of rows.
      body.innerHTML = shown.slice(0, FIRST_ROWS).map((c) => clientRow(c, shopNames)).join('');
      let next = FIRST_ROWS;
      const more = () => {
        if (generation !== fillGeneration || next >= shown.length) return;
        body.insertAdjacentHTML('beforeend', shown.slice(next, next + ROWS_PER_FRAME).map((c) => clientRow(c, shopNames)).join(''));
        next += ROWS_PER_FRAME;
        requestAnimationFrame(more);
      };
      requestAnimationFrame(more);
      return;
    }
    const block = needle !== '' || shop !== ''
      ? emptyState({
        icon: 'search',
        tone: 'neutral',
        title: 'Клиент не найден',
        description: 'По вашему запросу ничего нет. Измените строку поиска или сбросьте фильтр по точке.',
        primaryAction: { label: 'Сбросить поиск', dataset: { act: 'reset' } },
      })
      : emptyState({
        icon: 'users',
        tone: 'brand',
        title: 'Пока нет клиентов',
        description: 'Добавьте первого клиента, чтобы оформлять предзаказы и вести историю покупок.',
        primaryAction: { label: 'Добавить клиента', dataset: { act: 'add' } },
      });
    body.innerHTML = `<tr class="empty-row"><td colspan="${COLS}">${block}</td></tr>`;
  };

  if (opts.q !== undefined && opts.q !== null) search.value = String(opts.q);
  if (opts.shop !== undefined && opts.shop !== null) {
    filter.value = String(opts.shop);
    if (filter.value !== String(opts.shop)) filter.value = '';
  }
  search.addEventListener('input', fill);
  filter.addEventListener('change', fill);
  fill();

  const ctx = { shops, clients, redraw };
  root.addEventListener('click', (e) => {
    const btn = e.target.closest('button[data-act]');
    if (!btn || !root.contains(btn)) return;
    const client = byId.get(btn.closest('tr')?.dataset.id ?? '');
    switch (btn.dataset.act) {
      case 'export':
        exportClients(filter.value);
        break;
      case 'requests':
        openRequestsDialog(redraw);
        break;
      case 'add':
        openClientForm(null, ctx);
        break;
      case 'reset':
        search.value = '';
        filter.value = '';
        fill();
        break;
      case 'request':
        if (client) openRequestConfirm(client, redraw);
        break;
      case 'edit':
        if (client) openClientForm(client, ctx);
        break;
      case 'delete':
        if (client) confirmClientDelete(client, redraw);
        break;
      default:
    }
  });
}

async function exportClients(shopValue) {
  let path;
  try {
    path = await exportCsv('clients', shopValue === '' ? null : Number(shopValue));
  } catch (err) {
    calmly(err, 'Экспорт CSV пока недоступен в этой версии');
    return;
  }
  showToast(`CSV сохранён: ${text(path)}`, 'success');
  openPath(path).catch(showError);
}

// The choice of trade point. Without any loaded trade point the first one the
// catalog hands out is offered, so clients can be kept before the catalog exists.
function shopOptions(shops, client) {
  const options = shops.map((s) => ({ value: s.id, label: text(s.name) }));
  const has = (id) => options.some((o) => String(o.value) === String(id));
  if (client && client.shop_id !== null && client.shop_id !== undefined && !has(client.shop_id)) {
    options.push({ value: client.shop_id, label: `Точка №${client.shop_id}` });
  }
  if (!options.length) options.push({ value: 1, label: 'Точка №1' });
  return options;
}

function phoneField(c, hidden) {
  const attrs = hidden ? ' readonly title="Номер скрыт: доступ к контакту не выдан или не одобрен"' : '';
  const control = `<input type="text" id="f-phone" name="phone" value="${escapeHtml(text(c.phone))}" placeholder="+7 …" required${attrs} />`;
  return fieldWrap('Телефон', control, { required: true });
}

function hiddenPhoneHint(c) {
  const owner = c.owner_name ? ` (${escapeHtml(c.owner_name)})` : '';
  const access = c.can_decide_contact === true
    ? ' <button type="button" class="btn small" data-act="access">Доступ к контактам</button>'
    : '';
  return `<div class="hint">Контакты этого клиента вам недоступны — показана маска.
    Запросите контакт у владельца карточки${owner} или администратора.${access}</div>`;
}

function openClientForm(client, { shops, clients, redraw }) {
  const isNew = !client;
  const c = client ?? {};
  const hidden = !isNew && c.phone_hidden === true;
  const html = `<form class="crm-form">
    ${textField({ name: 'full_name', label: 'ФИО', value: c.full_name, placeholder: 'Фамилия Имя Отчество', required: true })}
    ${phoneField(c, hidden)}
    ${hidden ? hiddenPhoneHint(c) : ''}
    <div class="hint warn" data-dup hidden></div>
    ${textField({ name: 'email', label: 'Email', value: c.email, placeholder: EMAIL_PLACEHOLDER })}
    ${textField({ name: 'delivery_address', label: 'Адрес доставки', value: c.delivery_address, placeholder: 'Город, улица, дом' })}
    ${textField({ name: 'source', label: 'Источник', value: c.source, placeholder: 'direct, сайт, звонок…' })}
    ${textAreaField({ name: 'note', label: 'Примечание', value: c.note, rows: 3 })}
    ${selectField({
    name: 'shop_id', label: 'Торговая точка', value: c.shop_id ?? '', options: shopOptions(shops, client),
    emptyLabel: '— выберите точку —', required: true,
  })}
    <div class="form-actions">
      <button type="button" class="btn" data-close>Отмена</button>
      <button type="submit" class="btn primary">${isNew ? 'Создать' : 'Сохранить'}</button>
    </div>
  </form>${isNew ? '' : '<div id="client-attachments"></div>'}`;
  const dialog = openModal({ title: isNew ? 'Новый клиент' : `Клиент — ${text(c.full_name)}`, body: html });
  dialog.classList.add('client-modal');
  const form = dialog.querySelector('form');
  const phone = form.querySelector('[name="phone"]');
  const warning = form.querySelector('[data-dup]');
  const submit = form.querySelector('[type="submit"]');
  form.querySelector('[data-close]').addEventListener('click', () => closeModal());
  form.querySelector('[data-act="access"]')?.addEventListener('click', () => openAccessDialog(c, redraw));

  let confirmed = false;
  const withdraw = () => {
    confirmed = false;
    warning.hidden = true;
    warning.textContent = '';
    submit.textContent = isNew ? 'Создать' : 'Сохранить';
  };
  phone.addEventListener('input', withdraw);

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    submitForm(form, async (values) => {
      const input = {
        full_name: text(values.full_name).trim(),
        phone: text(values.phone).trim(),
        email: values.email ?? null,
        delivery_address: values.delivery_address ?? '',
        source: values.source ?? (isNew ? 'direct' : c.source || 'direct'),
        note: values.note ?? '',
        company_id: isNew ? null : c.company_id ?? null,
        shop_id: Number(values.shop_id),
      };
      if (!isNew) {
        await updateClient(c.id, input);
        showToast('Клиент обновлён', 'success');
        closeModal();
        await redraw();
        return;
      }
      if (!confirmed) {
        const digits = digitsOf(input.phone);
        const twin = digits.length >= 6
          ? clients.find((other) => {
            const d = digitsOf(other.phone);
            return d.length >= 6 && d === digits;
          })
          : undefined;
        if (twin) {
          confirmed = true;
          warning.textContent = `Этот телефон уже указан у клиента «${text(twin.full_name)}». Нажмите «Создать всё равно», чтобы добавить дубликат.`;
          warning.hidden = false;
          // submitForm enables the button again once this handler returns.
          submit.textContent = 'Создать всё равно';
          phone.focus();
          return;
        }
      }
      await createClient(input);
      showToast('Клиент создан', 'success');
      closeModal();
      await redraw();
    });
  });

  if (!isNew) {
    mountAttachmentsPanel(dialog.querySelector('#client-attachments'), { entityType: 'client', entityId: c.id });
    if (!hidden && /[0-9]/.test(text(c.phone))) logContactView(c.id, 'просмотр карточки').catch(() => {});
  }
  setTimeout(() => form.querySelector('[name="full_name"]')?.focus(), 0);
}

function confirmClientDelete(client, redraw) {
  confirmDialog({
    title: 'Удаление клиента',
    text: `Удалить клиента «${text(client.full_name)}»? История заказов сохранится, но клиент исчезнет из списка.`,
    confirmText: 'Удалить',
    onConfirm: async () => {
      await deleteClient(client.id);
      showToast('Клиент удалён', 'success');
      await redraw();
    },
  });
}

// ---------- Contact requests and access ----------

const UNAVAILABLE_ACCESS = 'Запросы и выдача доступа к контактам пока недоступны в этой версии.';

function openRequestConfirm(client, redraw) {
  confirmDialog({
    title: 'Запрос контакта',
    text: `Отправить запрос на номер телефона клиента «${text(client.full_name)}»? Решение принимает владелец карточки (${text(client.owner_name) || 'создатель карточки'}) или администратор.`,
    confirmText: 'Запросить',
    danger: false,
    onConfirm: async () => {
      try {
        await requestClientContact(client.id, null);
      } catch (err) {
        // Nothing to retry while the command is missing: close and say so.
        if (!isUnavailableError(err)) throw err;
        calmly(err, UNAVAILABLE_ACCESS);
        return;
      }
      showToast('Запрос отправлен', 'success');
      await redraw();
    },
  });
}

const warnHint = (message) => `<div class="hint warn">${escapeHtml(message)}</div>`;
const loadFailure = (err) => (isUnavailableError(err) ? UNAVAILABLE_ACCESS : errorText(err));

const REQUEST_STATUS = {
  pending: ['amber', 'на рассмотрении', 'Ждёт решения владельца карточки'],
  approved: ['green', 'одобрена', 'Владелец одобрил доступ'],
  rejected: ['red', 'отклонена', 'Владелец отклонил запрос'],
};

function requestStatusBadge(r) {
  if (r.status === 'cancelled') return badge('gray', 'отменена', text(r.cancel_reason) || 'Заявка отменена автором');
  const known = REQUEST_STATUS[r.status];
  return known ? badge(...known) : badge('gray', text(r.status), text(r.status));
}

const clientCell = (r) => `${escapeHtml(r.client_name)}${r.note ? `<div class="muted small">${escapeHtml(r.note)}</div>` : ''}`;

function openRequestsDialog(redraw) {
  const dialog = openModal({ title: 'Запросы на контакт', body: '<div class="empty">Загрузка…</div>', wide: true });
  const bodyEl = dialog.querySelector('.modal-body');
  const load = async () => {
    let incoming;
    let outgoing;
    try {
      [incoming, outgoing] = await Promise.all([
        listClientContactRequests('incoming'), listClientContactRequests('outgoing'),
      ]);
    } catch (err) {
      if (dialog.isConnected) bodyEl.innerHTML = warnHint(loadFailure(err));
      return;
    }
    if (!dialog.isConnected) return;
    incoming = Array.isArray(incoming) ? incoming : [];
    outgoing = Array.isArray(outgoing) ? outgoing : [];
    const inRows = incoming.map((r) => `<tr data-id="${escapeHtml(r.id)}">
      <td>${clientCell(r)}</td><td class="muted">${escapeHtml(r.client_phone_masked)}</td>
      <td>${escapeHtml(r.requester_name)}</td><td class="muted nowrap">${escapeHtml(formatDateTime(r.created_at))}</td>
      <td class="col-actions"><div class="row-btns">
        <button type="button" class="btn small primary" data-act="approve"${r.can_decide ? '' : ' disabled'}>Одобрить</button>
        <button type="button" class="btn small danger" data-act="reject"${r.can_decide ? '' : ' disabled'}>Отклонить</button>
      </div></td></tr>`).join('');
    const outRows = outgoing.map((r) => {
      const decision = r.decided_at
        ? `${escapeHtml(formatDateTime(r.decided_at))}${r.decided_by_name ? ` · ${escapeHtml(r.decided_by_name)}` : ''}`
        : '—';
      return `<tr data-id="${escapeHtml(r.id)}">
        <td>${clientCell(r)}</td><td>${requestStatusBadge(r)}</td>
        <td class="muted nowrap">${escapeHtml(formatDateTime(r.created_at))}</td>
        <td>${decision}${r.cancel_reason ? `<div class="muted small">${escapeHtml(r.cancel_reason)}</div>` : ''}</td>
        <td class="col-actions">${r.can_cancel ? '<button type="button" class="btn small danger" data-act="cancel">Отменить</button>' : ''}</td></tr>`;
    }).join('');
    bodyEl.innerHTML = `<div class="crm-dialog">
      <h4>Входящие заявки</h4>
      <p class="muted">Телефон клиента остаётся замаскированным до одобрения.</p>
      ${incoming.length ? `<div class="table-wrap"><table class="data data-table"><thead><tr><th>Клиент</th><th>Телефон</th><th>Кто просит</th><th>Когда</th><th class="col-actions"></th></tr></thead><tbody data-list="in">${inRows}</tbody></table></div>` : '<p class="muted">Новых запросов нет.</p>'}
      <h4>Мои заявки</h4>
      <p class="muted">Отменить можно только заявку, которую ещё не обработали.</p>
      ${outgoing.length ? `<div class="table-wrap"><table class="data data-table"><thead><tr><th>Клиент</th><th>Статус</th><th>Отправлена</th><th>Решение</th><th class="col-actions"></th></tr></thead><tbody data-list="out">${outRows}</tbody></table></div>` : '<p class="muted">Вы ещё не отправляли заявок.</p>'}
    </div>`;
  };
  bodyEl.addEventListener('click', async (e) => {
    const btn = e.target.closest('button[data-act]');
    const id = Number(btn?.closest('tr')?.dataset.id);
    if (!btn || !Number.isFinite(id)) return;
    const act = btn.dataset.act;
    if (act === 'approve' || act === 'reject') {
      btn.disabled = true;
      try {
        await decideClientContactRequest(id, act === 'approve', null);
        showToast(act === 'approve' ? 'Доступ выдан' : 'Запрос отклонён', 'success');
        await load();
        await redraw();
      } catch (err) {
        showError(err);
        btn.disabled = false;
      }
    } else if (act === 'cancel') {
      confirmDialog({
        title: 'Отмена заявки',
        text: 'Отозвать заявку на контакт? Владелец карточки больше не увидит её в списке.',
        confirmText: 'Отменить заявку',
        onConfirm: async () => {
          await cancelContactRequest(id, 'отменена автором');
          showToast('Заявка отменена', 'success');
          // The confirmation took this dialog's place; bring it back with the new state.
          openRequestsDialog(redraw);
          await redraw();
        },
      });
    }
  });
  load();
}

const userLabel = (u) => text(u.full_name) || text(u.username) || text(u.email) || `#${u.id}`;

function openAccessDialog(client, redraw) {
  const dialog = openModal({
    title: `Доступ к контактам — ${text(client.full_name)}`, body: '<div class="empty">Загрузка…</div>', wide: true,
  });
  const bodyEl = dialog.querySelector('.modal-body');
  const load = async () => {
    let grants;
    let users;
    try {
      [grants, users] = await Promise.all([listClientContactGrants(client.id, false), listUsers()]);
    } catch (err) {
      if (dialog.isConnected) bodyEl.innerHTML = warnHint(loadFailure(err));
      return;
    }
    if (!dialog.isConnected) return;
    grants = Array.isArray(grants) ? grants : [];
    users = Array.isArray(users) ? users : [];
    const active = grants.filter((g) => g.active === true);
    const expired = grants.filter((g) => g.active !== true && g.expired === true);
    const holders = new Set(active.map((g) => g.user_id));
    const offered = users.filter((u) => u.id !== client.created_by_id && !holders.has(u.id));
    const rows = active.length
      ? active.map((g) => `<tr data-user="${escapeHtml(g.user_id)}">
          <td>${escapeHtml(g.user_name)}</td><td>${sourceLabel(g.source) ? escapeHtml(sourceLabel(g.source)) : muted('—')}</td>
          <td class="muted">${escapeHtml(term(g.expires_at))}</td>
          <td>${escapeHtml(formatDateTime(g.granted_at))}${g.granted_by_name ? ` · ${escapeHtml(g.granted_by_name)}` : ''}</td>
          <td class="col-actions"><button type="button" class="btn small danger" data-act="revoke">Отозвать</button></td></tr>`).join('')
      : '<tr><td colspan="5" class="muted">Дополнительный доступ никому не выдан</td></tr>';
    const userOptions = offered.length
      ? offered.map((u) => `<option value="${escapeHtml(u.id)}">${escapeHtml(userLabel(u))}</option>`).join('')
      : '<option value="">— все участники уже имеют доступ —</option>';
    bodyEl.innerHTML = `<div class="crm-dialog">
      <p class="muted">Владелец карточки видит телефон всегда${client.owner_name ? ` (${escapeHtml(client.owner_name)})` : ''}. Ниже — участники с дополнительным доступом.</p>
      <div class="table-wrap"><table class="data data-table"><thead><tr><th>Участник</th><th>Источник</th><th>Срок</th><th>Выдан</th><th class="col-actions"></th></tr></thead><tbody>${rows}</tbody></table></div>
      ${expired.length ? `<div class="hint">Истекшие доступы (${expired.length}): ${escapeHtml(expired.map((g) => text(g.user_name)).join(', '))}. При необходимости выдайте доступ заново.</div>` : ''}
      <h4>Выдать доступ вручную</h4>
      <form class="crm-form grant-form">
        ${fieldWrap('Участник', `<select id="f-grant-user" name="user_id"${offered.length ? '' : ' disabled'}>${userOptions}</select>`)}
        ${fieldWrap('Срок доступа', '<select id="f-grant-ttl" name="ttl"><option value="24">24 часа</option><option value="168">7 дней</option><option value="720" selected>30 дней</option><option value="0">до отзыва</option></select>')}
        ${fieldWrap('Причина выдачи', '<textarea id="f-grant-reason" name="reason" rows="2" placeholder="например: согласование заказа по телефону"></textarea>', { required: true })}
        <p class="muted small">Минимум 10 символов. Причина попадает в журнал раскрытий контактов.</p>
        <div class="form-actions"><button type="submit" class="btn primary"${offered.length ? '' : ' disabled'}>Выдать доступ</button></div>
      </form>
    </div>`;
    const form = bodyEl.querySelector('.grant-form');
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const userId = Number(form.elements.user_id.value);
      if (!userId) return;
      const reason = form.elements.reason.value.trim();
      if ([...reason].length < 10) {
        showToast('Укажите причину выдачи: минимум 10 символов', 'error', 5000);
        form.elements.reason.focus();
        return;
      }
      try {
        await grantClientContact(client.id, userId, Number(form.elements.ttl.value), reason);
        showToast('Доступ выдан', 'success');
        await load();
        await redraw();
      } catch (err) {
        showError(err);
      }
    });
  };
  bodyEl.addEventListener('click', async (e) => {
    const btn = e.target.closest('button[data-act="revoke"]');
    const userId = Number(btn?.closest('tr')?.dataset.user);
    if (!btn || !Number.isFinite(userId)) return;
    btn.disabled = true;
    try {
      await revokeClientContact(client.id, userId);
      showToast('Доступ отозван', 'success');
      await load();
      await redraw();
    } catch (err) {
      showError(err);
      btn.disabled = false;
    }
  });
  load();
}
