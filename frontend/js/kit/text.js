// Escaping for markup built as text, and the words of an error.

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(value) {
  if (value === undefined || value === null) return '';
  return String(value).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

export function errorText(error) {
  if (error === undefined || error === null) return 'неизвестная ошибка';
  if (typeof error === 'object' && error.message !== undefined && error.message !== null) {
    return String(error.message);
  }
  return String(error);
}

/** True for the back end's rejection of a command that this version does not have yet. */
export function isUnavailableError(error) {
  return /пока недоступна/.test(error == null ? '' : errorText(error));
}
