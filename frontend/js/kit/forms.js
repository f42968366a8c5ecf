// Form fields as markup, and reading and submitting the forms built from them.
import { escapeHtml } from './text.js';
import { showError } from './overlay.js';
import { renderIcon } from './icons.js';
import { dayPattern, dayProblem, isoDayText, numberInputText, numberProblem, parseDay, parseNumber, timeProblem } from './numbers.js';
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

const TEXT_TYPES = new Set(['text', 'tel', 'email', 'url']);

export function textField({ name, label, value = '', placeholder = '', required = false, type = 'text' } = {}) {
  const control =
    `<input type="${TEXT_TYPES.has(type) ? type : 'text'}"${attr('id', fieldId(name))}${attr('name', name)}${attr('value', valueText(value))}` +
    `${placeholder ? attr('placeholder', placeholder) : ''}${required ? ' required' : ''}>`;
  return fieldWrap(label, control, { required });
}

export function textAreaField({ name, label, value = '', rows = 3, required = false } = {}) {
  const control =
    `<textarea${attr('id', fieldId(name))}${attr('name', name)}${attr('rows', rows)}${required ? ' required' : ''}>` +
    `${escapeHtml(valueText(value))}</textarea>`;
  return fieldWrap(label, control, { required });
}

/**
 * A number typed as the interface language writes it: a text box (a native number box drops
 * a decimal comma), its value shown in the same form as the amounts beside it. type "int",
 * "float" or "money"; min and max are checked in the field; grouping: false for numbers that
 * are never grouped (coordinates).
 */
export function numberField({
  name,
  label,
  value = '',
  type = 'int',
  min,
  max,
  required = false,
  placeholder = '',
  grouping,
} = {}) {
  const control = `<input${numberInputAttrs({ id: fieldId(name), name, type, value, min, max, required, placeholder, grouping })}>`;
  return fieldWrap(label, control, { required });
}

const present = (v) => v !== undefined && v !== null && v !== '';

/** The attributes of a number box, for views that draw their own (table cells, toolbars). */
export function numberInputAttrs({ id, name, cls, type = 'float', value = '', min, max, required = false, placeholder = '', grouping, label } = {}) {
  const noGroups = grouping === false || (grouping === undefined && type !== 'money');
  return (
    ` type="text" inputmode="${type === 'int' ? 'numeric' : 'decimal'}" dir="ltr" autocomplete="off" data-num="${type}"` +
    `${present(id) ? attr('id', id) : ''}${present(name) ? attr('name', name) : ''}${present(cls) ? attr('class', cls) : ''}` +
    `${attr('data-type', type)}${present(min) ? attr('data-min', min) : ''}${present(max) ? attr('data-max', max) : ''}` +
    `${noGroups ? ' data-grouping="off"' : ''}${attr('value', numberInputText(value, { kind: type }))}` +
    `${placeholder ? attr('placeholder', placeholder) : ''}${present(label) ? attr('aria-label', label) : ''}${required ? ' required' : ''}`
  );
}

export function moneyField(options = {}) {
  return numberField({ min: 0, ...options, type: 'money' });
}

/**
 * A calendar day shown and typed in the interface language's form (a native date box follows
 * the browser's language instead). The named hidden input holds the day as YYYY-MM-DD, which
 * is what the form sends; the button opens the browser's calendar.
 */
export function dateField({ name, label, value = '', required = false } = {}) {
  return fieldWrap(label, dateInputHtml({ id: fieldId(name), name, value, required }), { required });
}

