// Browsing the audit log: filters, newest entries first, paging, and the
// field changes of one entry.
import { listAudit, listUsers } from '../api.js';
import {
  html, raw, mount, append, dateInputHtml, attrs, text, asList, orNull, formatDateTime, showError, openModal, loadList, listView,
  onAction,
} from '../kit.js';
import { t } from '../i18n.js';


const PAGE_SIZE = 200;

const ENTITY_LABELS = [
  ['order', () => t('view.audit.entity.order', 'Заказ')], ['lead', () => t('view.audit.entity.lead', 'Лид')],
  ['deal', () => t('view.audit.entity.deal', 'Сделка')], ['client', () => t('view.audit.entity.client', 'Клиент')],
  ['company', () => t('view.audit.entity.company', 'Компания')], ['contact', () => t('view.audit.entity.contact', 'Контакт')],
  ['product', () => t('view.audit.entity.product', 'Товар')], ['category', () => t('view.audit.entity.category', 'Категория')],
  ['warehouse', () => t('view.audit.entity.warehouse', 'Склад')], ['shop', () => t('view.audit.entity.shop', 'Точка')],
  ['user', () => t('view.audit.entity.user', 'Пользователь')],
  ['custom_field', () => t('view.audit.entity.customField', 'Кастомное поле')],
  ['interaction', () => t('view.audit.entity.interaction', 'Активность')],
  ['attachment', () => t('view.audit.entity.attachment', 'Вложение')],
  ['legal_consent', () => t('view.audit.entity.legalConsent', 'Согласие с лицензией')],
  ['contact_access', () => t('view.audit.entity.contactAccess', 'Доступ к контактам')],
  ['backup', () => t('view.audit.entity.backup', 'Резервная копия')],
];
const ENTITY_MAP = new Map(ENTITY_LABELS);

const ACTIONS = [
  ['create', () => t('view.audit.action.create', 'Создание'), 'green'],
  ['update', () => t('view.audit.action.update', 'Изменение'), 'amber'],
  ['delete', () => t('view.audit.action.delete', 'Удаление'), 'red'],
  ['restore', () => t('view.audit.action.restore', 'Восстановление'), 'amber'],
  ['accept', () => t('view.audit.action.accept', 'Принятие'), 'green'],
  ['custom_preorder', () => t('view.audit.action.custom_preorder', 'Позиции под заказ'), 'amber'],
  ['grant', () => t('view.audit.action.grant', 'Доступ выдан'), 'green'],
  ['revoke', () => t('view.audit.action.revoke', 'Доступ отозван'), 'red'],
  ['scope_grant', () => t('view.audit.action.scope_grant', 'Доступ группе выдан'), 'green'],
  ['scope_revoke', () => t('view.audit.action.scope_revoke', 'Доступ группы отозван'), 'red'],
  ['decide', () => t('view.audit.action.decide', 'Решение по заявке'), 'amber'],
  ['cancel', () => t('view.audit.action.cancel', 'Отмена заявки'), 'gray'],
  ['view_phone', () => t('view.audit.action.view_phone', 'Просмотр телефона'), 'blue'],
  ['collab_start', () => t('view.audit.action.collab_start', 'Начало соработы'), 'green'],
  ['collab_end', () => t('view.audit.action.collab_end', 'Конец соработы'), 'gray'],
];
const ACTION_MAP = new Map(ACTIONS.map(([code, label, color]) => [code, { label, color }]));

/** The action codes the log names in words; any other shows as its code. */
export const knownAuditActions = () => ACTIONS.map(([code]) => code);

const EMPTY_FILTER = { entity_type: '', action: '', user_id: '', date_from: '', date_to: '' };

// Kept at module level so leaving the view and coming back keeps the filters.
const filter = { ...EMPTY_FILTER };

const entityLabel = (type) => (type ? ENTITY_MAP.get(type)?.() ?? type : '—');

