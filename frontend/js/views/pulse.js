// Numbers behind the dashboard's sales pulse card and the month plan. No DOM
// and no imports, so the geometry can be checked on its own.

export const MONTH_PLAN_KEY = 'tarvik.pulse.month-plan.v1';
export const PULSE_WINDOW_DAYS = 14;

// Drawing units of the pulse image (view box 1040 × 300).
export const PULSE = Object.freeze({
  width: 1040,
  height: 300,
  chartLeft: 76,
  chartRight: 596,
  chartPad: 16,
  chartTop: 56,
  baseline: 232,
  gridYs: [56, 100, 144, 188],
  gridLabelX: 68,
  dateY: 272,
  maxDateLabels: 7,
  dividerX: 604,
  ringCx: 712,
  ringCy: 150,
  outerR: 72,
  outerStroke: 22,
  innerR: 46,
  innerStroke: 14,
  colX: 804,
  colYs: [84, 108, 140, 164, 196, 220],
  barX: 620,
  barY: 232,
  barW: 416,
  barH: 14,
  barR: 7,
  captionY: 268,
  captionRight: 1036,
  zoneY: 26,
});

// Order statuses of the dashboard in display order, with their pulse bar colours.
export const DASH_ORDER_STATUSES = [
  'pending', 'new', 'confirmed', 'in_progress', 'assembled', 'delivered', 'completed', 'cancelled',
];

export const LEAD_STATUSES = [
  ['new', 'Новый'],
  ['contacted', 'Связались'],
  ['qualified', 'Квалифицирован'],
  ['negotiation', 'Переговоры'],
  ['deal', 'Сделка → Заказ'],
  ['lost', 'Потерян'],
  ['junk', 'Некачественный'],
];

/** A goal: a finite number above zero, anything else means "not set". */
export function planValue(value) {
  if (value === null || value === undefined || typeof value === 'boolean') return null;
  if (typeof value === 'string' && value.trim() === '') return null;
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : null;
}

export function parseMonthPlan(text) {
  let raw = null;
  try {
    raw = text ? JSON.parse(text) : null;
  } catch {
    raw = null;
  }
  if (!raw || typeof raw !== 'object') return { revenue: null, orders: null };
  return { revenue: planValue(raw.revenue), orders: planValue(raw.orders) };
}

function defaultStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function loadMonthPlan(storage = defaultStorage()) {
  let text = null;
  try {
    text = storage ? storage.getItem(MONTH_PLAN_KEY) : null;
  } catch {
    text = null;
  }
  return parseMonthPlan(text);
}

export function saveMonthPlan(plan, storage = defaultStorage()) {
  const clean = { revenue: planValue(plan?.revenue), orders: planValue(plan?.orders) };
  try {
    storage?.setItem(MONTH_PLAN_KEY, JSON.stringify(clean));
  } catch {
    // A full or locked storage only loses the goal on this computer.
  }
  return clean;
}

const finite = (v) => {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
};

/** Trend rows as the chart's points: dated, sorted by date, the last `windowDays`. */
export function pulsePoints(trend, windowDays = PULSE_WINDOW_DAYS) {
  let rows = trend;
  if (rows && !Array.isArray(rows) && typeof rows === 'object') {
    rows = rows.days ?? rows.items ?? rows.rows;
  }
  if (!Array.isArray(rows)) return [];
  const points = rows
    .filter((r) => r && r.date !== null && r.date !== undefined && String(r.date) !== '')
    .map((r) => ({ date: String(r.date), amount: finite(r.amount), count: finite(r.count) }));
  points.sort((a, b) => (a.date < b.date ? -1 : a.date > b.date ? 1 : 0));
  return points.slice(-windowDays);
}

/** The smallest of 1, 2, 2.5, 5, 10 times a power of ten that is not below the value. */
export function niceCeiling(value) {
  const v = value > 0 ? value : 1;
  let p = 10 ** Math.floor(Math.log10(v));
  // log10 can land a hair below an exact power of ten.
  if (p * 10 <= v) p *= 10;
  if (p > v) p /= 10;
  const m = v / p;
  for (const step of [1, 2, 2.5, 5, 10]) {
    // A little slack absorbs float noise such as 3 / 0.1.
    if (step >= m - 1e-9) return p * step;
  }
  return p * 10;
}

export function pulseTop(points) {
  const max = points.reduce((acc, p) => Math.max(acc, p.amount), 0);
  return niceCeiling(max > 0 ? max : 1);
}

export function pointX(i, k) {
  if (k <= 1) return 336;
  return 92 + (488 * i) / (k - 1);
}

export function pointY(amount, top) {
  const share = Math.min(1, Math.max(0, amount / top));
  return PULSE.baseline - share * 176;
}

const one = (n) => n.toFixed(1);