/** A day box without its label, for filters and toolbars. */
export function dateInputHtml({ id, name, value = '', required = false, label, cls, boxAttrs = '' } = {}) {
  const day = valueText(value).slice(0, 10);
  const iso = typeof parseDay(day) === 'string' ? parseDay(day) : '';
  const pick = t('view.kit.date.pick', 'Выбрать дату');
  return (
    `<span class="date-box${present(cls) ? ` ${escapeHtml(cls)}` : ''}" data-date-box${String(boxAttrs)}>` +
    `<input type="text" class="date-text" inputmode="numeric" dir="ltr" autocomplete="off" data-date-text` +
    `${present(id) ? attr('id', id) : ''}${attr('value', iso ? isoDayText(iso) : '')}` +
    `${attr('placeholder', dayPattern())}${present(label) ? attr('aria-label', label) : ''}${required ? ' required' : ''}>` +
    `<input type="hidden" data-type="date" data-date-value${present(name) ? attr('name', name) : ''}${attr('value', iso)}>` +
    `<button type="button" class="date-pick" data-date-pick tabindex="-1"${attr('title', pick)}${attr('aria-label', pick)}>` +
    `${renderIcon('calendar', { size: 16, flat: true })}</button>` +
    `<input type="date" class="date-native" data-date-native tabindex="-1" aria-hidden="true"${attr('value', iso)}>` +
    '</span>'
  );
}

/** The day a day box holds (YYYY-MM-DD or ""), from the box or any element inside it. */
export function dateValue(el) {
  const box = el?.closest?.('[data-date-box]') ?? el?.querySelector?.('[data-date-box]');
  return box?.querySelector('[data-date-value]')?.value ?? '';
}

/** A time of day box (hours and minutes, 24-hour), for a day box beside it. */
export function timeInputHtml({ id, name, value = '', label } = {}) {
  return (
    `<input type="text" class="time-text" inputmode="numeric" dir="ltr" autocomplete="off" data-time-text` +
    `${present(id) ? attr('id', id) : ''}${present(name) ? attr('name', name) : ''}${attr('value', valueText(value))}` +
    `${attr('placeholder', t('view.kit.time.pattern', 'ЧЧ:ММ'))}${present(label) ? attr('aria-label', label) : ''}>`
  );
}

/** Opens the browser's calendar of a day box (it needs the user's click or key to open). */
export function openDatePicker(el) {
  const box = el?.closest?.('[data-date-box]') ?? el?.querySelector?.('[data-date-box]');
  const native = box?.querySelector('[data-date-native]');
  if (!native) return;
  try {
    native.showPicker();
  } catch {
    // The engine offers no picker here: the day is typed.
    box.querySelector('[data-date-text]')?.focus();
  }
}