function actionBadge(action) {
  const known = ACTION_MAP.get(action);
  return known
    ? html`<span class="badge ${known.color}">${known.label()}</span>`
    : html`<span class="badge gray">${action}</span>`;
}

function requestFilter(offset) {
  return {
    entity_type: orNull(filter.entity_type),
    action: orNull(filter.action),
    user_id: filter.user_id === '' ? null : Number(filter.user_id),
    date_from: orNull(filter.date_from),
    date_to: orNull(filter.date_to),
    limit: PAGE_SIZE,
    offset,
  };
}

const options = (list, current, allLabel) => html`<option value="">${allLabel}</option>${list.map(([value, label]) =>
  html`<option value="${value}"${attrs({ selected: String(value) === current })}>${typeof label === 'function' ? label() : label}</option>`)}`;

const filterField = (label, control) =>
  html`<label class="audit-filter"><span class="audit-filter__label">${label}</span>${control}</label>`;

function who(e) {
  if (e.username) return e.username;
  if (e.user_id !== null && e.user_id !== undefined) return html`<span class="muted mono">#${e.user_id}</span>`;
  return '—';
}

const at = (e) => (e.timestamp ? formatDateTime(e.timestamp) : '—');

function filterForm(users) {
  const userSelect = users.length
    ? filterField(t('view.audit.user', 'Пользователь'), html`<select name="user_id">${options(
      users.map((u) => [u.id, u.username || `#${u.id}`]), filter.user_id, t('view.audit.allUsers', 'Все пользователи'))}</select>`)
    : '';
  return html`<form class="audit-filters">
    ${filterField(t('view.audit.entity', 'Сущность'), html`<select name="entity_type">${options(ENTITY_LABELS, filter.entity_type, t('view.audit.allEntities', 'Все сущности'))}</select>`)}
    ${filterField(t('view.audit.action', 'Действие'), html`<select name="action">${options(ACTIONS, filter.action, t('view.audit.allActions', 'Все действия'))}</select>`)}
    ${userSelect}
    ${filterField(t('view.audit.from', 'с'), raw(dateInputHtml({ name: 'date_from', value: filter.date_from, label: t('view.audit.from', 'с') })))}
    ${filterField(t('view.audit.to', 'по'), raw(dateInputHtml({ name: 'date_to', value: filter.date_to, label: t('view.audit.to', 'по') })))}
    <div class="audit-filters__buttons">
      <button type="submit" class="btn primary">${t('view.audit.apply', 'Применить')}</button>
      <button type="button" class="btn" data-act="reset">${t('view.audit.reset', 'Сброс')}</button>
      <span class="muted audit-count"></span>
    </div>
  </form>`;
}

export async function render(container) {
  const data = await loadList(container, {
    columns: 7,
    className: 'audit-view',
    retry: () => render(container),
    load: async () => {
      const [users, first] = await Promise.all([
        listUsers().catch(() => []),
        listAudit(requestFilter(0)),
      ]);
      return { users: asList(users), first: asList(first) };
    },
  });
  if (!data) return;
  const { users, first } = data;

  const entries = new Map();
  let loaded = 0;
  let mayHaveMore = false;
  const take = (page) => {
    for (const e of page) entries.set(e.id, e);
    loaded += page.length;
    mayHaveMore = page.length === PAGE_SIZE;
  };
  take(first);

  const root = mount(container, html`<div class="audit-view">${filterForm(users)}<div class="audit-results"></div></div>`).firstElementChild;
  const form = root.querySelector('.audit-filters');
  const results = root.querySelector('.audit-results');
  const counter = root.querySelector('.audit-count');

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    for (const key of Object.keys(EMPTY_FILTER)) {
      filter[key] = form.elements.namedItem(key)?.value ?? '';
    }
    render(container);
  });
  onAction(form, { reset: () => {
    Object.assign(filter, EMPTY_FILTER);
    render(container);
  } });

  // The log is filtered and paged by the back end, so the list shows what came without a
  // search box of its own.
  const paging = () => root.querySelector('.audit-paging');
  const draw = () => {
    listView(results, {
      className: 'admin-table-wrap',
      columns: [
        { title: t('view.audit.col.date', 'Дата'), className: 'nowrap', cell: at },
        { title: t('view.audit.user', 'Пользователь'), cell: who },
        { title: t('view.audit.action', 'Действие'), cell: (e) => actionBadge(e.action) },
        { title: t('view.audit.entity', 'Сущность'), cell: (e) => entityLabel(e.entity_type) },
        { title: t('view.audit.col.object', 'Объект'), className: 'mono', cell: (e) => e.entity_id },
        { title: 'IP', className: 'muted mono', cell: (e) => text(e.user_ip) },
      ],
      rowActions: () => [{ act: 'details', label: t('view.audit.details', 'Детали') }],
      rows: [...entries.values()],
      empty: { none: t('view.audit.none', 'Записей журнала по заданным условиям нет.') },
      on: { details: (entry) => entry && openDetails(entry) },
    });
    if (entries.size) append(results.firstElementChild, html`<div class="audit-paging"></div>`);
    results.querySelector('table')?.classList.add('admin-table', 'audit-table');
  };
  draw();

  const updateFooter = () => {
    counter.textContent = t('view.audit.shown', 'Показано: {n}', { n: entries.size });
    const box = paging();
    if (!box) return;
    if (mayHaveMore) mount(box, html`<button type="button" class="btn" data-act="more">${t('view.audit.more', 'Показать ещё')}</button>`);
    else mount(box, loaded > 0 ? html`<span class="muted">${t('view.audit.end', 'Конец списка.')}</span>` : html``);
  };
  updateFooter();

  onAction(results, { more: async (btn) => {
    btn.disabled = true;
    try {
      take(asList(await listAudit(requestFilter(loaded))));
      draw();
    } catch (err) {
      showError(err);
    }
    updateFooter();
  } });
}

