// What the reports view computes without a page: the report types, the default period,
// the displayed dates, and the figures, shares and bar sizes of the three reports. Kept
// apart from the view so node tests reach it.
import { isoDayText, ltrText } from '../kit/numbers.js';
import { localDay as localDate } from '../kit/format.js';

export const REPORT_TYPES = Object.freeze([
  Object.freeze({ key: 'revenue', label: 'Выручка по точкам' }),
  Object.freeze({ key: 'top', label: 'Топ товаров' }),
  Object.freeze({ key: 'trend', label: 'Динамика выручки' }),
]);

export const isReportType = (key) => REPORT_TYPES.some((type) => type.key === key);

export const TOP_LIMIT = 10;
export const CHART_HEIGHT = 150;
const MIN_BAR_PX = 2;
const MIN_SHARE_BAR = 2;

const missing = (v) => v === undefined || v === null;

/** A number of the reply, 0 when it is not one. */
export function toFinite(value) {
  if (missing(value) || typeof value === 'boolean') return 0;
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

/** A local calendar date in the form of a date input. */
export { localDate };

/** Thirty days ending today, by the local date. */
export function defaultPeriod(now = new Date()) {
  const from = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 29);
  return { from: localDate(from), to: localDate(now) };
}

/** year-month-day as the interface language writes a day; any other text unchanged, an empty one as "—". */
export function displayDate(value) {
  if (missing(value) || value === '') return '—';
  const text = String(value);
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  return m ? ltrText(isoDayText(text)) : text;
}

/** The choice a report runs with, as the commands take it. */
export function reportArgs({ shop, from, to }) {
  const shopText = missing(shop) ? '' : String(shop);
  const shopId = shopText === '' ? null : Number(shopText);
  return {
    shopId: Number.isFinite(shopId) ? shopId : null,
    dateFrom: missing(from) || from === '' ? null : String(from),
    dateTo: missing(to) || to === '' ? null : String(to),
  };
}

// A list reply, anything else counting as no rows.
const rowsOf = (reply) => (Array.isArray(reply) ? reply.filter((r) => r && typeof r === 'object') : []);

/** Share of the sum rounded to one decimal, 0 when the sum is 0. */
export function sharePercent(value, sum) {
  if (sum === 0) return 0;
  return Math.round((value / sum) * 1000) / 10;
}

/** Width of a share bar in per cent of the leader's, at least 2. */
export function shareBar(value, leaderTotal) {
  const top = leaderTotal === 0 ? 1 : leaderTotal;
  return Math.max(MIN_SHARE_BAR, Math.round((value / top) * 100));
}

/** Height of a trend bar in pixels, at least 2. */
export function barHeight(amount, largest) {
  const top = largest === 0 ? 1 : largest;
  return Math.max(MIN_BAR_PX, Math.round((amount / top) * CHART_HEIGHT));
}

/** Revenue rows largest first, each with its share and bar; null without rows. */
export function revenueFigures(reply) {
  const rows = rowsOf(reply)
    .map((r) => ({ name: missing(r.shop__name) ? '—' : String(r.shop__name), total: toFinite(r.total), deleted: r.shop__deleted === true }))
    .sort((a, b) => b.total - a.total);
  if (!rows.length) return null;
  const sum = rows.reduce((acc, r) => acc + r.total, 0);
  const leader = rows[0];
  return {
    sum,
    count: rows.length,
    leader,
    rows: rows.map((r) => ({ ...r, share: sharePercent(r.total, sum), bar: shareBar(r.total, leader.total) })),
  };
}

/** Top-product rows in the order received with their sums; null without rows. */
export function topFigures(reply) {
  const rows = rowsOf(reply).map((r, i) => ({
    position: i + 1,
    name: missing(r.product_name) ? '—' : String(r.product_name),
    article: missing(r.article) ? '—' : String(r.article),
    quantity: toFinite(r.quantity),
    amount: toFinite(r.total_amount),
  }));
  if (!rows.length) return null;
  return {
    count: rows.length,
    quantity: rows.reduce((acc, r) => acc + r.quantity, 0),
    amount: rows.reduce((acc, r) => acc + r.amount, 0),
    rows,
  };
}

/** Trend days in the order received with their bars and sums; null without rows. */
export function trendFigures(reply) {
  const days = rowsOf(reply).map((r) => {
    const shown = displayDate(r.date);
    return { date: missing(r.date) ? '' : String(r.date), shown, label: shown.slice(0, 5), count: toFinite(r.count), amount: toFinite(r.amount) };
  });
  if (!days.length) return null;
  const largest = days.reduce((acc, d) => Math.max(acc, d.amount), 0);
  return {
    amount: days.reduce((acc, d) => acc + d.amount, 0),
    count: days.reduce((acc, d) => acc + d.count, 0),
    days: days.length,
    rows: days.map((d) => ({ ...d, height: barHeight(d.amount, largest) })),
  };
}
