// The start view: stat cards, the sales pulse with the month goal, order and
// lead breakdowns and this device's synchronisation card.
import { isRtl, pluralForm, t } from '../i18n.js';
import {
  html, raw, formatMoney, formatNumber, formatDateTime, errorText,
  checkField, numberInputAttrs, parseNumber, dayMonthText,
  onAction,
} from '../kit.js';
import { navigate } from '../router.js';
import { dashboardSummaryReport, syncStatus, revenueTrendReport } from '../api.js';
import { mayOpen } from '../rights.js';
import {
  PULSE, dashOrderStatuses, LEAD_STATUSES, loadMonthPlan, saveMonthPlan, pulsePoints, pulseTop,
  pulsePaths, gridValues, gridLabelParts, dateLabelIndices, shortDate, peakPoint, periodChange,
  fulfilment, ringDash, statusSegments, breakdownRows, planValue,
} from './pulse.js';

// A day of the chart as day and month in the interface language's order.
const chartDay = (value) => {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(value ?? ''));
  return m ? dayMonthText(Number(m[2]), Number(m[3])) : shortDate(value);
};
import { orderStatusLabel } from './orders-rules.js';

export { loadMonthPlan, saveMonthPlan };


function statCard(label, value, view, hint) {
  const goto = t('view.dashboard.gotoSection', 'Перейти в раздел «{label}»', { label });
  return html`<div class="stat link" data-act="go" data-nav="${view}" tabindex="0" role="button" title="${goto}">
    <div class="stat-label">${label}</div>
    <div class="stat-value">${value}</div>
    ${hint ? html`<div class="stat-hint">${hint}</div>` : ''}
  </div>`;
}

function statCards(summary) {
  return html`<div class="grid stats">
    ${statCard(t('nav.view.orders', 'Заказы'), formatNumber(summary.total_orders), 'orders')}
    ${statCard(t('nav.view.leads', 'Лиды'), formatNumber(summary.total_leads), 'leads')}
    ${statCard(t('nav.view.clients', 'Клиенты'), formatNumber(summary.total_clients), 'clients')}
    ${statCard(
      t('view.dashboard.stat.revenue', 'Выручка'),
      formatMoney(summary.total_revenue),
      'orders',
      t('view.dashboard.revenueHint', 'по выполненным и оплаченным заказам'),
    )}
  </div>`;
}

function breakdown(heading, statuses, labelOf, byStatus) {
  const rows = breakdownRows(statuses, byStatus);
  const sum = rows.reduce((acc, r) => acc + r.count, 0);
  const body = rows.map((r) => {
    const label = labelOf(r.status);
    return html`<div class="brow">
        <span class="blabel" title="${label}">${label}</span>
        <span class="btrack"><span class="bfill" style="width: ${r.width}%"></span></span>
        <span class="bcount">${formatNumber(r.count)}</span>
      </div>`;
  });
  return html`<div class="card">
    <div class="card-title">${heading}</div>
    <div class="breakdown">${body}</div>
    <div class="btotal">${t('view.dashboard.breakdownTotal', 'Итого')}: <b>${formatNumber(sum)}</b></div>
  </div>`;
}

function breakdowns(summary) {
  const leadLabels = new Map(LEAD_STATUSES);
  return html`<div class="grid dash-cols">
    ${breakdown(
      t('view.dashboard.ordersByStatus', 'Заказы по статусам'),
      dashOrderStatuses(summary.orders_by_status),
      (s) => orderStatusLabel(s),
      summary.orders_by_status,
    )}
    ${breakdown(
      t('view.dashboard.leadsByStatus', 'Лиды по статусам'),
      LEAD_STATUSES.map(([s]) => s),
      (s) => t(`lead.status.${s}`, leadLabels.get(s)),
      summary.leads_by_status,
    )}
  </div>`;
}