const asText = (v) => {
  if (v === null || v === undefined) return '';
  return typeof v === 'string' ? v : JSON.stringify(v);
};

function openDetails(e) {
  const changes = e.changes;
  const isObject = changes !== null && typeof changes === 'object' && !Array.isArray(changes);
  const keys = isObject ? Object.keys(changes) : [];
  const head = html`${actionBadge(e.action)}
    <span><strong>${entityLabel(e.entity_type)}</strong> № <span class="mono">${e.entity_id}</span></span>
    <span class="muted">${at(e)}</span>
    ${e.user_ip ? html`<span class="muted mono">${e.user_ip}</span>` : ''}`;
  const table = keys.length
    ? html`<table class="data data-table audit-changes">
        <thead><tr><th>${t('view.audit.field', 'Поле')}</th><th>${t('view.audit.was', 'Было')}</th><th>${t('view.audit.became', 'Стало')}</th></tr></thead>
        <tbody>${keys.map((k) => {
          const v = changes[k];
          const pair = v !== null && typeof v === 'object' && !Array.isArray(v) ? v : {};
          return html`<tr><td class="mono">${k}</td><td>${asText(pair.old)}</td><td>${asText(pair.new)}</td></tr>`;
        })}</tbody>
      </table>`
    : html`<div class="empty">${t('view.audit.noChanges', 'В этой записи нет данных об изменениях.')}</div>`;
  openModal({
    title: t('view.audit.detailsTitle', 'Изменение #{id}', { id: e.id }),
    wide: true,
    body: html`
      <div class="audit-detail-head">${head}</div>
      ${table}
      <details class="audit-raw">
        <summary>${t('view.audit.raw', 'Необработанные данные (JSON)')}</summary>
        <pre class="mono">${JSON.stringify(changes ?? {}, null, 2)}</pre>
      </details>`,
  });
}
