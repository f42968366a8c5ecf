// Private clients: the table with a local search and a trade-point filter, the
// client form with its duplicate-phone warning and attachments, deletion, CSV
// export, and the ways into contact requests and access for masked phones.
import {
  listShops, listClients, listClientsFirst, createClient, updateClient, deleteClient, exportCsv,
  listClientContactRequests, requestClientContact, decideClientContactRequest, cancelContactRequest,
  listClientContactGrants, grantClientContact, revokeClientContact, listUsers, logContactView,
} from '../api.js';
import {
  html, raw, attrs, mount, text, asList, errorText, showToast, showError, openModal, closeModal,
  confirmDialog, submitForm, fieldWrap, textField, textAreaField, selectField, formatDateTime, loadList, listView, shownAccounts, joinedAccountName,
  ltr,
  ruCompare,
  onAction,
} from '../kit.js';
import { t } from '../i18n.js';
import { mountAttachmentsPanel } from '../attachments.js';
import { mountCustomFields } from './custom-fields-form.js';
import { navigate } from '../router.js';
import { requestState, sourceName } from './contact-words.js';
import { holdsEach } from '../rights.js';
import { openSavedFile } from '../open-file.js';


const EMAIL_PLACEHOLDER = 'ivanova@example.ru';

const byName = (a, b) => ruCompare(a.full_name, b.full_name);
const digitsOf = (v) => text(v).replace(/[^0-9]/g, '');
const dash = html`<span class="muted">—</span>`;
const badge = (color, label, tip) => html`<span class="badge ${color}" title="${tip}">${label}</span>`;

const sourceLabel = (s) => sourceName(s);
const term = (expires) => (expires
  ? t('view.clients.term.until', 'до {date}', { date: formatDateTime(expires) })
  : t('view.clients.term.revoked', 'до отзыва'));

function phoneCell(c) {
  const shown = text(c.phone) || '—';
  if (c.phone_hidden === true) {
    const ask = html`<button type="button" class="btn small" data-act="request">${t('view.clients.phone.ask', 'Запросить контакт')}</button>`;
    let extra = ask;
    if (c.contact_request_status === 'pending') {
      extra = badge('amber', t('view.clients.phone.pending', 'запрос отправлен'), t('view.clients.phone.pendingTip', 'Ждёт решения владельца карточки'));
    } else if (c.contact_request_status === 'rejected') {
      extra = [badge('red', t('view.clients.phone.rejected', 'запрос отклонён'), t('view.clients.phone.rejectedTip', 'Владелец отклонил запрос')), ask];
    }
    return html`<span class="phone-cell"><span class="muted">${shown}</span>${extra}</span>`;
  }
  let extra = '';
  switch (c.contact_access) {
    case 'owner':
      extra = badge('blue', t('view.clients.phone.owner', 'ваш клиент'), t('view.clients.phone.ownerTip', 'Карточку завели вы — контакт доступен'));
      break;
    case 'permission':
      extra = badge('purple', t('view.clients.phone.permission', 'по правам'), t('view.clients.phone.permissionTip', 'Контакты доступны по вашему праву'));
      break;
    case 'collaboration':
      extra = badge('purple', t('view.clients.phone.collab', 'соработа · {term}', { term: term(c.contact_expires_at) }),
        t('view.clients.phone.collabTip', 'Идёт сессия соработы — контакты видны её участникам'));
      break;
    case 'grant': {
      const label = sourceLabel(c.contact_source);
      extra = badge('green', t('view.clients.phone.grant', 'доступ · {source} · {term}', {
        source: label || t('view.clients.phone.granted', 'доступ выдан'), term: term(c.contact_expires_at),
      }), label
        ? t('view.clients.phone.grantTipSource', 'Доступ выдан владельцем карточки ({source})', { source: label })
        : t('view.clients.phone.grantTip', 'Доступ выдан владельцем карточки'));
      break;
    }
    default:
      if (c.owner_name) extra = html`<span class="muted">· ${joinedAccountName(c.owner_name)}</span>`;
  }
  return html`<span class="phone-cell"><span class="mono" dir="ltr">${shown}</span>${extra}</span>`;
}

