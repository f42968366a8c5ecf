// Private clients: the table with a local search and a trade-point filter, the
// client form with its duplicate-phone warning and attachments, deletion, CSV
// export, and the ways into contact requests and access for masked phones.
import {
  listShops, listClients, createClient, updateClient, deleteClient, exportCsv, openPath,
  listClientContactRequests, requestClientContact, decideClientContactRequest, cancelContactRequest,
  listClientContactGrants, grantClientContact, revokeClientContact, listUsers, logContactView,
} from '../api.js';
import {
  html, escapeHtml, errorText, isUnavailableError, showToast, showError, openModal, closeModal, confirmDialog,
  submitForm, fieldWrap, textField, textAreaField, selectField, formatDateTime, loadList, listView,
} from '../kit.js';
import { mountAttachmentsPanel } from '../attachments.js';
import { mountCustomFields } from './custom-fields-form.js';
import { navigate } from '../router.js';


const EMAIL_PLACEHOLDER = 'ivanova@example.ru';

const ruCompare = (a, b) => String(a ?? '').localeCompare(String(b ?? ''), 'ru');
const text = (v) => (v === undefined || v === null ? '' : String(v));
const digitsOf = (v) => text(v).replace(/[^0-9]/g, '');
const dash = html`<span class="muted">—</span>`;
const badge = (color, label, tip) => html`<span class="badge ${color}" title="${tip}">${label}</span>`;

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
  const shown = text(c.phone) || '—';
  if (c.phone_hidden === true) {
    const ask = html`<button type="button" class="btn small" data-act="request">Запросить контакт</button>`;
    let extra = ask;
    if (c.contact_request_status === 'pending') extra = badge('amber', 'запрос отправлен', 'Ждёт решения владельца карточки');
    else if (c.contact_request_status === 'rejected') extra = [badge('red', 'запрос отклонён', 'Владелец отклонил запрос'), ask];
    return html`<span class="phone-cell"><span class="muted">${shown}</span>${extra}</span>`;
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
      if (c.owner_name) extra = html`<span class="muted">· ${c.owner_name}</span>`;
  }
  return html`<span class="phone-cell"><span class="mono" dir="ltr">${shown}</span>${extra}</span>`;
}

const ROW_ACTIONS = [
  { act: 'edit', label: 'Изменить' },
  { act: 'delete', label: 'Удалить', tone: 'danger' },
];

