// The custom fields of one record inside the record's own form: one control per active
// definition of the entity type, filled from the stored values (or the defaults for a new
// record), and saved as texts once the record itself is saved.
import { listCustomFields, getCustomFieldValues, setCustomFieldValues } from '../api.js';
import { html, raw, attrs, mount } from '../kit/html.js';
import { dateInputHtml, dateValue } from '../kit/forms.js';
import { numberInputText, parseNumber } from '../kit/numbers.js';
import { errorText, text, asList } from '../kit/text.js';
import { t } from '../i18n.js';
import { fieldLabel } from '../kit/builtins.js';

const TRUE_TEXTS = new Set(['1', 'true', 'True']);

/** The option texts of a multiselect value: a list, or a JSON list in a text; anything else none. */
export function chosenOptions(value) {
  let list = value;
  if (typeof value === 'string') {
    try {
      list = JSON.parse(value);
    } catch {
      return [];
    }
  }
  return Array.isArray(list) ? list.filter((v) => typeof v === 'string') : [];
}

/** The text a control starts from, for a value as get_custom_field_values types it or a stored text. */
export function controlText(field, value) {
  if (value === undefined || value === null) return '';
  switch (field?.field_type) {
    case 'boolean':
      return value === true || TRUE_TEXTS.has(text(value)) ? 'true' : 'false';
    case 'multiselect': {
      const chosen = chosenOptions(value);
      return chosen.length ? JSON.stringify(chosen) : '';
    }
    default:
      return typeof value === 'object' ? JSON.stringify(value) : text(value);
  }
}

/**
 * The values map to send: for a new record every field (so the defaults it was shown are
 * kept), for a stored one only the fields whose text changed, so values nobody touched are
 * never checked again.
 */
export function valuesToSave(fields, current, initial, isNew) {
  const out = {};
  for (const f of asList(fields)) {
    const name = f.field_name;
    if (!Object.prototype.hasOwnProperty.call(current ?? {}, name)) continue;
    if (isNew || current[name] !== initial?.[name]) out[name] = current[name];
  }
  return out;
}

const controlId = (f) => `cf-${f.field_name}`;

function labelOf(f, forId) {
  const required = f.is_required === true ? html` <span class="req">*</span>` : '';
  return html`<label${attrs({ for: forId })}>${fieldLabel(f)}${required}</label>`;
}

/** One field's markup: its label and the control its type asks for, holding `value`. */
export function fieldControl(f, value) {
  const id = controlId(f);
  const start = controlText(f, value);
  const common = { id, 'data-cf': f.field_name, placeholder: text(f.placeholder) || null, required: f.is_required === true };
  switch (f.field_type) {
    case 'boolean':
      return html`<div class="field cf-field"><label class="checkbox-row"><input type="checkbox"${attrs({ id, 'data-cf': f.field_name, checked: start === 'true' })}><span>${fieldLabel(f)}</span>${f.is_required === true ? html` <span class="req">*</span>` : ''}</label></div>`;
    case 'select': {
      const options = asList(f.options).map(text);
      // A stored value no longer among the options stays offered, so saving does not lose it.
      if (start !== '' && !options.includes(start)) options.push(start);
      return html`<div class="field cf-field">${labelOf(f, id)}<select${attrs({ id, 'data-cf': f.field_name, required: f.is_required === true })}>
        <option value="">${t('view.customFields.none', '— не выбрано —')}</option>
        ${options.map((o) => html`<option value="${o}"${attrs({ selected: o === start })}>${o}</option>`)}
      </select></div>`;
    }
    case 'multiselect': {
      const chosen = chosenOptions(start);
      const options = asList(f.options).map(text);
      for (const c of chosen) if (!options.includes(c)) options.push(c);
      return html`<div class="field cf-field">${labelOf(f, null)}<div class="cf-choices" role="group" aria-label="${fieldLabel(f)}">
        ${options.map((o) => html`<label class="checkbox-row"><input type="checkbox"${attrs({ 'data-cf': f.field_name, value: o, checked: chosen.includes(o) })}><span>${o}</span></label>`)}
      </div></div>`;
    }
    case 'text':
      return html`<div class="field cf-field">${labelOf(f, id)}<textarea rows="3"${attrs(common)}>${start}</textarea></div>`;
    case 'number':
      // A text box: the back end's own check tells what is wrong with a typed value.
      // A text box read as the interface language writes numbers; what is not a number goes
      // as typed, and the back end's own check tells what is wrong with it.
      return html`<div class="field cf-field">${labelOf(f, id)}<input type="text" inputmode="decimal" dir="ltr"${attrs({ ...common, value: numberInputText(start) || start })}></div>`;
    case 'date':
      return html`<div class="field cf-field">${labelOf(f, id)}${raw(dateInputHtml({ id, value: start, required: common.required, boxAttrs: attrs({ 'data-cf': f.field_name }) }))}</div>`;
    case 'phone':
      return html`<div class="field cf-field">${labelOf(f, id)}<input type="tel"${attrs({ ...common, value: start })}></div>`;
    default: {
      const inputmode = f.field_type === 'email' || f.field_type === 'url' ? f.field_type : null;
      return html`<div class="field cf-field">${labelOf(f, id)}<input type="text"${attrs({ ...common, inputmode, value: start })}></div>`;
    }
  }
}

