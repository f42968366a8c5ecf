// Custom field definitions, one entity type at a time: the table with its search, the form
// that creates or changes a definition, and the removal. The texts are Russian in every
// interface language; only the navigation label is translated.
import { listCustomFields, createCustomField, updateCustomField, deleteCustomField } from '../api.js';
import {
  html, raw, attrs, mount, onAction, errorText, showToast, showError, openModal, closeModal, confirmDialog, submitForm,
  textField, selectField, checkboxField, textAreaField, numberField, startDrawing,
} from '../kit.js';
import { formButtons, wireForm } from './catalog-page.js';


export const ENTITY_TYPES = Object.freeze([
  { value: 'order', label: 'Заказы' },
  { value: 'lead', label: 'Лиды' },
  { value: 'client', label: 'Клиенты' },
  { value: 'warehouse', label: 'Склады' },
  { value: 'product', label: 'Товары' },
]);

export const FIELD_TYPES = Object.freeze([
  { value: 'string', label: 'Текст', color: 'gray' },
  { value: 'number', label: 'Число', color: 'blue' },
  { value: 'date', label: 'Дата', color: 'purple' },
  { value: 'boolean', label: 'Флаг (да/нет)', color: 'amber' },
  { value: 'select', label: 'Выбор из списка', color: 'green' },
  { value: 'multiselect', label: 'Множественный выбор', color: 'green' },
  { value: 'text', label: 'Многострочный текст', color: 'gray' },
  { value: 'phone', label: 'Телефон', color: 'blue' },
  { value: 'email', label: 'Email', color: 'blue' },
  { value: 'url', label: 'Ссылка', color: 'purple' },
]);

const LIST_TYPES = new Set(['select', 'multiselect']);
export const isListType = (type) => LIST_TYPES.has(type);

const COLUMNS = 7;
const text = (v) => (v === undefined || v === null ? '' : String(v));

// The entity type shown lasts as long as the page, across leaving the view and coming back.
let currentEntity = 'order';

/** The largest sort order plus one (a non-number counting as 0), or 0 with no definitions. */
export function nextSortOrder(fields) {
  const list = Array.isArray(fields) ? fields : [];
  if (!list.length) return 0;
  const orders = list.map((f) => (typeof f?.sort_order === 'number' && Number.isFinite(f.sort_order) ? f.sort_order : 0));
  return Math.max(...orders) + 1;
}

/** The definitions whose label and name, joined by a space, hold the trimmed search text in any case. */
export function filterFields(fields, query) {
  const list = Array.isArray(fields) ? fields : [];
  const needle = text(query).trim().toLowerCase();
  if (needle === '') return list.slice();
  return list.filter((f) => `${text(f.field_label)} ${text(f.field_name)}`.toLowerCase().includes(needle));
}

/** The lines of the options area, trimmed, the empty ones dropped. */
export function optionLines(value) {
  return text(value).split(/\r?\n/).map((line) => line.trim()).filter((line) => line !== '');
}

/**
 * The CustomFieldInput of the form's values (as formToObject reads them). An existing
 * definition keeps its own entity type and field type: the form never changes them.
 */
export function fieldInput(values, field = null) {
  const v = values ?? {};
  const fieldType = field ? text(field.field_type) : text(v.field_type) || 'string';
  const sortOrder = Number.parseInt(text(v.sort_order), 10);
  return {
    entity_type: field ? text(field.entity_type) : text(v.entity_type) || 'order',
    field_name: text(v.field_name).trim(),
    field_label: text(v.field_label).trim(),
    field_type: fieldType,
    is_required: Boolean(v.is_required),
    default_value: text(v.default_value),
    validation_regex: text(v.validation_regex),
    validation_error_message: text(v.validation_error_message),
    options: isListType(fieldType) ? optionLines(v.options) : [],
    placeholder: text(v.placeholder),
    sort_order: Number.isNaN(sortOrder) ? 0 : sortOrder,
    is_active: Boolean(v.is_active),
  };
}

