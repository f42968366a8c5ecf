// Names the program writes itself at its first start or with a profile: the business profiles'
// names and descriptions, the order fields it seeds, its first account. They are stored in
// Russian. A name is still the built-in one while its stable code is known and the stored
// text is empty or equals the Russian text under that code; then it shows in the interface
// language. Any other text was written by the user and shows as written.
import { text } from './text.js';
import { baseText, t } from '../i18n.js';

/** The text under `key` in the interface language while `stored` is the built-in one, else `stored`. */
export function builtinText(key, stored) {
  const shown = text(stored).trim();
  const russian = baseText(key);
  if (russian === null || (shown !== '' && shown !== russian)) return shown;
  return t(key, russian);
}

/** True while `stored` is still the Russian text the program gave under `key`. */
export function isBuiltinText(key, stored) {
  const russian = baseText(key);
  const shown = text(stored).trim();
  return russian !== null && (shown === '' || shown === russian);
}

const profileKey = (id, what) => `builtin.profile.${text(id).replace(/\//g, '.')}.${what}`;

/** A business profile's name in the interface language: the id when it has none. */
export const profileName = (p) => builtinText(profileKey(p?.id, 'name'), p?.name) || text(p?.id);

/** A business profile's description in the interface language. */
export const profileDescription = (p) => builtinText(profileKey(p?.id, 'about'), p?.description);

const fieldKey = (f) => `builtin.field.${text(f?.entity_type) || 'order'}.${text(f?.field_name)}`;

/** A custom field's label: a seeded one translated, any other as written, the field's name without one. */
export const fieldLabel = (f) => builtinText(fieldKey(f), f?.field_label) || text(f?.field_name);

// The account the program makes at its first start is "admin", named "Администратор".
const FIRST_ACCOUNT = 'admin';

/** An account's name to show: the first account's built-in name translated, else its full name. */
export function accountName(u) {
  const name = text(u?.full_name).trim();
  if (text(u?.username).toLowerCase() !== FIRST_ACCOUNT) return name;
  return builtinText('builtin.account.admin', name);
}

/**
 * An account's name the back end joined into another record (an owner, a requester), which
 * comes without the username: the first account's built-in name reads translated.
 */
export function joinedAccountName(name) {
  const shown = text(name).trim();
  return shown === '' ? '' : builtinText('builtin.account.admin', shown);
}

/** Copies of the accounts for lists and filters, each with the name it shows as `full_name`. */
export const shownAccounts = (list) =>
  (Array.isArray(list) ? list : []).map((u) => (u && typeof u === 'object' ? { ...u, full_name: accountName(u) } : u));

/**
 * What a form field shows for a stored name, and what goes back: the shown text unchanged
 * keeps the stored one, so opening and saving a form does not turn a built-in name into
 * the user's own.
 */
export const keptName = (typed, shown, stored) => (text(typed).trim() === text(shown).trim() ? text(stored) : text(typed));

/** A list of sample words under `key` ("a | b | c"), in the interface language. */
export const sampleList = (key) =>
  builtinText(key, '').split('|').map((s) => s.trim()).filter((s) => s !== '');