function syncCard(status) {
  const s = status && typeof status === 'object' ? status : {};
  const hasShop = s.shop_id !== null && s.shop_id !== undefined && s.shop_id !== '';
  const prefix = s.shop_prefix === null || s.shop_prefix === undefined ? '' : String(s.shop_prefix);
  const shop = hasShop
    ? (prefix !== '' ? `${s.shop_id} · ${prefix}` : String(s.shop_id))
    : t('view.dashboard.kv.shopNone', 'не привязана');
  const badge = s.enabled
    ? html`<span class="badge green">${t('view.dashboard.syncEnabled', 'включена')}</span>`
    : html`<span class="badge red">${t('view.dashboard.syncDisabled', 'выключена')}</span>`;
  const pair = (key, fallback, value) => html`<dt>${t(key, fallback)}</dt><dd>${value}</dd>`;
  return html`<div class="card sync-card">
    <div class="card-title">${t('nav.view.sync', 'Синхронизация')}</div>
    <dl class="kv">
      ${pair('view.dashboard.kv.device', 'Устройство',
        html`${s.device_name ?? ''} <span class="muted">(${s.device_id ?? ''})</span>`)}
      ${pair('view.dashboard.kv.shop', 'Торговая точка', shop)}
      ${pair('view.dashboard.kv.status', 'Статус', badge)}
      ${pair('view.dashboard.kv.peers', 'Пиры онлайн', `${formatNumber(s.peers_online)} / ${formatNumber(s.peers_total)}`)}
      ${pair('view.dashboard.kv.lastSync', 'Последняя синхронизация', formatDateTime(s.last_sync_at))}
    </dl>
  </div>`;
}

// Each drawing gets its own gradient ids, so a redrawn card never points at a
// definition of the card it replaced.
let pulseSeq = 0;

function gridLabel(value) {
  const { value: n, thousands } = gridLabelParts(value);
  return thousands ? `${formatNumber(n)}k` : formatNumber(n);
}

const pct = (v) => `${Math.round(v)} %`;

/** The legend of the revenue line: its days counted in the plural form of the interface language. */
export function revenueDaysText(count) {
  const params = { n: formatNumber(count) };
  return pluralForm(count, [
    t('view.dashboard.pulse.legend.revenueDays.one', 'Выручка, ₽ · {n} день', params),
    t('view.dashboard.pulse.legend.revenueDays.few', 'Выручка, ₽ · {n} дня', params),
    t('view.dashboard.pulse.legend.revenueDays.many', 'Выручка, ₽ · {n} дней', params),
  ]);
}

/** "{n} заказ", "{n} заказа", "{n} заказов": the count in the plural form of the interface language. */
export function ordersCountText(count) {
  const params = { n: formatNumber(count) };
  return pluralForm(count, [
    t('view.dashboard.pulse.barOrders.one', '{n} заказ', params),
    t('view.dashboard.pulse.barOrders.few', '{n} заказа', params),
    t('view.dashboard.pulse.barOrders.many', '{n} заказов', params),
  ]);
}

function svgText(x, y, cls, text, anchor = 'start') {
  return html`<text x="${x}" y="${y}" class="${cls}" text-anchor="${anchor}">${text}</text>`;
}