export function typeBadge(type) {
  const known = FIELD_TYPES.find((t) => t.value === type);
  return known
    ? html`<span class="badge ${known.color}">${known.label}</span>`
    : html`<span class="badge gray">${text(type)}</span>`;
}

export function fieldRow(f) {
  return html`<tr data-id="${f.id}">
    <td class="strong">${f.field_label}</td>
    <td class="mono">${f.field_name}</td>
    <td>${typeBadge(f.field_type)}</td>
    <td>${f.is_required ? 'да' : '—'}</td>
    <td class="muted">${f.sort_order}</td>
    <td>${f.is_active
    ? html`<span class="badge green">активно</span>`
    : html`<span class="badge red">выключено</span>`}</td>
    <td class="col-actions"><div class="row-btns">
      <button type="button" class="btn small" data-act="edit">Изменить</button>
      <button type="button" class="btn small danger" data-act="delete">Удалить</button>
    </div></td>
  </tr>`;
}

export async function render(container) {
  const stale = startDrawing(container);
  mount(container, html`<div class="empty">Загрузка…</div>`);
  let fields;
  try {
    fields = await listCustomFields(currentEntity);
  } catch (err) {
    if (!stale()) mount(container, html`<div class="empty">Ошибка загрузки: ${errorText(err)}</div>`);
    return;
  }
  if (stale()) return;
  fields = Array.isArray(fields) ? fields : [];
  const byId = new Map(fields.map((f) => [String(f.id), f]));
  const sortOrder = nextSortOrder(fields);
  const redraw = () => render(container);

  const root = mount(container, html`<div class="list-view customfields-view">
    <div class="page-actions">
      <button type="button" class="btn primary" data-act="add">+ Поле</button>
    </div>
    <div class="toolbar list-toolbar">
      <label class="cf-entity">Сущность:
        <select data-ref="entity" aria-label="Сущность">${ENTITY_TYPES.map((e) => html`<option value="${e.value}"${attrs({ selected: e.value === currentEntity })}>${e.label}</option>`)}</select>
      </label>
      ${fields.length ? html`<input type="search" class="list-search" data-ref="search" placeholder="Поиск по названию, внутреннему имени…" aria-label="Поиск полей">` : ''}
      <span class="muted list-count" data-ref="count">0 из 0</span>
    </div>
    ${fields.length
    ? html`<div class="table-wrap list-table-wrap"><table class="data data-table list-table">
        <thead><tr><th>Название</th><th>Внутр. имя</th><th>Тип</th><th>Обязат.</th><th>Порядок</th><th>Активность</th><th class="col-actions"></th></tr></thead>
        <tbody></tbody>
      </table></div>`
    : html`<div class="empty">В этой сущности нет кастомных полей.<br>Нажмите «+ Поле», чтобы добавить первое.</div>`}
  </div>`).firstElementChild;

  const search = root.querySelector('[data-ref="search"]');
  const counter = root.querySelector('[data-ref="count"]');
  const body = root.querySelector('tbody');
  const refill = () => {
    const shown = filterFields(fields, search?.value);
    counter.textContent = `${shown.length} из ${fields.length}`;
    if (!body) return;
    mount(body, shown.length
      ? html`${shown.map(fieldRow)}`
      : html`<tr class="empty-row"><td class="empty" colspan="${COLUMNS}">Ничего не найдено</td></tr>`);
  };
  search?.addEventListener('input', refill);
  refill();

  root.querySelector('[data-ref="entity"]').addEventListener('change', (event) => {
    currentEntity = event.target.value;
    redraw();
  });
  const rowOf = (el) => byId.get(el.closest('tr[data-id]')?.dataset.id);
  onAction(root, {
    add: () => openFieldForm({ entityType: currentEntity, sortOrder, onSaved: redraw }),
    edit: (el) => {
      const field = rowOf(el);
      if (field) openFieldForm({ field, entityType: currentEntity, sortOrder, onSaved: redraw });
    },
    delete: (el) => {
      const field = rowOf(el);
      if (field) confirmFieldDelete(field, redraw);
    },
  });
}

