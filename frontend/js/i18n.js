// Interface languages: bundles of texts under dotted keys, loaded on demand.
// Russian is the base language: the markup and every call site carry Russian
// fallbacks, and the Russian bundle backs every other language.
import { currentUser } from './api.js';

export const LOCALES = Object.freeze(
  [
    { code: 'ru', native: 'Русский', name: 'Russian', dir: 'ltr' },
    { code: 'en', native: 'English', name: 'English', dir: 'ltr' },
    { code: 'uk', native: 'Українська', name: 'Ukrainian', dir: 'ltr' },
    { code: 'kk', native: 'Қазақша', name: 'Kazakh', dir: 'ltr' },
    { code: 'es', native: 'Español', name: 'Spanish', dir: 'ltr' },
    { code: 'de', native: 'Deutsch', name: 'German', dir: 'ltr' },
    { code: 'fr', native: 'Français', name: 'French', dir: 'ltr' },
    { code: 'it', native: 'Italiano', name: 'Italian', dir: 'ltr' },
    { code: 'pt', native: 'Português', name: 'Portuguese', dir: 'ltr' },
    { code: 'tr', native: 'Türkçe', name: 'Turkish', dir: 'ltr' },
    { code: 'zh', native: '中文', name: 'Chinese', dir: 'ltr' },
    { code: 'ar', native: 'العربية', name: 'Arabic', dir: 'rtl' },
  ].map((l) => Object.freeze(l)),
);

const BASE = 'ru';
const GLOBAL_KEY = 'tarvium.locale';
const USER_KEY_PREFIX = 'tarvium.locale.user.';
const byCode = new Map(LOCALES.map((l) => [l.code, l]));

export const isKnownLocale = (code) => typeof code === 'string' && byCode.has(code);

let current = BASE;
let currentBundle = {};
let baseBundle = {};
let userId = null;
let switchSeq = 0;
// A language picked before anyone signed in (on the sign-in or first-run screens) becomes the
// choice of whoever signs in next.
let pickedSignedOut = false;
const cache = new Map(); // code -> Promise<bundle>
const listeners = new Set();
const initialValues = new WeakMap(); // element -> { text?, title?, placeholder?, aria? }

let loadModule = (code) => import(`../locales/${code}.js`);

/** Replace the bundle loader (tests) and forget everything loaded so far. */
export function setBundleLoader(fn) {
  loadModule = fn;
  cache.clear();
  pickedSignedOut = false;
  current = BASE;
  currentBundle = {};
  baseBundle = {};
  userId = null;
}

const present = (bundle, key) =>
  bundle != null && Object.prototype.hasOwnProperty.call(bundle, key) && bundle[key] != null;

export function interpolate(text, params) {
  if (params == null || typeof params !== 'object' || typeof text !== 'string' || !text.includes('{')) {
    return text;
  }
  return text.replace(/\{([\p{L}\p{N}_]+)\}/gu, (whole, name) =>
    Object.prototype.hasOwnProperty.call(params, name) && params[name] != null ? String(params[name]) : whole,
  );
}

export function translate(key, params, fallback) {
  if (key == null || key === '') return fallback == null ? '' : String(fallback);
  let text;
  if (present(currentBundle, key)) text = currentBundle[key];
  else if (present(baseBundle, key)) text = baseBundle[key];
  else if (fallback != null) text = fallback;
  else text = key;
  return interpolate(String(text), params);
}

/** The text of `key` in the interface language; `fallback` (Russian) until a bundle has it. */
export const t = (key, fallback, params) => translate(key, params ?? null, fallback);

export function baseText(key) {
  return present(baseBundle, key) ? String(baseBundle[key]) : null;
}

export const getLocale = () => current;

// German writes its nouns with a capital letter inside a sentence too.
const CAPITAL_NOUNS = new Set(['de']);

/** A name set inside a sentence: in lower case, except in a language that keeps its nouns' capitals. */
export const inSentence = (name) => (CAPITAL_NOUNS.has(current) ? String(name) : String(name).toLocaleLowerCase(current));
export const listLocales = () => LOCALES.map((l) => ({ ...l }));
export const isRtl = (code = current) => byCode.get(code)?.dir === 'rtl';
export const localeNativeName = (code = current) => byCode.get(code)?.native ?? String(code);