function readValues(holder, fields) {
  const out = {};
  for (const f of fields) {
    const controls = [...holder.querySelectorAll('[data-cf]')].filter((el) => el.dataset.cf === f.field_name);
    if (!controls.length) continue;
    if (f.field_type === 'boolean') out[f.field_name] = controls[0].checked ? 'true' : 'false';
    else if (f.field_type === 'multiselect') {
      const chosen = controls.filter((el) => el.checked).map((el) => el.value);
      out[f.field_name] = chosen.length ? JSON.stringify(chosen) : '';
    } else if (f.field_type === 'date') out[f.field_name] = dateValue(controls[0]);
    else if (f.field_type === 'number') {
      const n = parseNumber(controls[0].value);
      out[f.field_name] = n === null ? '' : Number.isNaN(n) ? controls[0].value : String(n);
    } else out[f.field_name] = controls[0].value;
  }
  return out;
}

/**
 * Fills holder (kept hidden while the entity type has no active fields) and returns
 * { ready, save(entityId) }: ready settles once the section is drawn; save sends what the
 * user entered and rejects with the back end's message when a value is refused.
 */
export function mountCustomFields(holder, { entityType, entityId = null } = {}) {
  const isNew = entityId === null || entityId === undefined;
  let fields = [];
  let initial = null;
  holder.hidden = true;

  const showFailure = (err) => {
    mount(holder, html`<div class="hint warn">${t('view.customFields.loadError', 'Дополнительные поля не загрузились: {error}', { error: errorText(err) })}</div>`);
    holder.hidden = false;
  };

  const ready = (async () => {
    await draw();
    // Marks the section settled, whether it drew fields, none or a failure.
    holder.dataset.ready = '';
  })();

  async function draw() {
    let listed;
    try {
      listed = await listCustomFields(entityType);
    } catch (err) {
      showFailure(err);
      return;
    }
    const active = asList(listed).filter((f) => f && f.is_active !== false);
    if (!active.length) return;
    let stored = {};
    if (!isNew) {
      try {
        stored = await getCustomFieldValues(entityType, entityId);
      } catch (err) {
        showFailure(err);
        return;
      }
    }
    const has = (name) => stored !== null && typeof stored === 'object' && Object.prototype.hasOwnProperty.call(stored, name);
    const valueOf = (f) => (has(f.field_name) ? stored[f.field_name]?.value : f.default_value);
    mount(holder, html`<fieldset class="cf-section">
      <legend>${t('view.customFields.section', 'Дополнительные поля')}</legend>
      ${active.map((f) => fieldControl(f, valueOf(f)))}
    </fieldset>`);
    holder.hidden = false;
    fields = active;
    initial = readValues(holder, fields);
  }

  async function save(id) {
    await ready;
    // Without the stored values there is nothing trustworthy to write back.
    if (initial === null) return;
    const values = valuesToSave(fields, readValues(holder, fields), initial, isNew);
    if (!Object.keys(values).length) return;
    await setCustomFieldValues(entityType, id, values);
    initial = { ...initial, ...values };
  }

  return { ready, save };
}