function pulseSvg(points, summary, plan) {
  const id = `pulse${(pulseSeq = (pulseSeq + 1) % 100000)}`;
  const P = PULSE;
  const k = points.length;
  const top = pulseTop(points);
  const { line, area, coords } = pulsePaths(points, top);
  // Shapes and texts apart: a right-to-left language mirrors the drawing, the shapes by one
  // transform and the texts by their x only, so their letters stay readable and each anchor
  // (taken in the text's own direction) keeps its place in the mirror.
  const rtl = isRtl();
  const parts = [];
  const texts = [];
  const label = (x, ...rest) => texts.push(svgText(rtl ? (P.width - Number(x)).toFixed(1) : x, ...rest));

  const defs = (html`<defs>
    <linearGradient id="${id}-area" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" class="pulse-stop-line" stop-opacity="0.42"/>
      <stop offset="1" class="pulse-stop-line" stop-opacity="0"/>
    </linearGradient>
    <linearGradient id="${id}-line" x1="0" y1="0" x2="1" y2="0">
      <stop offset="0" class="pulse-stop-deep"/>
      <stop offset="0.55" class="pulse-stop-line"/>
      <stop offset="1" class="pulse-stop-soft"/>
    </linearGradient>
    <filter id="${id}-glow" x="-20%" y="-20%" width="140%" height="140%">
      <feGaussianBlur stdDeviation="4" result="blur"/>
      <feMerge><feMergeNode in="blur"/><feMergeNode in="SourceGraphic"/></feMerge>
    </filter>
    <clipPath id="${id}-bar"><rect x="${P.barX}" y="${P.barY}" width="${P.barW}" height="${P.barH}" rx="${P.barR}"/></clipPath>
  </defs>`);

  // Zone headers.
  label(P.chartLeft, P.zoneY, 'pulse-zone', t('view.dashboard.pulse.auraZone', '01 · АУРА — ВЫРУЧКА ПО ДНЯМ'));
  label(P.captionRight, P.zoneY, 'pulse-zone',
    t('view.dashboard.pulse.orbitZone', '02 · ОРБИТА — ВЫПОЛНЕНИЕ ЦЕЛИ'), 'end');

  // Grid with its labels, then the baseline.
  gridValues(top).forEach((v, i) => {
    const y = P.gridYs[i];
    parts.push(html`<line x1="${P.chartLeft}" y1="${y}" x2="${P.chartRight}" y2="${y}" class="pulse-grid"/>`);
    label(P.gridLabelX, y + 4, 'pulse-axis', gridLabel(v), 'end');
  });
  parts.push(html`<line x1="${P.chartLeft}" y1="${P.baseline}" x2="${P.chartRight}" y2="${P.baseline}" class="pulse-base"/>`);
  label(P.gridLabelX, P.baseline + 4, 'pulse-axis', '0', 'end');

  // Area, line and the mark of the last day.
  if (area) parts.push(html`<polygon points="${area}" fill="url(#${id}-area)" class="pulse-area"/>`);
  parts.push(html`<polyline points="${line}" fill="none" stroke="url(#${id}-line)" stroke-width="3.6"
    stroke-linecap="round" stroke-linejoin="round" filter="url(#${id}-glow)" class="pulse-line"/>`);
  if (k > 0) {
    const [lx, ly] = coords[k - 1];
    parts.push(html`<circle cx="${lx.toFixed(1)}" cy="${ly.toFixed(1)}" r="12" class="pulse-last-ring"/>`);
    parts.push(html`<circle cx="${lx.toFixed(1)}" cy="${ly.toFixed(1)}" r="6" class="pulse-last-dot"/>`);
  }

  // Date labels.
  for (const i of dateLabelIndices(k)) {
    label(coords[i][0].toFixed(1), P.dateY, 'pulse-axis', chartDay(points[i].date), 'middle');
  }

  if (k === 0) {
    label((P.chartLeft + P.chartRight) / 2, (P.chartTop + P.baseline) / 2, 'pulse-nodata',
      t('view.dashboard.pulse.noData', 'Нет данных за период'), 'middle');
  } else {
    const peak = peakPoint(points);
    label(P.chartLeft + P.chartPad, P.chartTop - 12, 'pulse-peak',
      t('view.dashboard.pulse.peak', 'Пик {date} · {amount}', {
        date: chartDay(peak.date),
        amount: formatMoney(peak.amount),
      }));
    const change = periodChange(points);
    if (change) {
      const text = `${change.up ? '▲' : '▼'} ${t('view.dashboard.pulse.periodDelta', '{n} % за период', {
        n: formatNumber(change.value),
      })}`;
      label(P.chartRight, P.chartTop - 12, change.up ? 'pulse-up' : 'pulse-down', text, 'end');
    }
  }

  parts.push(html`<line x1="${P.dividerX}" y1="16" x2="${P.dividerX}" y2="286" class="pulse-divider" stroke-dasharray="6 6"/>`);

  // Goal rings, drawn from 12 o'clock clockwise.
  const revenue = Number.isFinite(Number(summary.total_revenue)) ? Number(summary.total_revenue) : 0;
  const orders = Number.isFinite(Number(summary.total_orders)) ? Number(summary.total_orders) : 0;
  const revenueGoal = planValue(plan.revenue);
  const ordersGoal = planValue(plan.orders);
  const T = fulfilment(revenue, revenueGoal);
  const J = fulfilment(orders, ordersGoal);
  const rot = `rotate(-90 ${P.ringCx} ${P.ringCy})`;
  parts.push(html`<circle cx="${P.ringCx}" cy="${P.ringCy}" r="${P.outerR}" stroke-width="${P.outerStroke}" class="pulse-track"/>`);
  parts.push(html`<circle cx="${P.ringCx}" cy="${P.ringCy}" r="${P.innerR}" stroke-width="${P.innerStroke}" class="pulse-track"/>`);
  if (T !== null) {
    parts.push(html`<circle cx="${P.ringCx}" cy="${P.ringCy}" r="${P.outerR}" stroke-width="${P.outerStroke}"
      class="pulse-arc pulse-arc--outer" stroke-dasharray="${ringDash(T, P.outerR)}" transform="${rot}"
      filter="url(#${id}-glow)" data-ring="revenue"/>`);
  }
  if (J !== null) {
    parts.push(html`<circle cx="${P.ringCx}" cy="${P.ringCy}" r="${P.innerR}" stroke-width="${P.innerStroke}"
      class="pulse-arc pulse-arc--inner" stroke-dasharray="${ringDash(J, P.innerR)}" transform="${rot}"
      data-ring="orders"/>`);
  }
  label(P.ringCx, P.ringCy + 6, 'pulse-ring-value', T !== null ? pct(T) : '—', 'middle');
  label(P.ringCx, P.ringCy + 26, 'pulse-ring-sub', T !== null
    ? t('view.dashboard.pulse.monthPlan', 'план месяца')
    : t('view.dashboard.pulse.noGoal', 'цель не задана'), 'middle');

  // Right column.
  const [y1, y2, y3, y4, y5, y6] = P.colYs;
  const revenueHead = t('view.dashboard.pulse.revenueLabel', 'ВЫРУЧКА') + (T !== null ? ` · ${pct(T)}` : '');
  label(P.colX, y1, 'pulse-col-label', revenueHead);
  label(P.colX, y2, 'pulse-col-value', formatMoney(revenue));
  label(P.colX, y3, 'pulse-col-label', t('view.dashboard.pulse.monthGoalLabel', 'ЦЕЛЬ МЕСЯЦА'));
  if (revenueGoal !== null) label(P.colX, y4, 'pulse-col-goal', formatMoney(revenueGoal));
  else label(P.colX, y4, 'pulse-col-dim', t('view.dashboard.pulse.notSet', 'не задана'));
  const ordersHead = t('view.dashboard.pulse.ordersLabel', 'ЗАКАЗЫ') + (J !== null ? ` · ${pct(J)}` : '');
  label(P.colX, y5, 'pulse-col-label', ordersHead);
  label(P.colX, y6, 'pulse-col-value', ordersGoal !== null
    ? t('view.dashboard.pulse.ordersOf', '{n} из {total}', { n: formatNumber(orders), total: formatNumber(ordersGoal) })
    : t('view.dashboard.pulse.ordersPcs', '{n} шт.', { n: formatNumber(orders) }));

  // Status bar with its caption.
  const { total, segments } = statusSegments(summary.orders_by_status);
  parts.push(html`<g clip-path="url(#${id}-bar)">
    <rect x="${P.barX}" y="${P.barY}" width="${P.barW}" height="${P.barH}" class="pulse-bar-track"/>
    ${segments.map((s) => html`<rect x="${s.x.toFixed(1)}" y="${P.barY}" width="${s.width.toFixed(1)}" height="${P.barH}"
        class="${`pulse-seg pulse-seg--${s.status}`}" data-status="${s.status}"/>`)}
  </g>`);
  if (total > 0) {
    label(P.barX, P.captionY, 'pulse-caption',
      t('view.dashboard.pulse.barCaption', 'Заказы по статусам'));
    label(P.captionRight, P.captionY, 'pulse-caption', ordersCountText(total), 'end');
  } else {
    label(P.barX, P.captionY, 'pulse-caption',
      t('view.dashboard.pulse.barNoData', 'Заказы по статусам · нет данных'));
  }

  const aria = t('view.dashboard.pulse.ariaLabel', 'Пульс продаж: выручка по дням и выполнение цели месяца');
  const shapes = rtl ? html`<g transform="matrix(-1 0 0 1 ${P.width} 0)">${parts}</g>` : parts;
  const svg = html`<svg class="pulse-svg" viewBox="0 0 ${P.width} ${P.height}" preserveAspectRatio="xMidYMid meet"
    role="img" aria-label="${aria}">${defs}${shapes}${texts}</svg>`;
  return { svg, T, J, k };
}

