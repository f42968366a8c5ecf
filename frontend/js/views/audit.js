// Browsing the audit log: filters, newest entries first, paging, and the
// field changes of one entry.
import { listAudit, listUsers } from '../api.js';
import { escapeHtml, errorText, formatDateTime, showError, openModal } from '../kit.js';


const PAGE_SIZE = 200;

const ENTITY_LABELS = [
  ['order', 'Заказ'], ['lead', 'Лид'], ['deal', 'Сделка'], ['client', 'Клиент'],
  ['company', 'Компания'], ['contact', 'Контакт'], ['product', 'Товар'], ['category', 'Категория'],
  ['warehouse', 'Склад'], ['shop', 'Точка'], ['user', 'Пользователь'],
  ['custom_field', 'Кастомное поле'], ['interaction', 'Активность'],
];
const ENTITY_MAP = new Map(ENTITY_LABELS);

const ACTIONS = [
  ['create', 'Создание', 'green'],
  ['update', 'Изменение', 'amber'],
  ['delete', 'Удаление', 'red'],
];
const ACTION_MAP = new Map(ACTIONS.map(([code, label, color]) => [code, { label, color }]));

const EMPTY_FILTER = { entity_type: '', action: '', user_id: '', date_from: '', date_to: '' };

// Kept at module level so leaving the view and coming back keeps the filters.
const filter = { ...EMPTY_FILTER };

const generations = new WeakMap();

const entityLabel = (type) => (type ? ENTITY_MAP.get(type) ?? type : '—');

function actionBadge(action) {
  const known = ACTION_MAP.get(action);
  return known
    ? `<span class="badge ${known.color}">${escapeHtml(known.label)}</span>`
    : `<span class="badge gray">${escapeHtml(action)}</span>`;
}

const orNull = (text) => (text === '' ? null : text);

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

function options(list, current, allLabel) {
  return [`<option value="">${escapeHtml(allLabel)}</option>`]
    .concat(list.map(([value, label]) =>
      `<option value="${escapeHtml(value)}"${String(value) === current ? ' selected' : ''}>${escapeHtml(label)}</option>`))
    .join('');
}

const filterField = (label, control) =>
  `<label class="audit-filter"><span class="audit-filter__label">${escapeHtml(label)}</span>${control}</label>`;

function entryRow(e) {
  let who = '—';
  if (e.username) who = escapeHtml(e.username);
  else if (e.user_id !== null && e.user_id !== undefined) who = `<span class="muted mono">#${escapeHtml(e.user_id)}</span>`;
  return `<tr data-id="${escapeHtml(e.id)}">
    <td class="nowrap">${escapeHtml(e.timestamp ? formatDateTime(e.timestamp) : '—')}</td>
    <td>${who}</td>
    <td>${actionBadge(e.action)}</td>
    <td>${escapeHtml(entityLabel(e.entity_type))}</td>
    <td class="mono">${escapeHtml(e.entity_id)}</td>
    <td class="muted mono">${escapeHtml(e.user_ip ?? '')}</td>
    <td class="row-actions"><button type="button" class="btn small" data-act="details">Детали</button></td>
  </tr>`;
}

