// Numbers and calendar days as the interface language writes them: how a value is written,
// how a typed text is read back, and what is wrong with a typed value. No page needed.
import { getLocale, isRtl, t } from '../i18n.js';
import { pad2 } from './text.js';

const NBSP = '\u00a0';

// Decimal separator and digit grouping of each interface language. Arabic is shown with the
// digits its bundle uses (0–9); Arabic-Indic digits are still read when typed.
const NUMBER_STYLES = Object.freeze({
  ru: [',', NBSP], uk: [',', NBSP], kk: [',', NBSP], fr: [',', NBSP],
  de: [',', '.'], es: [',', '.'], it: [',', '.'], pt: [',', '.'], tr: [',', '.'],
  en: ['.', ','], zh: ['.', ','], ar: ['.', ','],
});

export function numberStyle(locale = getLocale()) {
  const [decimal, group] = NUMBER_STYLES[locale] ?? NUMBER_STYLES.ru;
  return { decimal, group };
}

// Left-to-right isolate marks: in a right-to-left page a number, a phone or a code keeps its
// own order ("-5", "+49 170 1234567") instead of being reordered with the words around it.
const LRI = '\u2066';
const PDI = '\u2069';

/** A text that must read left to right; isolated only while the page runs right to left. */
export const ltrText = (value, locale = getLocale()) => {
  const s = value === undefined || value === null ? '' : String(value);
  return s !== '' && isRtl(locale) ? `${LRI}${s}${PDI}` : s;
};

/**
 * A finite number in the language's form: `decimals` places (trailing zeros dropped when
 * `trim`), digits grouped unless `grouping` is false.
 */
export function formatDecimal(n, { decimals = 2, trim = false, grouping = true, locale = getLocale() } = {}) {
  const { decimal, group } = numberStyle(locale);
  let digits = Math.abs(n).toFixed(decimals);
  if (trim && digits.includes('.')) digits = digits.replace(/0+$/, '').replace(/\.$/, '');
  const [intPart, frac] = digits.split('.');
  const negative = n < 0 && /[1-9]/.test(digits);
  const whole = grouping ? intPart.replace(/\B(?=(\d{3})+(?!\d))/g, group) : intPart;
  return `${negative ? '-' : ''}${whole}${frac ? `${decimal}${frac}` : ''}`;
}