function legend(k, T, J) {
  const entry = (cls, text) => html`<span class="pulse-lg"><i class="${['pulse-sw', cls]}"></i>${text}</span>`;
  return html`<div class="pulse-legend">
    ${entry('pulse-sw--line', revenueDaysText(k))}
    ${entry('pulse-sw--soft', t('view.dashboard.pulse.legend.trend', 'Тренд по дням'))}
    ${entry('pulse-sw--line', T !== null
      ? t('view.dashboard.pulse.legend.revenueGoal', 'Выручка к цели · {n} %', { n: Math.round(T) })
      : t('view.dashboard.pulse.legend.revenueGoalNone', 'Выручка к цели · не задана'))}
    ${entry('pulse-sw--ice', J !== null
      ? t('view.dashboard.pulse.legend.ordersGoal', 'Заказы к цели · {n} %', { n: Math.round(J) })
      : t('view.dashboard.pulse.legend.ordersGoalNone', 'Заказы к цели · не задана'))}
    ${entry('pulse-sw--up', t('view.dashboard.pulse.legend.statuses', 'Статусы заказов'))}
  </div>`;
}

function pulseCard(trend, summary, plan, windowDays = 14) {
  const points = pulsePoints(trend, windowDays);
  const safeSummary = summary && typeof summary === 'object' ? summary : {};
  const safePlan = plan && typeof plan === 'object' ? plan : { revenue: null, orders: null };
  const { svg, T, J, k } = pulseSvg(points, safeSummary, safePlan);
  const goal = (v) => (planValue(v) === null ? '' : String(planValue(v)));
  return html`<div class="pulse-card" data-pulse-card>
    <div class="pulse-head">
      <div class="pulse-head-text">
        <div class="pulse-title">${t('view.dashboard.pulse.title', 'Пульс продаж')}</div>
        <div class="pulse-sub">${t('view.dashboard.pulse.subtitle', 'Выручка по дням и выполнение цели месяца')}</div>
      </div>
      <button type="button" class="btn small" data-act="plan" data-pulse-plan="toggle">${t('view.dashboard.pulse.planButton', 'Цель месяца')}</button>
    </div>
    <div class="pulse-plan-edit" data-pulse-edit hidden>
      <label>${t('view.dashboard.pulse.plan.revenueLabel', 'Цель по выручке, ₽')}
        <input${raw(numberInputAttrs({ type: 'money', min: 0, value: goal(safePlan.revenue), placeholder: t('view.dashboard.pulse.plan.revenuePlaceholder', 'например 1780000') }))} data-pulse-input="revenue" />
      </label>
      <label>${t('view.dashboard.pulse.plan.ordersLabel', 'Цель по заказам, шт.')}
        <input${raw(numberInputAttrs({ type: 'int', min: 0, value: goal(safePlan.orders), placeholder: t('view.dashboard.pulse.plan.ordersPlaceholder', 'например 488') }))} data-pulse-input="orders" />
      </label>
      <span class="pulse-plan-actions">
        <button type="button" class="btn small primary" data-act="plan" data-pulse-plan="save">${t('action.save', 'Сохранить')}</button>
        <button type="button" class="btn small" data-act="plan" data-pulse-plan="cancel">${t('action.cancel', 'Отмена')}</button>
      </span>
    </div>
    <div class="pulse-canvas">${svg}</div>
    ${legend(k, T, J)}
  </div>`;
}

