// Form fields as markup, and reading and submitting the forms built from them.
import { escapeHtml } from './text.js';
import { showError } from './overlay.js';
import { t } from '../i18n.js';

const fieldId = (name) => `f-${name}`;

export function fieldWrap(label, control, options = {}) {
  const required = typeof options === 'boolean' ? options : Boolean(options?.required);
  const html = control == null ? '' : String(control);
  let labelHtml = '';
  if (label !== undefined && label !== null && label !== '') {
    const id = /\bid="([^"]*)"/.exec(html)?.[1];
    labelHtml =
      `<label${id !== undefined ? ` for="${id}"` : ''}>${escapeHtml(label)}` +
      `${required ? ' <span class="req">*</span>' : ''}</label>`;
  }
  return `<div class="field">${labelHtml}${html}</div>`;
}

const attr = (name, value) => ` ${name}="${escapeHtml(value)}"`;
const valueText = (value) => (value === undefined || value === null ? '' : String(value));

export function textField({ name, label, value = '', placeholder = '', required = false } = {}) {
  const control =
    `<input type="text"${attr('id', fieldId(name))}${attr('name', name)}${attr('value', valueText(value))}` +
    `${placeholder ? attr('placeholder', placeholder) : ''}${required ? ' required' : ''}>`;
  return fieldWrap(label, control, { required });
}

export function textAreaField({ name, label, value = '', rows = 3, required = false } = {}) {
  const control =
    `<textarea${attr('id', fieldId(name))}${attr('name', name)}${attr('rows', rows)}${required ? ' required' : ''}>` +
    `${escapeHtml(valueText(value))}</textarea>`;
  return fieldWrap(label, control, { required });
}

export function numberField({
  name,
  label,
  value = '',
  type = 'int',
  step = 1,
  min,
  required = false,
  placeholder = '',
} = {}) {
  const control =
    `<input type="number"${attr('id', fieldId(name))}${attr('name', name)}${attr('data-type', type)}` +
    `${attr('step', step)}${min !== undefined && min !== null ? attr('min', min) : ''}` +
    `${attr('value', valueText(value))}${placeholder ? attr('placeholder', placeholder) : ''}` +
    `${required ? ' required' : ''}>`;
  return fieldWrap(label, control, { required });
}

export function moneyField(options = {}) {
  return numberField({ ...options, type: 'money', step: options.step ?? '0.01' });
}

export function dateField({ name, label, value = '', required = false } = {}) {
  const control =
    `<input type="date"${attr('id', fieldId(name))}${attr('name', name)} data-type="date"` +
    `${attr('value', valueText(value).slice(0, 10))}${required ? ' required' : ''}>`;
  return fieldWrap(label, control, { required });
}

export function selectField({
  name,
  label,
  value = '',
  options = [],
  emptyLabel = t('view.kit.notChosen', '— не выбрано —'),
  required = false,
} = {}) {
  const current = valueText(value);
  const parts = [];
  if (emptyLabel) parts.push(`<option value=""${current === '' ? ' selected' : ''}>${escapeHtml(emptyLabel)}</option>`);
  for (const opt of options ?? []) {
    const entry = opt !== null && typeof opt === 'object' ? opt : { value: opt, label: opt };
    const v = valueText(entry.value);
    parts.push(
      `<option${attr('value', v)}${v === current ? ' selected' : ''}>${escapeHtml(valueText(entry.label ?? entry.value))}</option>`,
    );
  }
  const control =
    `<select${attr('id', fieldId(name))}${attr('name', name)}${required ? ' required' : ''}>${parts.join('')}</select>`;
  return fieldWrap(label, control, { required });
}

export function checkboxField({ name, label, checked = false } = {}) {
  return (
    `<div class="field"><label class="checkbox-row"><input type="checkbox"${attr('name', name)}` +
    `${checked ? ' checked' : ''}><span>${escapeHtml(label)}</span></label></div>`
  );
}

export function toOptions(records, valueKey, labelKey) {
  if (!Array.isArray(records)) return [];
  return records.map((r) => {
    const value = r?.[valueKey];
    const labelValue = r?.[labelKey];
    let label = '';
    if (labelValue !== undefined && labelValue !== null) label = String(labelValue);
    else if (value !== undefined && value !== null) label = String(value);
    return { value, label };
  });
}

export function readFieldValue(control) {
  if (control.type === 'checkbox') return Boolean(control.checked);
  const value = control.value;
  if (value === '' || value === undefined || value === null) return null;
  const kind = control.dataset?.type || control.getAttribute?.('data-type') || control.type;
  if (kind === 'int') {
    const n = Number.parseInt(value, 10);
    return Number.isNaN(n) ? null : n;
  }
  if (kind === 'float' || kind === 'money') {
    const n = Number.parseFloat(String(value).replace(',', '.'));
    return Number.isNaN(n) ? null : n;
  }
  return value;
}

const BUTTON_TYPES = new Set(['button', 'submit', 'reset', 'image']);

export function formToObject(form) {
  const result = {};
  for (const control of form?.elements ?? []) {
    if (!control.name || control.disabled) continue;
    if (control.tagName === 'BUTTON' || BUTTON_TYPES.has(control.type)) continue;
    if (control.type === 'checkbox') result[control.name] = Boolean(control.checked);
    else if (control.type === 'radio') {
      if (control.checked) result[control.name] = readFieldValue(control);
    } else result[control.name] = readFieldValue(control);
  }
  return result;
}

export async function submitForm(form, handler) {
  const button = form?.querySelector?.('[type="submit"]') ?? null;
  if (button) button.disabled = true;
  try {
    await handler(formToObject(form));
    return true;
  } catch (err) {
    showError(err);
    return false;
  } finally {
    if (button) button.disabled = false;
  }
}