/** Polyline and closed area of the chart as SVG point lists. */
export function pulsePaths(points, top) {
  const k = points.length;
  if (k === 0) {
    return { line: '92,232 580,232', area: '', coords: [] };
  }
  const coords = points.map((p, i) => [pointX(i, k), pointY(p.amount, top)]);
  const line = coords.map(([x, y]) => `${one(x)},${one(y)}`).join(' ');
  const lastX = one(coords[k - 1][0]);
  const firstX = one(coords[0][0]);
  const area = `${line} ${lastX},${PULSE.baseline} ${firstX},${PULSE.baseline}`;
  return { line, area, coords };
}

/** Grid values from the top line down: top, ¾, ½, ¼. */
export function gridValues(top) {
  return [top, top * 0.75, top * 0.5, top * 0.25];
}

/** A grid label as a number to format plus whether it is in thousands. */
export function gridLabelParts(value) {
  if (value >= 1000) return { value: Math.round((value / 1000) * 100) / 100, thousands: true };
  return { value: Math.round(value), thousands: false };
}

/** Indices of the points that get a date label: at most seven, spread evenly. */
export function dateLabelIndices(k) {
  const m = Math.min(PULSE.maxDateLabels, k);
  if (m <= 0) return [];
  if (m === 1) return [0];
  const out = [];
  for (let a = 0; a < m; a += 1) {
    const idx = Math.round((a * (k - 1)) / (m - 1));
    if (!out.includes(idx)) out.push(idx);
  }
  return out;
}

/** Day and month as "dd.mm". */
export function shortDate(text) {
  const s = String(text ?? '');
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(s.slice(0, 10));
  if (m) return `${m[3]}.${m[2]}`;
  const d = new Date(s);
  if (!Number.isNaN(d.getTime())) {
    return `${String(d.getDate()).padStart(2, '0')}.${String(d.getMonth() + 1).padStart(2, '0')}`;
  }
  return s;
}

/** The earliest point with the largest amount. */
export function peakPoint(points) {
  let best = null;
  for (const p of points) if (!best || p.amount > best.amount) best = p;
  return best;
}

/** Change from the first to the last point, or null when the first is not above 0. */
export function periodChange(points) {
  if (points.length === 0 || !(points[0].amount > 0)) return null;
  const first = points[0].amount;
  const last = points[points.length - 1].amount;
  const w = ((last - first) / first) * 100;
  return { up: w >= 0, value: Math.abs(Math.round(w * 10) / 10) };
}

/** Fulfilment in per cent, or null when the goal is not set. */
export function fulfilment(total, goal) {
  const g = planValue(goal);
  if (g === null) return null;
  return (finite(total) / g) * 100;
}

/** stroke-dasharray of a ring arc showing a percentage. */
export function ringDash(percent, radius) {
  const c = 2 * Math.PI * radius;
  const arc = (Math.min(100, Math.max(0, percent)) / 100) * c;
  return `${arc.toFixed(1)} ${(c - arc).toFixed(1)}`;
}

/**
 * Segments of the orders status bar: statuses with a count above 0 in display
 * order; every segment gets at least 2 % of the bar, the rest share the width,
 * and all but the last leave a 3-unit gap.
 */
/**
 * The order statuses the dashboard lists: its eight, then every other status that orders hold
 * (an imported paid sale, a return …), so the breakdown adds up to all the orders.
 */
export function dashOrderStatuses(byStatus) {
  const src = byStatus && typeof byStatus === 'object' ? byStatus : {};
  const extra = Object.keys(src).filter((s) => !DASH_ORDER_STATUSES.includes(s) && finite(src[s]) > 0);
  return [...DASH_ORDER_STATUSES, ...extra];
}

export function statusSegments(byStatus) {
  const src = byStatus && typeof byStatus === 'object' ? byStatus : {};
  const items = dashOrderStatuses(src)
    .map((status) => ({ status, count: finite(src[status]) }))
    .filter((s) => s.count > 0);
  const total = items.reduce((acc, s) => acc + s.count, 0);
  if (total <= 0) return { total: 0, segments: [] };
  const raw = items.map((s) => Math.max(PULSE.barW * 0.02, (s.count / total) * PULSE.barW));
  const scale = PULSE.barW / raw.reduce((a, b) => a + b, 0);
  let x = PULSE.barX;
  const segments = items.map((s, i) => {
    const full = raw[i] * scale;
    const seg = { ...s, x, full, width: i === items.length - 1 ? full : Math.max(0, full - 3) };
    x += full;
    return seg;
  });
  return { total, segments };
}

/** One breakdown row per listed status, with its bar width in per cent of the largest. */
export function breakdownRows(statuses, byStatus) {
  const src = byStatus && typeof byStatus === 'object' ? byStatus : {};
  const counts = statuses.map((s) => finite(src[s]));
  const max = Math.max(1, ...counts);
  return statuses.map((status, i) => ({
    status,
    count: counts[i],
    width: Math.round((counts[i] / max) * 100),
  }));
}