/** The pulse card as markup, from the trend, the summary, the plan and a window of days. */
export const renderPulseCard = (trend, summary, plan, windowDays = 14) => String(pulseCard(trend, summary, plan, windowDays));

function wire(container, data) {
  const go = (el) => {
    const view = el.getAttribute('data-nav');
    Promise.resolve()
      .then(() => navigate(view))
      .catch(() => {
        // The router leaves a failed view's own message in its container.
      });
  };
  onAction(container, {
    plan: (btn) => onPlanAction(container, btn.getAttribute('data-pulse-plan'), data),
    go: (nav) => go(nav),
  });
  // A card is a button to the keyboard too.
  container.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ' && event.key !== 'Spacebar') return;
    const target = event.target instanceof Element ? event.target : null;
    const nav = target?.closest('[data-nav]');
    if (!nav || !container.contains(nav)) return;
    event.preventDefault();
    go(nav);
  });
}

function onPlanAction(container, action, data) {
  const card = container.querySelector('[data-pulse-card]');
  if (!card) return;
  const editor = card.querySelector('[data-pulse-edit]');
  if (action === 'toggle') {
    editor.hidden = !editor.hidden;
    if (!editor.hidden) editor.querySelector('input')?.focus();
  } else if (action === 'cancel') {
    editor.hidden = true;
  } else if (action === 'save') {
    const boxes = [...card.querySelectorAll('[data-pulse-input]')];
    if (!boxes.map(checkField).every(Boolean)) return;
    const read = (name) => parseNumber(card.querySelector(`[data-pulse-input="${name}"]`)?.value) ?? '';
    const plan = saveMonthPlan({ revenue: read('revenue'), orders: read('orders') });
    const holder = document.createElement('div');
    holder.innerHTML = renderPulseCard(data.trend, data.summary, plan);
    card.replaceWith(holder.firstElementChild);
  }
}