export function loadLocaleBundle(code) {
  if (cache.has(code)) return cache.get(code);
  const pending = (async () => {
    let bundle = {};
    try {
      const mod = await loadModule(code);
      const value = mod && typeof mod === 'object' && 'default' in mod ? mod.default : mod;
      if (value && typeof value === 'object') bundle = value;
    } catch {
      bundle = {};
    }
    if (code === BASE) baseBundle = bundle;
    return bundle;
  })();
  cache.set(code, pending);
  return pending;
}

// --- stored choice ---------------------------------------------------------

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function readStored(key) {
  try {
    const v = storage()?.getItem(key);
    return isKnownLocale(v) ? v : null;
  } catch {
    return null;
  }
}

function writeStored(key, value) {
  try {
    storage()?.setItem(key, value);
  } catch {
    /* the language still switches for this page */
  }
}

const userKey = (id) => `${USER_KEY_PREFIX}${id}`;

/** The first preferred language that is one of ours: "pt-BR" gives pt. */
export function pickPreferred(languages) {
  for (const entry of languages ?? []) {
    if (typeof entry !== 'string') continue;
    const code = entry.toLowerCase().split('-')[0];
    if (isKnownLocale(code)) return code;
  }
  return null;
}

/** Start-up choice: the user's own, else this device's, else the system's, else Russian. */
export function chooseStartLocale({ userCode, globalCode, preferred }) {
  if (isKnownLocale(userCode)) return userCode;
  if (isKnownLocale(globalCode)) return globalCode;
  return pickPreferred(preferred) ?? BASE;
}

function preferredLanguages() {
  const nav = globalThis.navigator;
  if (!nav) return [];
  if (Array.isArray(nav.languages) && nav.languages.length) return nav.languages;
  return nav.language ? [nav.language] : [];
}

// --- switching -------------------------------------------------------------

function changeNotice() {
  const info = byCode.get(current);
  return { locale: current, rtl: isRtl(current), info: info ? { ...info } : null };
}

function notifyListeners() {
  const detail = changeNotice();
  try {
    const doc = globalThis.document;
    if (doc && typeof globalThis.CustomEvent === 'function') {
      doc.dispatchEvent(new CustomEvent('i18n:changed', { detail }));
    }
  } catch {
    /* a broken DOM listener must not stop the others */
  }
  for (const listener of [...listeners]) {
    try {
      const result = listener({ ...detail });
      if (result && typeof result.catch === 'function') {
        result.catch((err) => console.warn('locale listener failed:', err));
      }
    } catch (err) {
      console.warn('locale listener failed:', err);
    }
  }
}

export async function setLocale(code, { persist = true, notify = true } = {}) {
  const target = isKnownLocale(code) ? code : BASE;
  const seq = ++switchSeq;
  if (!Object.keys(baseBundle).length) await loadLocaleBundle(BASE);
  current = target;
  const bundle = target === BASE ? baseBundle : await loadLocaleBundle(target);
  // A later switch started while this bundle loaded: that one finishes the job.
  if (seq !== switchSeq) return current;
  currentBundle = target === BASE ? baseBundle : bundle;

  const root = globalThis.document?.documentElement;
  if (root) {
    root.setAttribute('lang', target);
    root.setAttribute('dir', byCode.get(target)?.dir ?? 'ltr');
  }
  if (persist) {
    writeStored(GLOBAL_KEY, target);
    if (userId != null) writeStored(userKey(userId), target);
    else pickedSignedOut = true;
  }
  translateDom();
  if (notify) notifyListeners();
  return current;
}

function startCode(id) {
  return chooseStartLocale({
    userCode: id != null ? readStored(userKey(id)) : null,
    globalCode: readStored(GLOBAL_KEY),
    preferred: preferredLanguages(),
  });
}

export async function initLocale() {
  await loadLocaleBundle(BASE);
  let id = null;
  try {
    id = await currentUser();
  } catch {
    id = null;
  }
  userId = id == null || id === '' ? null : id;
  return setLocale(startCode(userId), { persist: false, notify: false });
}

/** The start-up language without asking the back end: this device's choice, else the browser's. */
export async function initDeviceLocale() {
  await loadLocaleBundle(BASE);
  return setLocale(startCode(null), { persist: false, notify: false });
}

