// Escaping for markup built as text, and the words of an error.
import { translate } from '../i18n.js';

/** A value as text: '' for nothing. */
export const text = (v) => (v === undefined || v === null ? '' : String(v));
/** A reply's list, or [] when the reply holds none. */
export const asList = (v) => (Array.isArray(v) ? v : []);
/** An emptied input as null. */
export const orNull = (v) => (v === '' ? null : v);

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(value) {
  if (value === undefined || value === null) return '';
  return String(value).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

function rawErrorText(error) {
  if (error === undefined || error === null) return translate('view.kit.unknownError', null, 'неизвестная ошибка');
  if (typeof error === 'object' && error.message !== undefined && error.message !== null) {
    return String(error.message);
  }
  return String(error);
}

// The back end's refusal: "доступ запрещён: " and the codename of the right it lacks.
const REFUSAL_RE = /^доступ запрещён: ([a-z_]+:[a-z_]+)$/;

/** A refusal with its right named in words of the interface language; any other text as it is. */
export function refusalInWords(text) {
  const m = REFUSAL_RE.exec(text);
  if (!m) return text;
  const right = translate(`perm.${m[1]}`, null, m[1]);
  return translate('error.forbidden', { right }, 'Доступ запрещён: нужно право «{right}»');
}

/** The words of an error as the user reads them. */
export const errorText = (error) => refusalInWords(rawErrorText(error));

/** True for the back end's refusal of a right the user does not hold. */
export const isForbiddenError = (error) => REFUSAL_RE.test(rawErrorText(error));

/** True for the back end's rejection of a command that this version does not have yet. */
export function isUnavailableError(error) {
  return /пока недоступна/.test(error == null ? '' : rawErrorText(error));
}