export async function render(container) {
  container.innerHTML = String(html`<div class="empty">${t('state.loading', 'Загрузка…')}</div>`);
  // The figures come from the report commands: without their right the dashboard shows none.
  const figures = mayOpen('reports');
  const none = Promise.resolve(null);
  const [summaryRes, syncRes, trendRes] = await Promise.allSettled([
    figures ? dashboardSummaryReport(null) : none,
    syncStatus(),
    figures ? revenueTrendReport(null, null, null) : none,
  ]);
  const failed = [summaryRes, syncRes].find((r) => r?.status === 'rejected');
  if (failed) {
    container.innerHTML = String(html`<div class="empty">${t('state.loadError', 'Ошибка загрузки: {error}', {
      error: errorText(failed.reason),
    })}</div>`);
    return;
  }
  const summary = summaryRes.value && typeof summaryRes.value === 'object' ? summaryRes.value : {};
  const trend = trendRes.status === 'fulfilled' ? trendRes.value : [];
  const data = { summary, trend };
  // Plain markup rather than mount(): the node tests draw into a bare object.
  container.innerHTML = String(html`<div class="dashboard">
    ${figures ? statCards(summary) : ''}
    ${figures ? pulseCard(trend, summary, loadMonthPlan()) : ''}
    ${figures ? breakdowns(summary) : ''}
    ${syncCard(syncRes.value)}
  </div>`);
  wire(container, data);
}
