// Escaping for markup built as text, the small helpers every view and model shares (own
// keys, two-digit parts, the lists' Russian order, a dash for nothing), and the words of an error.
import { baseText, translate } from '../i18n.js';
import { html } from './html.js';

/** A value as text: '' for nothing. */
export const text = (v) => (v === undefined || v === null ? '' : String(v));
/** A reply's list, or [] when the reply holds none. */
export const asList = (v) => (Array.isArray(v) ? v : []);
/** An emptied input as null. */
export const orNull = (v) => (v === '' ? null : v);

/** Whether `key` is the object's own (not inherited: a code like "constructor" is not a key). */
export const own = (obj, key) => obj != null && Object.prototype.hasOwnProperty.call(obj, key);

/** A number as two digits at least: the parts of a day or a time. */
export const pad2 = (n) => String(n).padStart(2, '0');

// The lists' order of names: Russian collation, whatever the interface language.
const RU_ORDER = new Intl.Collator('ru');
/** Two values compared as Russian text (nothing sorts as ''), for Array#sort. */
export const ruCompare = (a, b) => RU_ORDER.compare(text(a), text(b));

/** The value, or a plain "—" where there is nothing: a cell or a line of text. */
export const orDash = (v) => (text(v) === '' ? '—' : v);
/** The value, or a muted "—" in markup where there is nothing: a table's empty cell. */
export const orMutedDash = (v) => (text(v) === '' ? html`<span class="muted">—</span>` : v);

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(value) {
  if (value === undefined || value === null) return '';
  return String(value).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

// An error as the back end sends it ({message, kind, code, params}), a bare text, or a thrown Error.
function errorParts(error) {
  if (error === undefined || error === null) return { message: null };
  if (typeof error === 'object') {
    const message = error.message === undefined || error.message === null ? null : String(error.message);
    const code = typeof error.code === 'string' && error.code !== '' ? error.code : null;
    const params = error.params && typeof error.params === 'object' ? error.params : {};
    return { message, code, params, kind: typeof error.kind === 'string' ? error.kind : null };
  }
  return { message: String(error) };
}

// Params shown by a name of their own: a right by its translated name, a field or column by
// the interface's word for it (a name the page has no word for, such as a custom field's own
// label, stays as it is), a record's kind by its word; any other param is put in as sent.
const PARAM_WORDS = {
  permission: (v) => translate(`perm.${v}`, null, v),
  field: (v) => translate(`error.field.${v}`, null, v),
  column: (v) => translate(`error.field.${v}`, null, v),
  record: (v) => translate(`error.record.${v}`, null, v),
};

function paramWords(params) {
  const out = {};
  for (const [name, value] of Object.entries(params)) {
    const shown = value === null || value === undefined ? '' : String(value);
    out[name] = PARAM_WORDS[name] && shown !== '' ? PARAM_WORDS[name](shown) : shown;
  }
  return out;
}

/**
 * The words of an error as the user reads them: composed from its code and params in the
 * interface language; the text the back end sent only for an error without a code the page
 * knows (every code has a Russian text, so the base bundle tells which are known).
 */
export function errorText(error) {
  const e = errorParts(error);
  if (e.code && baseText(`error.code.${e.code}`) !== null) return translate(`error.code.${e.code}`, paramWords(e.params));
  if (e.message === null) return translate('view.kit.unknownError', null, 'неизвестная ошибка');
  return e.message;
}

/** The error's words from a record that keeps one beside its values (`last_error`, a failed row). */
export const keptErrorText = (message, code, params) => errorText({ message, code, params });

/** The code of an error, or null. */
export const errorCode = (error) => errorParts(error).code ?? null;

/** True for the back end's refusal of a right the user does not hold. */
export const isForbiddenError = (error) => errorParts(error).kind === 'forbidden' || errorCode(error) === 'access.denied';