// What a typed number may hold besides ASCII digits: other scripts' digits, their separators,
// minus signs, blanks and direction marks.
const DIGIT_BLOCKS = [0x0660, 0x06f0, 0x0966, 0xff10];
const BLANKS = /[\s\u00a0\u2007\u202f\u2009\u200a'’]/g;
const MARKS = /[\u200e\u200f\u061c\u2066-\u2069\u202a-\u202e]/g;

function asciiDigits(s) {
  let out = '';
  for (const ch of s) {
    const code = ch.codePointAt(0);
    const block = DIGIT_BLOCKS.find((b) => code >= b && code <= b + 9);
    if (block !== undefined) out += String(code - block);
    else if (ch === '\u066b') out += '.'; // Arabic decimal separator
    else if (ch === '\u066c') out += ''; // Arabic thousands separator
    else if (ch === '\u2212' || ch === '\u2012' || ch === '\u2013') out += '-';
    else out += ch;
  }
  return out;
}

// Groups of three after the first one of one to three digits: "1.234.567".
const grouped = (body, sep) => new RegExp(`^\\d{1,3}(\\${sep}\\d{3})+$`).test(body);

/**
 * A number typed in the interface language: null when the text is blank, NaN when it is not
 * a number. The language's decimal separator is the decimal point; its thousands separator
 * groups where it splits groups of three ("1.234" is 1234 in German, 1.234 in Russian, which
 * groups with blanks) and is the decimal point where it cannot ("89.90" is 89.9 in German,
 * "89,90" 89.9 in English). With both present the last one is the decimal point. `grouping: false` reads either one as the
 * decimal point (coordinates, where a group never occurs).
 */
export function parseNumber(value, { locale = getLocale(), grouping = true } = {}) {
  if (value === undefined || value === null) return null;
  if (typeof value === 'number') return Number.isFinite(value) ? value : Number.NaN;
  let s = asciiDigits(String(value).replace(MARKS, '')).trim();
  if (s === '') return null;
  s = s.replace(BLANKS, '');
  let sign = '';
  if (s[0] === '-' || s[0] === '+') {
    sign = s[0] === '-' ? '-' : '';
    s = s.slice(1);
  }
  if (!/^[\d.,]+$/.test(s) || !/\d/.test(s)) return Number.NaN;
  const { group } = numberStyle(locale);
  const count = (ch) => s.split(ch).length - 1;
  const commas = count(',');
  const points = count('.');
  let body;
  if (commas && points) {
    const dec = s.lastIndexOf(',') > s.lastIndexOf('.') ? ',' : '.';
    const sep = dec === ',' ? '.' : ',';
    if (count(dec) !== 1 || !grouping) return Number.NaN;
    const [whole, frac] = s.split(dec);
    if (!grouped(whole, sep)) return Number.NaN;
    body = `${whole.split(sep).join('')}.${frac}`;
  } else if (commas || points) {
    const sep = commas ? ',' : '.';
    const many = count(sep) > 1;
    if (!grouping) {
      if (many) return Number.NaN;
      body = s.replace(sep, '.');
    } else if (sep === group && grouped(s, sep)) body = s.split(sep).join('');
    else if (!many) body = s.replace(sep, '.');
    else if (grouped(s, sep)) body = s.split(sep).join('');
    else return Number.NaN;
  } else body = s;
  const n = Number(`${sign}${body}`);
  return Number.isFinite(n) ? n : Number.NaN;
}

/**
 * What is wrong with a typed number, or null when it is fine (a blank text is fine: whether a
 * field may stay empty is its `required`). kind "int" asks for a whole number.
 */
export function numberProblem(value, { kind = 'float', min, max, locale = getLocale(), grouping = true } = {}) {
  const n = parseNumber(value, { locale, grouping });
  if (n === null) return null;
  const bound = (b) => (b === undefined || b === null || b === '' ? null : Number(b));
  const lo = bound(min);
  const hi = bound(max);
  const show = (b) => formatDecimal(b, { decimals: 6, trim: true, grouping: kind === 'money', locale });
  if (Number.isNaN(n)) {
    const sample = formatDecimal(kind === 'int' ? 1250 : 1250.5, { decimals: kind === 'int' ? 0 : 2, trim: true, grouping, locale });
    return kind === 'int'
      ? t('view.kit.num.notInteger', 'Введите целое число, например {sample}', { sample })
      : t('view.kit.num.notNumber', 'Введите число, например {sample}', { sample });
  }
  if (kind === 'int' && !Number.isInteger(n)) {
    return t('view.kit.num.notInteger', 'Введите целое число, например {sample}', { sample: formatDecimal(1250, { decimals: 0, grouping, locale }) });
  }
  if (lo !== null && hi !== null && (n < lo || n > hi)) {
    return t('view.kit.num.range', 'Допустимо от {min} до {max}', { min: show(lo), max: show(hi) });
  }
  if (lo !== null && n < lo) {
    return lo === 0
      ? t('view.kit.num.negative', 'Не может быть отрицательным')
      : t('view.kit.num.min', 'Не меньше {min}', { min: show(lo) });
  }
  if (hi !== null && n > hi) return t('view.kit.num.max', 'Не больше {max}', { max: show(hi) });
  return null;
}

/**
 * A stored value written into a field: money with two places and grouping, like the amount
 * shown beside it; a whole number plainly; other numbers with the places they have.
 * Blank and non-numbers give "".
 */
export function numberInputText(value, { kind = 'float', locale = getLocale() } = {}) {
  if (value === undefined || value === null || value === '') return '';
  const n = typeof value === 'number' ? value : Number(String(value).trim());
  if (!Number.isFinite(n)) return '';
  if (kind === 'money') return formatDecimal(n, { decimals: 2, locale });
  if (kind === 'int') return formatDecimal(n, { decimals: 0, grouping: false, locale });
  return formatDecimal(n, { decimals: 10, trim: true, grouping: false, locale });
}

// ---- calendar days -----------------------------------------------------------------------

// The order of day, month and year and their separator in each language.
const DAY_STYLES = Object.freeze({
  ru: ['dmy', '.'], uk: ['dmy', '.'], kk: ['dmy', '.'], de: ['dmy', '.'], tr: ['dmy', '.'],
  es: ['dmy', '/'], fr: ['dmy', '/'], it: ['dmy', '/'], pt: ['dmy', '/'], ar: ['dmy', '/'],
  en: ['mdy', '/'], zh: ['ymd', '-'],
});

export function dayStyle(locale = getLocale()) {
  const [order, sep] = DAY_STYLES[locale] ?? DAY_STYLES.ru;
  return { order, sep };
}

/** A day given as its year, month and day in the language's form. */
export function dayText(year, month, day, locale = getLocale()) {
  const { order, sep } = dayStyle(locale);
  const y = String(year).padStart(4, '0');
  const parts = { d: pad2(day), m: pad2(month), y };
  return [...order].map((k) => parts[k]).join(sep);
}

/** "YYYY-MM-DD" (or a text starting with it) in the language's form; other texts as they are. */
export function isoDayText(iso, locale = getLocale()) {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(iso === undefined || iso === null ? '' : String(iso).trim());
  return m ? dayText(m[1], Number(m[2]), Number(m[3]), locale) : iso === undefined || iso === null ? '' : String(iso);
}

/**
 * A day typed in the language's form, as "YYYY-MM-DD": null when blank, NaN when it names no
 * day. Any of . / - and blanks separate the parts; a year of two digits is this century's; a
 * text already in "YYYY-MM-DD" form is taken as it is.
 */
export function parseDay(value, locale = getLocale()) {
  if (value === undefined || value === null) return null;
  const s = asciiDigits(String(value).replace(MARKS, '')).trim();
  if (s === '') return null;
  let y;
  let m;
  let d;
  const iso = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(s);
  if (iso) [, y, m, d] = iso.map(Number);
  else {
    const parts = s.split(/\s*[./\-\s]\s*/);
    if (parts.length !== 3 || !parts.every((p) => /^\d{1,4}$/.test(p))) return Number.NaN;
    const { order } = dayStyle(locale);
    const at = (k) => parts[order.indexOf(k)];
    if (at('y').length === 3 || at('d').length > 2 || at('m').length > 2) return Number.NaN;
    y = Number(at('y'));
    m = Number(at('m'));
    d = Number(at('d'));
    if (at('y').length <= 2) y += 2000;
  }
  if (y < 1000 || m < 1 || m > 12 || d < 1) return Number.NaN;
  const probe = new Date(Date.UTC(y, m - 1, d));
  if (probe.getUTCMonth() !== m - 1 || probe.getUTCDate() !== d) return Number.NaN;
  return `${String(y).padStart(4, '0')}-${pad2(m)}-${pad2(d)}`;
}

/** What the user is asked to type in a day field, e.g. "ДД.ММ.ГГГГ". */
export function dayPattern(locale = getLocale()) {
  const { order, sep } = dayStyle(locale);
  const word = {
    d: t('view.kit.date.dd', 'ДД'),
    m: t('view.kit.date.mm', 'ММ'),
    y: t('view.kit.date.yyyy', 'ГГГГ'),
  };
  return [...order].map((k) => word[k]).join(sep);
}

export function dayProblem(value, locale = getLocale()) {
  const day = parseDay(value, locale);
  if (day === null || !Number.isNaN(day)) return null;
  return t('view.kit.date.invalid', 'Введите дату в виде {pattern}', { pattern: dayPattern(locale) });
}

/** A time of day typed as hours and minutes ("9:05", "09.05", "0905"), as "HH:MM"; null when blank, NaN otherwise. */
export function parseTime(value) {
  if (value === undefined || value === null) return null;
  const s = asciiDigits(String(value).replace(MARKS, '')).trim();
  if (s === '') return null;
  const m = /^(\d{1,2})(?:\s*[:.h]\s*)?(\d{2})$/.exec(s);
  if (!m || Number(m[1]) > 23 || Number(m[2]) > 59) return Number.NaN;
  return `${pad2(Number(m[1]))}:${m[2]}`;
}

export function timeProblem(value) {
  const time = parseTime(value);
  if (time === null || !Number.isNaN(time)) return null;
  return t('view.kit.time.invalid', 'Введите время в виде ЧЧ:ММ, например 09:30');
}

/** A day's day and month alone, in the language's order (a chart's axis). */
export function dayMonthText(month, day, locale = getLocale()) {
  const { order, sep } = dayStyle(locale);
  const parts = { d: pad2(day), m: pad2(month) };
  return [...order].filter((k) => k !== 'y').map((k) => parts[k]).join(sep === '-' ? '-' : sep);
}