export async function applyUserLocale(id) {
  if (id == null || id === '') {
    userId = null;
    return current;
  }
  userId = id;
  if (pickedSignedOut) {
    pickedSignedOut = false;
    writeStored(userKey(id), current);
    return current;
  }
  const stored = readStored(userKey(id));
  if (stored && stored !== current) return setLocale(stored, { persist: false });
  return current;
}

export function onLocaleChange(listener) {
  if (typeof listener !== 'function') return () => {};
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

// --- static markup ---------------------------------------------------------

const TRANSLATED = '[data-i18n],[data-i18n-title],[data-i18n-placeholder],[data-i18n-aria]';

function navTextChild(el) {
  for (const child of el.children ?? []) {
    if (child.classList?.contains('nav-text')) return child;
  }
  return null;
}

function remembered(el) {
  let record = initialValues.get(el);
  if (!record) {
    record = {};
    initialValues.set(el, record);
  }
  return record;
}

function initial(el, field, read) {
  const record = remembered(el);
  if (!(field in record)) record[field] = read() ?? '';
  return record[field];
}

export function translateDom(root) {
  const doc = globalThis.document;
  const scope = root && typeof root.querySelectorAll === 'function' ? root : doc;
  if (!scope) return;
  for (const el of scope.querySelectorAll(TRANSLATED)) {
    if (el.closest('[data-i18n-ignore]')) continue;
    const key = el.getAttribute('data-i18n');
    if (key != null) {
      const target = navTextChild(el) ?? el;
      const text = initial(el, 'text', () => target.textContent);
      target.textContent = translate(key, undefined, text);
    }
    const titleKey = el.getAttribute('data-i18n-title');
    if (titleKey != null) {
      const text = initial(el, 'title', () => el.getAttribute('title'));
      el.setAttribute('title', translate(titleKey, undefined, text));
    }
    const placeholderKey = el.getAttribute('data-i18n-placeholder');
    if (placeholderKey != null) {
      const text = initial(el, 'placeholder', () => el.getAttribute('placeholder'));
      el.setAttribute('placeholder', translate(placeholderKey, undefined, text));
    }
    const ariaKey = el.getAttribute('data-i18n-aria');
    if (ariaKey != null) {
      const text = initial(el, 'aria', () => el.getAttribute('aria-label'));
      el.setAttribute('aria-label', translate(ariaKey, undefined, text));
    }
  }
}

// --- plurals ---------------------------------------------------------------

function russianCategory(count) {
  const n = Math.abs(Math.trunc(Number(count) || 0));
  const r10 = n % 10;
  const r100 = n % 100;
  if (r10 === 1 && r100 !== 11) return 'one';
  if (r10 >= 2 && r10 <= 4 && (r100 < 12 || r100 > 14)) return 'few';
  return 'many';
}

const pluralRules = new Map();

/**
 * The plural category of a count in a language: Russian and Ukrainian share
 * the one/few/many rule below; every other language asks Intl.PluralRules
 * (one/other for English, German, Turkish…, other only for Chinese, six
 * categories for Arabic). Without Intl the Russian rule applies.
 */
export function pluralCategory(count, locale = current) {
  if (locale === 'ru' || locale === 'uk') return russianCategory(count);
  try {
    let rules = pluralRules.get(locale);
    if (!rules) {
      rules = new Intl.PluralRules(locale);
      pluralRules.set(locale, rules);
    }
    return rules.select(Number(count) || 0);
  } catch {
    return russianCategory(count);
  }
}

// Where a category has no form of its own in a list of three, this is the one used.
const ARRAY_SLOT = { one: 0, two: 1, few: 1, many: 2, other: 2, zero: 2 };

/**
 * Picks the form of a counted word. `forms` is either the three forms
 * [one, few, many] that every bundle fills (for English "lead", "leads",
 * "leads": "other" takes the third) or an object keyed by plural category
 * ({one, two, few, many, other, zero}) for a language that needs more forms;
 * a missing category falls back to `other`, then `many`.
 * Call sites with fixed Russian forms pass the locale "ru", so the Russian
 * rule applies whatever the interface language is.
 */
export function pluralForm(count, forms, locale = current) {
  const category = pluralCategory(count, locale);
  if (Array.isArray(forms)) {
    const picked = forms[ARRAY_SLOT[category] ?? 2];
    return picked ?? forms[forms.length - 1] ?? '';
  }
  if (forms && typeof forms === 'object') {
    return forms[category] ?? forms.other ?? forms.many ?? '';
  }
  return '';
}
