// Money, quantities and dates as the interface language writes them.
import { dayText, formatDecimal, ltrText } from './numbers.js';
import { pad2 } from './text.js';

const NBSP = '\u00a0';

function toNumber(value) {
  if (value === undefined) return null;
  let n;
  try {
    n = Number(value);
  } catch {
    return null;
  }
  return Number.isFinite(n) ? n : null;
}

export function formatMoney(value) {
  const n = toNumber(value);
  return n === null ? '—' : ltrText(`${formatDecimal(n, { decimals: 2 })}${NBSP}₽`);
}

export function formatNumber(value) {
  const n = toNumber(value);
  return n === null ? '—' : ltrText(formatDecimal(n, { decimals: 3, trim: true }));
}

const ISO_RE =
  /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?(Z|[+-]\d{2}(?::?\d{2})?)?)?$/;

/** The instant an ISO-8601 text names, or null. A date alone is midnight UTC. */
export function parseIsoDateTime(text) {
  const m = ISO_RE.exec(text);
  if (!m) return null;
  const [, y, mo, d, h, mi, s, frac, zone] = m;
  const year = Number(y);
  const month = Number(mo);
  const day = Number(d);
  const hour = h === undefined ? 0 : Number(h);
  const minute = mi === undefined ? 0 : Number(mi);
  const second = s === undefined ? 0 : Number(s);
  const ms = frac === undefined ? 0 : Math.floor(Number(`0.${frac}`) * 1000);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 60) return null;
  const probe = new Date(Date.UTC(year, month - 1, day));
  if (probe.getUTCMonth() !== month - 1) return null;
  let date;
  if (h === undefined) {
    date = new Date(Date.UTC(year, month - 1, day));
  } else if (zone === undefined) {
    date = new Date(year, month - 1, day, hour, minute, second, ms);
  } else {
    let offset = 0;
    if (zone !== 'Z') {
      const sign = zone[0] === '-' ? -1 : 1;
      const digits = zone.slice(1).replace(':', '');
      offset = sign * (Number(digits.slice(0, 2)) * 60 + Number(digits.slice(2) || 0));
    }
    date = new Date(Date.UTC(year, month - 1, day, hour, minute, second, ms) - offset * 60000);
  }
  return Number.isNaN(date.getTime()) ? null : date;
}

const PLAIN_DAY_RE = /^(\d{4})-(\d{2})-(\d{2})$/;
const LEADING_DAY_RE = /^(\d{4})-(\d{2})-(\d{2})/;

/** An instant as local day and time; a plain date is a calendar day and shows as that day. */
export function formatDateTime(value) {
  if (value === undefined || value === null || value === '') return '—';
  const text = String(value)
    .trim()
    .replace(' ', 'T')
    .replace(/\.\d+Z$/, 'Z');
  const plain = PLAIN_DAY_RE.exec(text);
  if (plain && parseIsoDateTime(text)) return ltrText(dayText(plain[1], Number(plain[2]), Number(plain[3])));
  const date = parseIsoDateTime(text);
  if (!date) return String(value);
  return ltrText(
    `${dayText(date.getFullYear(), date.getMonth() + 1, date.getDate())} ` +
    `${pad2(date.getHours())}:${pad2(date.getMinutes())}`,
  );
}

/**
 * A calendar day (due dates, delivery dates): the day its first ten characters name, as
 * the language writes a day (DD.MM.YYYY in Russian), with no time-zone conversion; any other
 * text as formatDateTime shows it.
 */
export function formatDay(value) {
  const m = LEADING_DAY_RE.exec(value === undefined || value === null ? '' : String(value).trim());
  return m ? ltrText(dayText(m[1], Number(m[2]), Number(m[3]))) : formatDateTime(value);
}

/** A moment's calendar day in the local time zone, as YYYY-MM-DD. */
export const localDay = (date = new Date()) =>
  `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