export async function render(container, options = {}) {
  const opts = options ?? {};
  const data = await loadList(container, {
    columns: 7,
    errorTitle: 'Не удалось загрузить клиентов',
    errorHint: 'Проверьте соединение и попробуйте снова.',
    retry: () => render(container, opts),
    load: async () => {
      const [shops, clients] = await Promise.all([
        // Without the catalog there are no trade points to offer, which is not a failure.
        listShops().catch((err) => {
          if (isUnavailableError(err)) return [];
          throw err;
        }),
        listClients(null),
      ]);
      const incoming = await listClientContactRequests('incoming').catch(() => null);
      return { shops, clients, incoming };
    },
  });
  if (!data) return;

  const shops = (Array.isArray(data.shops) ? data.shops : []).slice().sort((a, b) => ruCompare(a.name, b.name));
  const clients = (Array.isArray(data.clients) ? data.clients : []).slice().sort((a, b) => ruCompare(a.full_name, b.full_name));
  const shopNames = new Map(shops.map((s) => [String(s.id), text(s.name)]));
  const requestCount = Array.isArray(data.incoming) ? data.incoming.length : 0;

  const redraw = () => render(container, list.state());
  const ctx = { shops, clients, redraw };
  const list = listView(container, {
    className: 'crm-view clients-view',
    actions: html`
      <button type="button" class="btn" data-act="export" title="Выгрузить клиентов (с учётом фильтра по точке) в CSV">Экспорт CSV</button>
      <button type="button" class="btn" data-act="requests" title="Запросы на доступ к контактам клиентов">Запросы на контакт${requestCount > 0 ? ` (${requestCount})` : ''}</button>
      <button type="button" class="btn primary" data-act="add">+ Клиент</button>`,
    search: { id: 'q', placeholder: 'Поиск по имени, телефону, email…', label: 'Поиск клиентов' },
    filters: [{
      key: 'shop', id: 'shopFilter', label: 'Торговая точка', all: 'Все точки',
      options: shops.map((s) => ({ value: s.id, label: s.name })),
      match: (c, shop) => String(c.shop_id) === shop,
    }],
    count: { id: 'count' },
    columns: [
      { title: 'ФИО', className: 'strong', cell: (c) => c.full_name },
      { title: 'Телефон', cell: phoneCell },
      { title: 'Email', className: 'break-any', cell: (c) => c.email || dash },
      { title: 'Точка', cell: (c) => shopNames.get(String(c.shop_id)) || dash },
      { title: 'Источник', cell: (c) => c.source || dash },
      { title: 'Обновлён', className: 'nowrap muted', cell: (c) => formatDateTime(c.updated_at) },
    ],
    rowActions: () => ROW_ACTIONS,
    rows: clients,
    text: (c) => [c.full_name, c.phone, c.email, c.source, c.delivery_address, c.note],
    empty: {
      none: {
        icon: 'users',
        tone: 'brand',
        title: 'Пока нет клиентов',
        description: 'Добавьте первого клиента, чтобы оформлять предзаказы и вести историю покупок.',
        primaryAction: { label: 'Добавить клиента', dataset: { act: 'add' } },
      },
      filtered: {
        icon: 'search',
        tone: 'neutral',
        title: 'Клиент не найден',
        description: 'По вашему запросу ничего нет. Измените строку поиска или сбросьте фильтр по точке.',
        primaryAction: { label: 'Сбросить поиск', dataset: { act: 'reset' } },
      },
    },
    state: opts,
    on: {
      export: () => exportClients(list.state().shop ?? ''),
      requests: () => openRequestsDialog(redraw),
      add: () => openClientForm(null, ctx),
      request: (client) => client && openRequestConfirm(client, redraw),
      edit: (client) => client && openClientForm(client, ctx),
      delete: (client) => client && confirmClientDelete(client, redraw),
    },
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

// The choice of trade point: the loaded ones, and an edited client's own one by its
// id when it is not among them (deleted, or not yet arrived from another device).
export function shopOptions(shops, client) {
  const options = shops.map((s) => ({ value: s.id, label: text(s.name) }));
  const has = (id) => options.some((o) => String(o.value) === String(id));
  if (client && client.shop_id !== null && client.shop_id !== undefined && !has(client.shop_id)) {
    options.push({ value: client.shop_id, label: `#${client.shop_id}` });
  }
  return options;
}

// A client belongs to a trade point, so with none to choose the form leads to creating one.
const NO_SHOPS_HINT = `<div class="hint warn" data-no-shops>Торговых точек пока нет, а клиент привязывается к точке.
  Сначала создайте торговую точку. <button type="button" class="btn small" data-act="create-shop">Создать торговую точку</button></div>`;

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
  const offered = shopOptions(shops, client);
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
    name: 'shop_id', label: 'Торговая точка', value: c.shop_id ?? '', options: offered,
    emptyLabel: '— выберите точку —', required: true,
  })}
    ${offered.length ? '' : NO_SHOPS_HINT}
    <div data-custom-fields hidden></div>
    <div class="form-actions">
      <button type="button" class="btn" data-close>Отмена</button>
      <button type="submit" class="btn primary"${offered.length ? '' : ' disabled'}>${isNew ? 'Создать' : 'Сохранить'}</button>
    </div>
  </form>${isNew ? '' : '<div id="client-attachments"></div>'}`;
  const dialog = openModal({ title: isNew ? 'Новый клиент' : `Клиент — ${text(c.full_name)}`, body: html });
  dialog.classList.add('client-modal');
  const form = dialog.querySelector('form');
  const phone = form.querySelector('[name="phone"]');
  const warning = form.querySelector('[data-dup]');
  const submit = form.querySelector('[type="submit"]');
  const extra = mountCustomFields(form.querySelector('[data-custom-fields]'), { entityType: 'client', entityId: isNew ? null : c.id });
  // Set once a new client is stored, so a retry after refused extra values updates it.
  let createdId = null;
  form.querySelector('[data-close]').addEventListener('click', () => closeModal());
  form.querySelector('[data-act="access"]')?.addEventListener('click', () => openAccessDialog(c, redraw));
  form.querySelector('[data-act="create-shop"]')?.addEventListener('click', () => {
    closeModal();
    navigate('shops').catch(showError);
  });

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
      if (!isNew || createdId !== null) {
        const id = createdId ?? c.id;
        await updateClient(id, input);
        await extra.save(id);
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
      createdId = (await createClient(input)).id;
      try {
        await extra.save(createdId);
      } catch (err) {
        redraw();
        throw err;
      }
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
          <td>${escapeHtml(g.user_name)}</td><td>${sourceLabel(g.source) ? escapeHtml(sourceLabel(g.source)) : dash}</td>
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