/** Puts a day (YYYY-MM-DD or "") into a day box. */
export function setDateValue(el, iso) {
  const box = el?.closest?.('[data-date-box]') ?? el?.querySelector?.('[data-date-box]');
  if (!box) return;
  const day = typeof parseDay(valueText(iso).slice(0, 10)) === 'string' ? parseDay(valueText(iso).slice(0, 10)) : '';
  box.querySelector('[data-date-value]').value = day;
  box.querySelector('[data-date-native]').value = day;
  const shown = box.querySelector('[data-date-text]');
  shown.value = day ? isoDayText(day) : '';
  showProblem(shown, null);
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
  // A box the user types into reads as the interface language writes numbers; a hidden value
  // the page wrote itself is in the machine's form.
  if ((kind === 'int' || kind === 'float' || kind === 'money') && control.dataset?.num !== undefined) {
    const n = readNumber(control);
    if (n === null || Number.isNaN(n)) return null;
    return kind === 'int' ? Math.trunc(n) : n;
  }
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
  if (!checkFields(form)) return false;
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

// ---- checks of number and day boxes ------------------------------------------------------

const CHECKED = '[data-num], [data-date-text], [data-time-text]';

const numberOptions = (control) => ({
  kind: control.dataset.num || control.dataset.type || 'float',
  min: control.dataset.min ?? (control.getAttribute('min') || undefined),
  max: control.dataset.max ?? (control.getAttribute('max') || undefined),
  grouping: control.dataset.grouping !== 'off',
});

/** The number a number box holds as typed: null when blank, NaN when unreadable. */
export function readNumber(control) {
  return parseNumber(control?.value, { grouping: control?.dataset?.grouping !== 'off' });
}

/** What is wrong with a number or day box's text, in the interface language, or null. */
export function fieldProblem(control) {
  if (control?.dataset?.num !== undefined) return numberProblem(control.value, numberOptions(control));
  if (control?.dataset?.dateText !== undefined) return dayProblem(control.value);
  if (control?.dataset?.timeText !== undefined) return timeProblem(control.value);
  return null;
}

// The message sits under the box, and the box refuses a form submit while it holds one.
function showProblem(control, message) {
  control.setCustomValidity?.(message ?? '');
  control.classList.toggle('is-invalid', Boolean(message));
  if (message) control.setAttribute('aria-invalid', 'true');
  else control.removeAttribute('aria-invalid');
  const host = control.closest('[data-date-box]') ?? control;
  let note = host.nextElementSibling?.classList?.contains('field-problem') ? host.nextElementSibling : null;
  if (!message) {
    note?.remove();
    return;
  }
  if (!note) {
    note = control.ownerDocument.createElement('div');
    note.className = 'field-problem';
    note.setAttribute('role', 'alert');
    host.after(note);
  }
  note.textContent = message;
}

// A day box: the typed text decides the day sent; a choice in the calendar fills the text.
function syncDay(control) {
  const box = control.closest('[data-date-box]');
  if (!box) return;
  const day = parseDay(control.value);
  const iso = typeof day === 'string' ? day : '';
  box.querySelector('[data-date-value]').value = iso;
  box.querySelector('[data-date-native]').value = iso;
}

/** Checks one box and shows what is wrong with it; true when it is fine. */
export function checkField(control) {
  const message = fieldProblem(control);
  showProblem(control, message);
  return !message;
}

/** Checks every number and day box in root; focuses the first that is wrong. */
export function checkFields(root) {
  let first = null;
  for (const control of root?.querySelectorAll?.(CHECKED) ?? []) {
    if (control.disabled) continue;
    if (!checkField(control) && !first) first = control;
  }
  first?.focus();
  return first === null;
}

let installed = false;

/**
 * Once per page: number and day boxes check themselves as they are left, their messages go
 * as they are corrected, and a form holding a wrong box is not submitted.
 */
export function installFieldChecks(doc = globalThis.document) {
  if (installed || !doc) return;
  installed = true;
  doc.addEventListener('input', (event) => {
    const el = event.target;
    if (!(el instanceof Element)) return;
    if (el.matches('[data-date-text]')) syncDay(el);
    if (el.matches(CHECKED)) {
      const message = fieldProblem(el);
      el.setCustomValidity?.(message ?? '');
      if (!message) showProblem(el, null);
    }
  }, true);
  doc.addEventListener('change', (event) => {
    const el = event.target;
    if (!(el instanceof Element)) return;
    if (el.matches('[data-date-native]')) {
      const box = el.closest('[data-date-box]');
      setDateValue(box, el.value);
      const shown = box.querySelector('[data-date-text]');
      shown.dispatchEvent(new Event('input', { bubbles: true }));
      shown.dispatchEvent(new Event('change', { bubbles: true }));
      return;
    }
    if (el.matches('[data-date-text]')) {
      syncDay(el);
      if (checkField(el) && el.value.trim() !== '') el.value = isoDayText(el.closest('[data-date-box]').querySelector('[data-date-value]').value);
    } else if (el.matches('[data-num], [data-time-text]')) checkField(el);
  }, true);
  doc.addEventListener('invalid', (event) => {
    const el = event.target;
    if (el instanceof Element && el.matches(CHECKED)) checkField(el);
  }, true);
  doc.addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('[data-date-pick]') : null;
    if (!button) return;
    openDatePicker(button);
  });
  doc.addEventListener('submit', (event) => {
    // A form that walks its steps checks each step itself, showing the step that is wrong.
    if (event.target?.dataset?.ownChecks !== undefined) return;
    if (!checkFields(event.target)) {
      event.preventDefault();
      event.stopImmediatePropagation();
    }
  }, true);
}