export async function render(container, options = {}) {
  const opts = options ?? {};
  const data = await loadList(container, {
    columns: 7,
    errorTitle: t('view.clients.loadError', 'Не удалось загрузить клиентов'),
    errorHint: t('view.clients.loadErrorHint', 'Проверьте соединение и попробуйте снова.'),
    retry: () => render(container, opts),
    load: async () => {
      // The first rows asked first: the program answers the page's commands in the order they
      // come, and the whole list follows once the view has painted them.
      const [head, shops, incoming, may] = await Promise.all([
        listClientsFirst(null),
        listShops(),
        listClientContactRequests('incoming').catch(() => null),
        // Only what the user may do is offered.
        holdsEach(['client:create', 'client:edit', 'client:delete']),
      ]);
      return { shops, head, incoming, may };
    },
  });
  if (!data) return;

  const shops = asList(data.shops).slice().sort((a, b) => ruCompare(a.name, b.name));
  // The first rows by name, then every client: the list sorts them by name itself.
  const head = data.head ?? {};
  const first = asList(head.rows);
  const total = Number.isFinite(head.total) ? head.total : first.length;
  const all = first.length < total ? listClients(null).then(asList) : Promise.resolve(first);
  const shopNames = new Map(shops.map((s) => [String(s.id), text(s.name)]));
  const requestCount = Array.isArray(data.incoming) ? data.incoming.length : 0;
  const may = data.may ?? {};
  const rowActions = [
    may['client:edit'] && { act: 'edit', label: t('view.clients.act.edit', 'Изменить') },
    may['client:delete'] && { act: 'delete', label: t('view.clients.act.delete', 'Удалить'), tone: 'danger' },
  ].filter(Boolean);

  const redraw = () => render(container, list.state());
  // The duplicate-phone check looks at every client, waiting for them when they have not come.
  const ctx = { shops, clients: () => all.catch(() => first), redraw };
  const list = listView(container, {
    className: 'crm-view clients-view',
    actions: html`
      <button type="button" class="btn" data-act="export" title="${t('view.clients.exportTitle', 'Выгрузить клиентов (с учётом фильтра по точке) в CSV')}">${t('view.clients.export', 'Экспорт CSV')}</button>
      <button type="button" class="btn" data-act="requests" title="${t('view.clients.requestsTitle', 'Запросы на доступ к контактам клиентов')}">${requestCount > 0
        ? t('view.clients.requestsCount', 'Запросы на контакт ({n})', { n: requestCount })
        : t('view.clients.requests', 'Запросы на контакт')}</button>
      ${may['client:create'] ? html`<button type="button" class="btn primary" data-act="add">${t('view.clients.add', '+ Клиент')}</button>` : ''}`,
    search: {
      id: 'q',
      placeholder: t('view.clients.searchPlaceholder', 'Поиск по имени, телефону, email…'),
      label: t('view.clients.searchLabel', 'Поиск клиентов'),
    },
    filters: [{
      key: 'shop', id: 'shopFilter', label: t('view.clients.field.shop', 'Торговая точка'), all: t('view.clients.allShops', 'Все точки'),
      options: shops.map((s) => ({ value: s.id, label: s.name })),
      match: (c, shop) => String(c.shop_id) === shop,
    }],
    count: { id: 'count' },
    columns: [
      { title: t('view.clients.col.name', 'ФИО'), className: 'strong', cell: (c) => c.full_name },
      { title: t('view.clients.col.phone', 'Телефон'), cell: phoneCell },
      { title: t('view.clients.col.email', 'Email'), className: 'break-any', cell: (c) => c.email || dash },
      { title: t('view.clients.col.shop', 'Точка'), cell: (c) => shopNames.get(String(c.shop_id)) || dash },
      { title: t('view.clients.col.source', 'Источник'), cell: (c) => c.source || dash },
      { title: t('view.clients.col.updated', 'Обновлён'), className: 'nowrap muted', cell: (c) => formatDateTime(c.updated_at) },
    ],
    rowActions: rowActions.length ? () => rowActions : null,
    rows: first,
    total,
    rest: first.length < total ? all : null,
    retry: redraw,
    order: byName,
    text: (c) => [c.full_name, c.phone, c.email, c.source, c.delivery_address, c.note],
    empty: {
      none: {
        icon: 'users',
        tone: 'brand',
        title: t('view.clients.empty.title', 'Пока нет клиентов'),
        description: t('view.clients.empty.text', 'Добавьте первого клиента, чтобы оформлять предзаказы и вести историю покупок.'),
        primaryAction: may['client:create'] ? { label: t('view.clients.empty.add', 'Добавить клиента'), dataset: { act: 'add' } } : undefined,
      },
      filtered: {
        icon: 'search',
        tone: 'neutral',
        title: t('view.clients.notFound.title', 'Клиент не найден'),
        description: t('view.clients.notFound.text', 'По вашему запросу ничего нет. Измените строку поиска или сбросьте фильтр по точке.'),
        primaryAction: { label: t('view.clients.notFound.reset', 'Сбросить поиск'), dataset: { act: 'reset' } },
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
    showError(err);
    return;
  }
  showToast(t('view.clients.exported', 'CSV сохранён: {path}', { path: text(path) }), 'success');
  openSavedFile(path);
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
const noShopsHint = () => html`<div class="hint warn" data-no-shops>${t('view.clients.noShops', 'Торговых точек пока нет, а клиент привязывается к точке. Сначала создайте торговую точку.')}
  <button type="button" class="btn small" data-act="create-shop">${t('view.clients.createShop', 'Создать торговую точку')}</button></div>`;

function phoneField(c, hidden) {
  const control = html`<input type="tel" id="f-phone" name="phone" value="${text(c.phone)}" placeholder="+7 …" required ${attrs({
    readonly: hidden, title: hidden ? t('view.clients.phoneHiddenTitle', 'Номер скрыт: доступ к контакту не выдан или не одобрен') : null,
  })} />`;
  return raw(fieldWrap(t('view.clients.field.phone', 'Телефон'), control, { required: true }));
}

function hiddenPhoneHint(c) {
  const access = c.can_decide_contact === true
    ? html` <button type="button" class="btn small" data-act="access">${t('view.clients.access', 'Доступ к контактам')}</button>`
    : '';
  const ask = c.owner_name
    ? t('view.clients.hiddenHintOwner', 'Контакты этого клиента вам недоступны — показана маска. Запросите контакт у владельца карточки ({owner}) или администратора.', { owner: joinedAccountName(c.owner_name) })
    : t('view.clients.hiddenHint', 'Контакты этого клиента вам недоступны — показана маска. Запросите контакт у владельца карточки или администратора.');
  return html`<div class="hint">${ask}${access}</div>`;
}

function openClientForm(client, { shops, clients, redraw }) {
  const isNew = !client;
  const c = client ?? {};
  const hidden = !isNew && c.phone_hidden === true;
  const offered = shopOptions(shops, client);
  const saveText = isNew ? t('view.clients.act.create', 'Создать') : t('view.clients.act.save', 'Сохранить');
  const body = html`<form class="crm-form">
    ${raw(textField({ name: 'full_name', label: t('view.clients.field.name', 'ФИО'), value: c.full_name, placeholder: t('view.clients.field.namePlaceholder', 'Фамилия Имя Отчество'), required: true }))}
    ${phoneField(c, hidden)}
    ${hidden ? hiddenPhoneHint(c) : ''}
    <div class="hint warn" data-dup hidden></div>
    ${raw(textField({ name: 'email', label: t('view.clients.field.email', 'Email'), value: c.email, placeholder: EMAIL_PLACEHOLDER }))}
    ${raw(textField({ name: 'delivery_address', label: t('view.clients.field.address', 'Адрес доставки'), value: c.delivery_address, placeholder: t('view.clients.field.addressPlaceholder', 'Город, улица, дом') }))}
    ${raw(textField({ name: 'source', label: t('view.clients.field.source', 'Источник'), value: c.source, placeholder: t('view.clients.field.sourcePlaceholder', 'direct, сайт, звонок…') }))}
    ${raw(textAreaField({ name: 'note', label: t('view.clients.field.note', 'Примечание'), value: c.note, rows: 3 }))}
    ${raw(selectField({
    name: 'shop_id', label: t('view.clients.field.shop', 'Торговая точка'), value: c.shop_id ?? '', options: offered,
    emptyLabel: t('view.clients.field.shopEmpty', '— выберите точку —'), required: true,
  }))}
    ${offered.length ? '' : noShopsHint()}
    <div data-custom-fields hidden></div>
    <div class="form-actions">
      <button type="button" class="btn" data-act="close">${t('view.clients.act.cancel', 'Отмена')}</button>
      <button type="submit" class="btn primary"${attrs({ disabled: !offered.length })}>${saveText}</button>
    </div>
  </form>${isNew ? '' : html`<div id="client-attachments"></div>`}`;
  const dialog = openModal({
    title: isNew ? t('view.clients.newTitle', 'Новый клиент') : t('view.clients.editTitle', 'Клиент — {name}', { name: text(c.full_name) }),
    body,
  });
  dialog.classList.add('client-modal');
  const form = dialog.querySelector('form');
  const phone = form.querySelector('[name="phone"]');
  const warning = form.querySelector('[data-dup]');
  const submit = form.querySelector('[type="submit"]');
  const extra = mountCustomFields(form.querySelector('[data-custom-fields]'), { entityType: 'client', entityId: isNew ? null : c.id });
  // Set once a new client is stored, so a retry after refused extra values updates it.
  let createdId = null;
  onAction(form, {
    close: () => closeModal(),
    access: () => openAccessDialog(c, redraw),
    'create-shop': () => {
      closeModal();
      navigate('shops').catch(showError);
    },
  });

  let confirmed = false;
  const withdraw = () => {
    confirmed = false;
    warning.hidden = true;
    warning.textContent = '';
    submit.textContent = saveText;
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
        showToast(t('view.clients.updated', 'Клиент обновлён'), 'success');
        closeModal();
        await redraw();
        return;
      }
      if (!confirmed) {
        const digits = digitsOf(input.phone);
        const twin = digits.length >= 6
          ? (await clients()).find((other) => {
            const d = digitsOf(other.phone);
            return d.length >= 6 && d === digits;
          })
          : undefined;
        if (twin) {
          confirmed = true;
          warning.textContent = t('view.clients.duplicate', 'Этот телефон уже указан у клиента «{name}». Нажмите «Создать всё равно», чтобы добавить дубликат.', { name: text(twin.full_name) });
          warning.hidden = false;
          // submitForm enables the button again once this handler returns.
          submit.textContent = t('view.clients.act.createAnyway', 'Создать всё равно');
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
      showToast(t('view.clients.created', 'Клиент создан'), 'success');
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
    title: t('view.clients.deleteTitle', 'Удаление клиента'),
    text: t('view.clients.deleteText', 'Удалить клиента «{name}»? История заказов сохранится, но клиент исчезнет из списка.', { name: text(client.full_name) }),
    confirmText: t('view.clients.act.delete', 'Удалить'),
    cancelText: t('view.clients.act.cancel', 'Отмена'),
    onConfirm: async () => {
      await deleteClient(client.id);
      showToast(t('view.clients.deleted', 'Клиент удалён'), 'success');
      await redraw();
    },
  });
}

// ---------- Contact requests and access ----------

function openRequestConfirm(client, redraw) {
  confirmDialog({
    title: t('view.clients.request.title', 'Запрос контакта'),
    text: t('view.clients.request.text', 'Отправить запрос на номер телефона клиента «{name}»? Решение принимает владелец карточки ({owner}) или администратор.', {
      name: text(client.full_name), owner: joinedAccountName(text(client.owner_name)) || t('view.clients.request.creator', 'создатель карточки'),
    }),
    confirmText: t('view.clients.request.confirm', 'Запросить'),
    cancelText: t('view.clients.act.cancel', 'Отмена'),
    danger: false,
    onConfirm: async () => {
      await requestClientContact(client.id, null);
      showToast(t('view.clients.request.sent', 'Запрос отправлен'), 'success');
      await redraw();
    },
  });
}

const warnHint = (message) => html`<div class="hint warn">${message}</div>`;
const loading = () => html`<div class="empty">${t('view.clients.loading', 'Загрузка…')}</div>`;

// The tip of each state, beside the shared words of the state itself.
const REQUEST_TIPS = {
  pending: () => t('view.clients.phone.pendingTip', 'Ждёт решения владельца карточки'),
  approved: () => t('view.clients.status.approvedTip', 'Владелец одобрил доступ'),
  rejected: () => t('view.clients.phone.rejectedTip', 'Владелец отклонил запрос'),
};

function requestStatusBadge(r) {
  const { tone, label } = requestState(r.status);
  if (r.status === 'cancelled') {
    return badge(tone, label, text(r.cancel_reason) || t('view.clients.status.cancelledTip', 'Заявка отменена автором'));
  }
  const tip = Object.prototype.hasOwnProperty.call(REQUEST_TIPS, r.status) ? REQUEST_TIPS[r.status]() : label;
  return badge(tone, label, tip);
}

const clientCell = (r) => html`${r.client_name}${r.note ? html`<div class="muted small">${r.note}</div>` : ''}`;
const disabledUnless = (allowed) => attrs({ disabled: !allowed });

function requestTables(incoming, outgoing) {
  const inRows = incoming.map((r) => html`<tr data-id="${r.id}">
    <td>${clientCell(r)}</td><td class="muted">${ltr(r.client_phone_masked)}</td>
    <td>${joinedAccountName(r.requester_name)}</td><td class="muted nowrap">${formatDateTime(r.created_at)}</td>
    <td class="col-actions"><div class="row-btns">
      <button type="button" class="btn small primary" data-act="approve"${disabledUnless(r.can_decide)}>${t('view.clients.request.approve', 'Одобрить')}</button>
      <button type="button" class="btn small danger" data-act="reject"${disabledUnless(r.can_decide)}>${t('view.clients.request.reject', 'Отклонить')}</button>
    </div></td></tr>`);
  const outRows = outgoing.map((r) => {
    const decision = r.decided_at
      ? html`${formatDateTime(r.decided_at)}${r.decided_by_name ? html` · ${r.decided_by_name}` : ''}`
      : '—';
    return html`<tr data-id="${r.id}">
      <td>${clientCell(r)}</td><td>${requestStatusBadge(r)}</td>
      <td class="muted nowrap">${formatDateTime(r.created_at)}</td>
      <td>${decision}${r.cancel_reason ? html`<div class="muted small">${r.cancel_reason}</div>` : ''}</td>
      <td class="col-actions">${r.can_cancel ? html`<button type="button" class="btn small danger" data-act="cancel">${t('view.clients.request.cancel', 'Отменить')}</button>` : ''}</td></tr>`;
  });
  return html`<div class="crm-dialog">
    <h4>${t('view.clients.requests.incoming', 'Входящие заявки')}</h4>
    <p class="muted">${t('view.clients.requests.incomingHint', 'Телефон клиента остаётся замаскированным до одобрения.')}</p>
    ${incoming.length ? html`<div class="table-wrap"><table class="data data-table"><thead><tr>
      <th>${t('view.clients.requests.client', 'Клиент')}</th><th>${t('view.clients.col.phone', 'Телефон')}</th>
      <th>${t('view.clients.requests.requester', 'Кто просит')}</th><th>${t('view.clients.requests.when', 'Когда')}</th><th class="col-actions"></th>
    </tr></thead><tbody data-list="in">${inRows}</tbody></table></div>` : html`<p class="muted">${t('view.clients.requests.noIncoming', 'Новых запросов нет.')}</p>`}
    <h4>${t('view.clients.requests.outgoing', 'Мои заявки')}</h4>
    <p class="muted">${t('view.clients.requests.outgoingHint', 'Отменить можно только заявку, которую ещё не обработали.')}</p>
    ${outgoing.length ? html`<div class="table-wrap"><table class="data data-table"><thead><tr>
      <th>${t('view.clients.requests.client', 'Клиент')}</th><th>${t('view.clients.requests.status', 'Статус')}</th>
      <th>${t('view.clients.requests.sentAt', 'Отправлена')}</th><th>${t('view.clients.requests.decision', 'Решение')}</th><th class="col-actions"></th>
    </tr></thead><tbody data-list="out">${outRows}</tbody></table></div>` : html`<p class="muted">${t('view.clients.requests.noOutgoing', 'Вы ещё не отправляли заявок.')}</p>`}
  </div>`;
}

function openRequestsDialog(redraw) {
  const dialog = openModal({ title: t('view.clients.requests', 'Запросы на контакт'), body: loading(), wide: true });
  const bodyEl = dialog.querySelector('.modal-body');
  const load = async () => {
    let incoming;
    let outgoing;
    try {
      [incoming, outgoing] = await Promise.all([
        listClientContactRequests('incoming'), listClientContactRequests('outgoing'),
      ]);
    } catch (err) {
      if (dialog.isConnected) mount(bodyEl, warnHint(errorText(err)));
      return;
    }
    if (!dialog.isConnected) return;
    mount(bodyEl, requestTables(asList(incoming), asList(outgoing)));
  };
  // Each button acts on the request of its row.
  const onRow = (fn) => (btn) => {
    const id = Number(btn.closest('tr')?.dataset.id);
    if (Number.isFinite(id)) fn(id, btn);
  };
  const decide = (approve) => onRow(async (id, btn) => {
    btn.disabled = true;
    try {
      await decideClientContactRequest(id, approve, null);
      showToast(approve ? t('view.clients.granted', 'Доступ выдан') : t('view.clients.request.rejected', 'Запрос отклонён'), 'success');
      await load();
      await redraw();
    } catch (err) {
      showError(err);
      btn.disabled = false;
    }
  });
  onAction(bodyEl, {
    approve: decide(true),
    reject: decide(false),
    cancel: onRow((id) => confirmDialog({
      title: t('view.clients.request.cancelTitle', 'Отмена заявки'),
      text: t('view.clients.request.cancelText', 'Отозвать заявку на контакт? Владелец карточки больше не увидит её в списке.'),
      confirmText: t('view.clients.request.cancelConfirm', 'Отменить заявку'),
      cancelText: t('view.clients.act.cancel', 'Отмена'),
      onConfirm: async () => {
        await cancelContactRequest(id, 'отменена автором');
        showToast(t('view.clients.request.cancelled', 'Заявка отменена'), 'success');
        // The confirmation took this dialog's place; bring it back with the new state.
        openRequestsDialog(redraw);
        await redraw();
      },
    })),
  });
  load();
}

const userLabel = (u) => text(u.full_name) || text(u.username) || text(u.email) || `#${u.id}`;

const TTL_CHOICES = [
  ['24', () => t('view.clients.ttl.day', '24 часа')],
  ['168', () => t('view.clients.ttl.week', '7 дней')],
  ['720', () => t('view.clients.ttl.month', '30 дней')],
  ['0', () => t('view.clients.term.revoked', 'до отзыва')],
];

function accessContent(client, active, expired, offered) {
  const rows = active.length
    ? active.map((g) => html`<tr data-user="${g.user_id}">
        <td>${joinedAccountName(g.user_name)}</td><td>${sourceLabel(g.source) || dash}</td>
        <td class="muted">${term(g.expires_at)}</td>
        <td>${formatDateTime(g.granted_at)}${g.granted_by_name ? html` · ${g.granted_by_name}` : ''}</td>
        <td class="col-actions"><button type="button" class="btn small danger" data-act="revoke">${t('view.clients.grant.revoke', 'Отозвать')}</button></td></tr>`)
    : html`<tr><td colspan="5" class="muted">${t('view.clients.grant.none', 'Дополнительный доступ никому не выдан')}</td></tr>`;
  const userOptions = offered.length
    ? offered.map((u) => html`<option value="${u.id}">${userLabel(u)}</option>`)
    : html`<option value="">${t('view.clients.grant.everyone', '— все участники уже имеют доступ —')}</option>`;
  const ttlOptions = TTL_CHOICES.map(([value, label]) => html`<option value="${value}"${attrs({ selected: value === '720' })}>${label()}</option>`);
  const owner = client.owner_name
    ? t('view.clients.grant.ownerNamed', 'Владелец карточки видит телефон всегда ({owner}). Ниже — участники с дополнительным доступом.', { owner: joinedAccountName(client.owner_name) })
    : t('view.clients.grant.owner', 'Владелец карточки видит телефон всегда. Ниже — участники с дополнительным доступом.');
  const expiredHint = expired.length
    ? html`<div class="hint">${t('view.clients.grant.expired', 'Истекшие доступы ({n}): {names}. При необходимости выдайте доступ заново.', {
      n: expired.length, names: expired.map((g) => joinedAccountName(g.user_name)).join(', '),
    })}</div>`
    : '';
  return html`<div class="crm-dialog">
    <p class="muted">${owner}</p>
    <div class="table-wrap"><table class="data data-table"><thead><tr>
      <th>${t('view.clients.grant.user', 'Участник')}</th><th>${t('view.clients.col.source', 'Источник')}</th>
      <th>${t('view.clients.grant.term', 'Срок')}</th><th>${t('view.clients.grant.given', 'Выдан')}</th><th class="col-actions"></th>
    </tr></thead><tbody>${rows}</tbody></table></div>
    ${expiredHint}
    <h4>${t('view.clients.grant.manual', 'Выдать доступ вручную')}</h4>
    <form class="crm-form grant-form">
      ${raw(fieldWrap(t('view.clients.grant.user', 'Участник'), html`<select id="f-grant-user" name="user_id"${attrs({ disabled: !offered.length })}>${userOptions}</select>`))}
      ${raw(fieldWrap(t('view.clients.grant.ttl', 'Срок доступа'), html`<select id="f-grant-ttl" name="ttl">${ttlOptions}</select>`))}
      ${raw(fieldWrap(t('view.clients.grant.reason', 'Причина выдачи'), html`<textarea id="f-grant-reason" name="reason" rows="2" placeholder="${t('view.clients.grant.reasonPlaceholder', 'например: согласование заказа по телефону')}"></textarea>`, { required: true }))}
      <p class="muted small">${t('view.clients.grant.reasonHint', 'Минимум 10 символов. Причина попадает в журнал раскрытий контактов.')}</p>
      <div class="form-actions"><button type="submit" class="btn primary"${attrs({ disabled: !offered.length })}>${t('view.clients.grant.submit', 'Выдать доступ')}</button></div>
    </form>
  </div>`;
}

function openAccessDialog(client, redraw) {
  const dialog = openModal({
    title: t('view.clients.grant.title', 'Доступ к контактам — {name}', { name: text(client.full_name) }), body: loading(), wide: true,
  });
  const bodyEl = dialog.querySelector('.modal-body');
  const load = async () => {
    let grants;
    let users;
    try {
      [grants, users] = await Promise.all([listClientContactGrants(client.id, false), listUsers().then(shownAccounts)]);
    } catch (err) {
      if (dialog.isConnected) mount(bodyEl, warnHint(errorText(err)));
      return;
    }
    if (!dialog.isConnected) return;
    grants = asList(grants);
    users = asList(users);
    const active = grants.filter((g) => g.active === true);
    const expired = grants.filter((g) => g.active !== true && g.expired === true);
    const holders = new Set(active.map((g) => g.user_id));
    const offered = users.filter((u) => u.id !== client.created_by_id && !holders.has(u.id));
    mount(bodyEl, accessContent(client, active, expired, offered));
    const form = bodyEl.querySelector('.grant-form');
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const userId = Number(form.elements.user_id.value);
      if (!userId) return;
      const reason = form.elements.reason.value.trim();
      if ([...reason].length < 10) {
        showToast(t('view.clients.grant.reasonShort', 'Укажите причину выдачи: минимум 10 символов'), 'error', 5000);
        form.elements.reason.focus();
        return;
      }
      try {
        await grantClientContact(client.id, userId, Number(form.elements.ttl.value), reason);
        showToast(t('view.clients.granted', 'Доступ выдан'), 'success');
        await load();
        await redraw();
      } catch (err) {
        showError(err);
      }
    });
  };
  onAction(bodyEl, { revoke: async (btn) => {
    const userId = Number(btn.closest('tr')?.dataset.user);
    if (!Number.isFinite(userId)) return;
    btn.disabled = true;
    try {
      await revokeClientContact(client.id, userId);
      showToast(t('view.clients.grant.revoked', 'Доступ отозван'), 'success');
      await load();
      await redraw();
    } catch (err) {
      showError(err);
      btn.disabled = false;
    }
  } });
  load();
}
