// Custom field definitions, one entity type at a time: the table with its search, the form
// that creates or changes a definition, and the removal.
import { listCustomFields, createCustomField, updateCustomField, deleteCustomField } from '../api.js';
import { t } from '../i18n.js';
import {
  html, raw, attrs, text, asList, showToast, showError, openModal, closeModal, confirmDialog, submitForm,
  textField, selectField, checkboxField, textAreaField, numberField, loadList, listView, fieldLabel, keptName,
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

const fieldTypeLabel = (ft) => t(`view.customfields.type.${ft.value}`, ft.label);
const entityOptions = () => ENTITY_TYPES.map((e) => ({ value: e.value, label: t(`view.customfields.entity.${e.value}`, e.label) }));
const typeOptions = () => FIELD_TYPES.map((ft) => ({ value: ft.value, label: fieldTypeLabel(ft) }));

const LIST_TYPES = new Set(['select', 'multiselect']);
export const isListType = (type) => LIST_TYPES.has(type);

const COLUMNS = 7;

// The entity type shown lasts as long as the page, across leaving the view and coming back.
let currentEntity = 'order';

/** The largest sort order plus one (a non-number counting as 0), or 0 with no definitions. */
export function nextSortOrder(fields) {
  const list = asList(fields);
  if (!list.length) return 0;
  const orders = list.map((f) => (typeof f?.sort_order === 'number' && Number.isFinite(f.sort_order) ? f.sort_order : 0));
  return Math.max(...orders) + 1;
}

/** The definitions whose label and name, joined by a space, hold the trimmed search text in any case. */
export function filterFields(fields, query) {
  const list = asList(fields);
  const needle = text(query).trim().toLowerCase();
  if (needle === '') return list.slice();
  return list.filter((f) => `${fieldLabel(f)} ${text(f.field_label)} ${text(f.field_name)}`.toLowerCase().includes(needle));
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
  const known = FIELD_TYPES.find((ft) => ft.value === type);
  return known
    ? html`<span class="badge ${known.color}">${fieldTypeLabel(known)}</span>`
    : html`<span class="badge gray">${text(type)}</span>`;
}

/** The table's columns, the buttons of each row following them. */
export const fieldColumns = () => [
  { title: t('view.customfields.col.label', 'Название'), className: 'strong', cell: (f) => fieldLabel(f) },
  { title: t('view.customfields.col.name', 'Внутр. имя'), className: 'mono', cell: (f) => f.field_name },
  { title: t('view.customfields.col.type', 'Тип'), cell: (f) => typeBadge(f.field_type) },
  { title: t('view.customfields.col.required', 'Обязат.'), cell: (f) => (f.is_required ? t('view.customfields.yes', 'да') : '—') },
  { title: t('view.customfields.col.order', 'Порядок'), className: 'muted', cell: (f) => f.sort_order },
  {
    title: t('view.customfields.col.active', 'Активность'),
    cell: (f) => (f.is_active
      ? html`<span class="badge green">${t('view.customfields.active', 'активно')}</span>`
      : html`<span class="badge red">${t('view.customfields.inactive', 'выключено')}</span>`),
  },
];

export async function render(container) {
  const redraw = () => render(container);
  const fields = await loadList(container, {
    load: () => listCustomFields(currentEntity),
    columns: COLUMNS,
    className: 'customfields-view',
    errorTitle: t('view.customfields.loadError', 'Не удалось загрузить кастомные поля'),
    retry: redraw,
  });
  if (!fields) return;
  const list = asList(fields);
  const sortOrder = nextSortOrder(list);
  const entityLabel = t('view.customfields.entity', 'Сущность');

  const { root } = listView(container, {
    className: 'customfields-view',
    actions: html`<label class="cf-entity">${entityLabel}:
        <select data-ref="entity" aria-label="${entityLabel}">${entityOptions().map((e) => html`<option value="${e.value}"${attrs({ selected: e.value === currentEntity })}>${e.label}</option>`)}</select>
      </label>
      <button type="button" class="btn primary" data-act="add">${t('view.customfields.add', '+ Поле')}</button>`,
    search: {
      placeholder: t('view.customfields.search', 'Поиск по названию, внутреннему имени…'),
      label: t('view.customfields.searchLabel', 'Поиск полей'),
    },
    columns: fieldColumns(),
    rowActions: () => [
      { act: 'edit', label: t('view.customfields.edit', 'Изменить') },
      { act: 'delete', label: t('view.customfields.delete', 'Удалить'), tone: 'danger' },
    ],
    rows: list,
    text: (f) => [fieldLabel(f), f.field_label, f.field_name],
    empty: {
      none: html`${t('view.customfields.empty', 'В этой сущности нет кастомных полей.')}<br>${t('view.customfields.emptyHint', 'Нажмите «+ Поле», чтобы добавить первое.')}`,
      filtered: t('view.customfields.nothingFound', 'Ничего не найдено'),
    },
    on: {
      add: () => openFieldForm({ entityType: currentEntity, sortOrder, onSaved: redraw }),
      edit: (field) => {
        if (field) openFieldForm({ field, entityType: currentEntity, sortOrder, onSaved: redraw });
      },
      delete: (field) => {
        if (field) confirmFieldDelete(field, redraw);
      },
    },
  });

  root.querySelector('[data-ref="entity"]').addEventListener('change', (event) => {
    currentEntity = event.target.value;
    redraw();
  });
}

export function openFieldForm({ field = null, entityType = currentEntity, sortOrder = 0, onSaved } = {}) {
  const f = field ?? {};
  const isNew = !field;
  const type = isNew ? 'string' : text(f.field_type);
  const options = asList(f.options).join('\n');
  const optional = t('view.customfields.optional', 'Необязательно');
  const body = html`<form class="crm-form cf-form">
    ${raw(textField({ name: 'field_label', label: t('view.customfields.form.label', 'Название поля'), value: isNew ? '' : fieldLabel(f), required: true, placeholder: t('view.customfields.form.labelHint', 'Как поле видно в интерфейсе') }))}
    ${raw(textField({ name: 'field_name', label: t('view.customfields.form.name', 'Внутреннее имя (латиницей)'), value: f.field_name, required: true, placeholder: t('view.customfields.form.nameHint', 'напр. extra_phone,  [a-z][a-z0-9_]*') }))}
    ${raw(selectField({ name: 'entity_type', label: t('view.customfields.entity', 'Сущность'), value: isNew ? entityType : f.entity_type, options: entityOptions(), emptyLabel: '', required: true }))}
    ${raw(selectField({ name: 'field_type', label: t('view.customfields.form.type', 'Тип значения'), value: type, options: typeOptions(), emptyLabel: '', required: true }))}
    ${raw(checkboxField({ name: 'is_required', label: t('view.customfields.form.required', 'Обязательное поле'), checked: f.is_required === true }))}
    <div data-ref="options"${attrs({ hidden: !isListType(type) })}>
      ${raw(textAreaField({ name: 'options', label: t('view.customfields.form.options', 'Варианты (по одному в строке)'), value: options, rows: 4 }))}
    </div>
    ${raw(textField({ name: 'default_value', label: t('view.customfields.form.default', 'Значение по умолчанию'), value: f.default_value, placeholder: optional }))}
    ${raw(textField({ name: 'placeholder', label: t('view.customfields.form.placeholder', 'Подсказка в поле'), value: f.placeholder, placeholder: optional }))}
    ${raw(textField({ name: 'validation_regex', label: t('view.customfields.form.regex', 'Проверка (regex)'), value: f.validation_regex, placeholder: t('view.customfields.form.regexHint', 'напр. ^\\+?[0-9]{10,15}$') }))}
    ${raw(textField({ name: 'validation_error_message', label: t('view.customfields.form.regexError', 'Текст ошибки проверки'), value: f.validation_error_message, placeholder: optional }))}
    ${raw(numberField({ name: 'sort_order', label: t('view.customfields.form.sortOrder', 'Порядок сортировки'), value: isNew ? sortOrder : f.sort_order ?? 0 }))}
    ${raw(checkboxField({ name: 'is_active', label: t('view.customfields.form.active', 'Поле активно'), checked: f.is_active !== false }))}
    ${formButtons(isNew ? t('view.customfields.create', 'Создать') : t('action.save', 'Сохранить'), t('action.cancel', 'Отмена'))}
  </form>`;
  const dialog = openModal({
    title: isNew ? t('view.customfields.form.newTitle', 'Новое поле') : t('view.customfields.form.editTitle', 'Поле — {label}', { label: fieldLabel(f) }),
    body,
  });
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
      // A built-in label shown translated and left as it was stays the built-in one.
      const input = fieldInput(isNew ? values : { ...values, field_label: keptName(values.field_label, fieldLabel(f), f.field_label) }, field);
      if (isNew) await createCustomField(input);
      else await updateCustomField(field.id, input);
      showToast(isNew ? t('view.customfields.created', 'Поле создано') : t('view.customfields.updated', 'Поле обновлено'), 'success');
      closeModal();
      await onSaved?.();
    }),
  });
  return dialog;
}

export function confirmFieldDelete(field, onDeleted) {
  return confirmDialog({
    title: t('view.customfields.deleteTitle', 'Удаление поля'),
    text: t('view.customfields.deleteText', 'Удалить поле «{label}» ({name})? Сохранённые значения этого поля будут удалены у всех объектов сущности.', {
      label: fieldLabel(field), name: text(field.field_name),
    }),
    confirmText: t('view.customfields.delete', 'Удалить'),
    onConfirm: async () => {
      // A refusal is told and the dialog closes all the same.
      try {
        await deleteCustomField(field.id);
      } catch (err) {
        showError(err);
        return;
      }
      showToast(t('view.customfields.deleted', 'Поле удалено'), 'success');
      await onDeleted?.();
    },
  });
}