export function openFieldForm({ field = null, entityType = currentEntity, sortOrder = 0, onSaved } = {}) {
  const f = field ?? {};
  const isNew = !field;
  const type = isNew ? 'string' : text(f.field_type);
  const options = Array.isArray(f.options) ? f.options.join('\n') : '';
  const body = html`<form class="crm-form cf-form">
    ${raw(textField({ name: 'field_label', label: 'Название поля', value: f.field_label, required: true, placeholder: 'Как поле видно в интерфейсе' }))}
    ${raw(textField({ name: 'field_name', label: 'Внутреннее имя (латиницей)', value: f.field_name, required: true, placeholder: 'напр. extra_phone,  [a-z][a-z0-9_]*' }))}
    ${raw(selectField({ name: 'entity_type', label: 'Сущность', value: isNew ? entityType : f.entity_type, options: ENTITY_TYPES, emptyLabel: '', required: true }))}
    ${raw(selectField({ name: 'field_type', label: 'Тип значения', value: type, options: FIELD_TYPES, emptyLabel: '', required: true }))}
    ${raw(checkboxField({ name: 'is_required', label: 'Обязательное поле', checked: f.is_required === true }))}
    <div data-ref="options"${attrs({ hidden: !isListType(type) })}>
      ${raw(textAreaField({ name: 'options', label: 'Варианты (по одному в строке)', value: options, rows: 4 }))}
    </div>
    ${raw(textField({ name: 'default_value', label: 'Значение по умолчанию', value: f.default_value, placeholder: 'Необязательно' }))}
    ${raw(textField({ name: 'placeholder', label: 'Подсказка в поле', value: f.placeholder, placeholder: 'Необязательно' }))}
    ${raw(textField({ name: 'validation_regex', label: 'Проверка (regex)', value: f.validation_regex, placeholder: 'напр. ^\\+?[0-9]{10,15}$' }))}
    ${raw(textField({ name: 'validation_error_message', label: 'Текст ошибки проверки', value: f.validation_error_message, placeholder: 'Необязательно' }))}
    ${raw(numberField({ name: 'sort_order', label: 'Порядок сортировки', value: isNew ? sortOrder : f.sort_order ?? 0 }))}
    ${raw(checkboxField({ name: 'is_active', label: 'Поле активно', checked: f.is_active !== false }))}
    ${formButtons(isNew ? 'Создать' : 'Сохранить', 'Отмена')}
  </form>`;
  const dialog = openModal({ title: isNew ? 'Новое поле' : `Поле — ${text(f.field_label)}`, body });
  const form = dialog.querySelector('form');
  const typeSelect = form.querySelector('[name="field_type"]');
  const optionsArea = form.querySelector('[data-ref="options"]');
  if (!isNew) {
    form.querySelector('[name="entity_type"]').disabled = true;
    typeSelect.disabled = true;
  }
  typeSelect.addEventListener('change', () => {
    optionsArea.hidden = !isListType(typeSelect.value);
  });
  form.querySelector('[name="field_label"]')?.focus();
  wireForm(form, {
    onCancel: () => closeModal(),
    onSubmit: () => submitForm(form, async (values) => {
      const input = fieldInput(values, field);
      if (isNew) await createCustomField(input);
      else await updateCustomField(field.id, input);
      showToast(isNew ? 'Поле создано' : 'Поле обновлено', 'success');
      closeModal();
      await onSaved?.();
    }),
  });
  return dialog;
}

export function confirmFieldDelete(field, onDeleted) {
  return confirmDialog({
    title: 'Удаление поля',
    text: `Удалить поле «${text(field.field_label)}» (${text(field.field_name)})? Сохранённые значения этого поля будут удалены у всех объектов сущности.`,
    confirmText: 'Удалить',
    onConfirm: async () => {
      // A refusal is told and the dialog closes all the same.
      try {
        await deleteCustomField(field.id);
      } catch (err) {
        showError(err);
        return;
      }
      showToast('Поле удалено', 'success');
      await onDeleted?.();
    },
  });
}