export async function render(container) {
  const generation = (generations.get(container) ?? 0) + 1;
  generations.set(container, generation);
  const stale = () => generations.get(container) !== generation;

  container.innerHTML = '<div class="empty">Загрузка…</div>';

  let users = [];
  try {
    const reply = await listUsers();
    users = Array.isArray(reply) ? reply : [];
  } catch {
    users = [];
  }

  let first;
  try {
    first = await listAudit(requestFilter(0));
  } catch (err) {
    if (stale()) return;
    container.innerHTML = `<div class="empty">Ошибка загрузки: ${escapeHtml(errorText(err))}</div>`;
    return;
  }
  if (stale()) return;
  first = Array.isArray(first) ? first : [];

  const entries = new Map();
  let loaded = 0;
  let mayHaveMore = false;
  const take = (page) => {
    for (const e of page) entries.set(e.id, e);
    loaded += page.length;
    mayHaveMore = page.length === PAGE_SIZE;
  };
  take(first);

  const userSelect = users.length
    ? filterField('Пользователь', `<select name="user_id">${options(
      users.map((u) => [u.id, u.username || `#${u.id}`]), filter.user_id, 'Все пользователи')}</select>`)
    : '';
  container.innerHTML = `
    <div class="audit-view">
      <form class="audit-filters">
        ${filterField('Сущность', `<select name="entity_type">${options(ENTITY_LABELS, filter.entity_type, 'Все сущности')}</select>`)}
        ${filterField('Действие', `<select name="action">${options(ACTIONS, filter.action, 'Все действия')}</select>`)}
        ${userSelect}
        ${filterField('с', `<input type="date" name="date_from" value="${escapeHtml(filter.date_from)}" />`)}
        ${filterField('по', `<input type="date" name="date_to" value="${escapeHtml(filter.date_to)}" />`)}
        <div class="audit-filters__buttons">
          <button type="submit" class="btn primary">Применить</button>
          <button type="button" class="btn" data-act="reset">Сброс</button>
          <span class="muted audit-count"></span>
        </div>
      </form>
      <div class="audit-results"></div>
    </div>`;

  const form = container.querySelector('.audit-filters');
  const results = container.querySelector('.audit-results');
  const counter = container.querySelector('.audit-count');

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    for (const key of Object.keys(EMPTY_FILTER)) {
      filter[key] = form.elements.namedItem(key)?.value ?? '';
    }
    render(container);
  });
  form.querySelector('[data-act="reset"]').addEventListener('click', () => {
    Object.assign(filter, EMPTY_FILTER);
    render(container);
  });

  if (!entries.size) {
    results.innerHTML = '<div class="empty">Записей журнала по заданным условиям нет.</div>';
  } else {
    results.innerHTML = `
      <div class="admin-table-wrap">
        <table class="data data-table admin-table audit-table">
          <thead><tr><th>Дата</th><th>Пользователь</th><th>Действие</th><th>Сущность</th><th>Объект</th><th>IP</th><th></th></tr></thead>
          <tbody>${first.map(entryRow).join('')}</tbody>
        </table>
      </div>
      <div class="audit-paging"></div>`;
  }
  const body = results.querySelector('tbody');
  const paging = results.querySelector('.audit-paging');

  const updateFooter = () => {
    counter.textContent = `Показано: ${entries.size}`;
    if (!paging) return;
    if (mayHaveMore) paging.innerHTML = '<button type="button" class="btn" data-act="more">Показать ещё</button>';
    else paging.innerHTML = loaded > 0 ? '<span class="muted">Конец списка.</span>' : '';
  };
  updateFooter();

  paging?.addEventListener('click', async (e) => {
    const btn = e.target.closest('[data-act="more"]');
    if (!btn) return;
    btn.disabled = true;
    try {
      const page = await listAudit(requestFilter(loaded));
      const list = Array.isArray(page) ? page : [];
      take(list);
      body.insertAdjacentHTML('beforeend', list.map(entryRow).join(''));
    } catch (err) {
      showError(err);
    }
    updateFooter();
  });

  body?.addEventListener('click', (e) => {
    if (!e.target.closest('[data-act="details"]')) return;
    const entry = entries.get(Number(e.target.closest('tr').dataset.id));
    if (entry) openDetails(entry);
  });
}

const asText = (v) => {
  if (v === null || v === undefined) return '';
  return typeof v === 'string' ? v : JSON.stringify(v);
};

function openDetails(e) {
  const changes = e.changes;
  const isObject = changes !== null && typeof changes === 'object' && !Array.isArray(changes);
  const keys = isObject ? Object.keys(changes) : [];
  const head = [
    actionBadge(e.action),
    `<span><strong>${escapeHtml(entityLabel(e.entity_type))}</strong> № <span class="mono">${escapeHtml(e.entity_id)}</span></span>`,
    `<span class="muted">${escapeHtml(e.timestamp ? formatDateTime(e.timestamp) : '—')}</span>`,
    e.user_ip ? `<span class="muted mono">${escapeHtml(e.user_ip)}</span>` : '',
  ].join('');
  const table = keys.length
    ? `<table class="data data-table audit-changes">
        <thead><tr><th>Поле</th><th>Было</th><th>Стало</th></tr></thead>
        <tbody>${keys.map((k) => {
          const v = changes[k];
          const pair = v !== null && typeof v === 'object' && !Array.isArray(v) ? v : {};
          return `<tr><td class="mono">${escapeHtml(k)}</td><td>${escapeHtml(asText(pair.old))}</td><td>${escapeHtml(asText(pair.new))}</td></tr>`;
        }).join('')}</tbody>
      </table>`
    : '<div class="empty">В этой записи нет данных об изменениях.</div>';
  const raw = JSON.stringify(changes ?? {}, null, 2);
  openModal({
    title: `Изменение #${e.id}`,
    wide: true,
    body: `
      <div class="audit-detail-head">${head}</div>
      ${table}
      <details class="audit-raw">
        <summary>Необработанные данные (JSON)</summary>
        <pre class="mono">${escapeHtml(raw)}</pre>
      </details>`,
  });
}
