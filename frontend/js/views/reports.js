// Reports over a period: revenue per trade point, the best-selling products and the daily
// revenue trend, each as key figures and a table, the trend also as a bar chart.
import { listShops, revenueReport, topProductsReport, revenueTrendReport } from '../api.js';
import { t } from '../i18n.js';
import {
  html, raw, mount, asList, emptyState, reportEmptyState, skeleton, errorText, isForbiddenError, formatMoney, formatNumber,
  startDrawing, dateInputHtml, dateValue, setDateValue, openDatePicker, checkField,
  onAction,
} from '../kit.js';
import {
  REPORT_TYPES, TOP_LIMIT, isReportType, defaultPeriod, reportArgs, revenueFigures, topFigures, trendFigures,
} from './reports-model.js';


// The last choice, for as long as the page lives.
let remembered = null;

const percent = (n) => `${formatNumber(n)}%`;

/** The choice a fresh drawing starts with: the remembered one, blank dates taking the default. */
export function initialChoice(saved = remembered, now = new Date()) {
  const period = defaultPeriod(now);
  const s = saved ?? {};
  return {
    type: isReportType(s.type) ? s.type : 'revenue',
    shop: s.shop === undefined || s.shop === null ? '' : String(s.shop),
    from: s.from ? String(s.from) : period.from,
    to: s.to ? String(s.to) : period.to,
  };
}

function load(choice) {
  const { shopId, dateFrom, dateTo } = reportArgs(choice);
  if (choice.type === 'top') return topProductsReport(shopId, dateFrom, dateTo, TOP_LIMIT);
  if (choice.type === 'trend') return revenueTrendReport(shopId, dateFrom, dateTo);
  return revenueReport(shopId, dateFrom, dateTo);
}

const kpi = (label, value, hint) => html`<div class="report-kpi">
  <div class="stat-label">${label}</div>
  <div class="stat-value">${value}</div>
  ${hint === undefined ? '' : html`<div class="stat-hint">${hint}</div>`}
</div>`;

const kpis = (items) => html`<div class="report-kpis">${items}</div>`;

const table = (head, body, foot) => html`<div class="table-wrap list-table-wrap"><table class="data-table list-table report-table">
  <thead><tr>${head}</tr></thead>
  <tbody>${body}</tbody>
  <tfoot>${foot}</tfoot>
</table></div>`;

// A deleted trade point keeps its revenue under its name, marked as the revenue PDF marks it.
const shopName = (r) => (r.deleted ? `${r.name} ${t('view.reports.deletedShop', '(удалена)')}` : r.name);

function revenueReportHtml(f) {
  return html`${kpis([
    kpi(t('view.reports.kpi.periodRevenue', 'Выручка за период'), formatMoney(f.sum), t('view.reports.kpi.completedHint', 'по выполненным и оплаченным заказам')),
    kpi(t('view.reports.kpi.shopsWithSales', 'Точек с продажами'), formatNumber(f.count)),
    kpi(t('view.reports.kpi.leader', 'Лидер периода'), formatMoney(f.leader.total), shopName(f.leader)),
  ])}
  ${table(
    html`<th>${t('view.reports.col.shop', 'Точка')}</th><th class="num">${t('view.reports.col.revenue', 'Выручка')}</th><th class="col-share">${t('view.reports.col.share', 'Доля')}</th>`,
    f.rows.map((r) => html`<tr>
      <td>${shopName(r)}</td>
      <td class="num">${formatMoney(r.total)}</td>
      <td class="col-share" title="${t('view.reports.shareOfRevenue', '{n}% от выручки', { n: formatNumber(r.share) })}">
        <span class="share-track"><span class="share-bar" style="width: ${r.bar}%"></span></span>
        <span class="share-text">${percent(r.share)}</span>
      </td>
    </tr>`),
    html`<tr class="report-total"><td>${t('view.reports.total', 'Итого')}</td><td class="num"><b>${formatMoney(f.sum)}</b></td><td class="col-share"></td></tr>`,
  )}`;
}

function topReportHtml(f) {
  return html`${kpis([
    kpi(t('view.reports.kpi.itemsSold', 'Позиций продано'), formatNumber(f.count)),
    kpi(t('view.reports.kpi.units', 'Единиц товара'), formatNumber(f.quantity)),
    kpi(t('view.reports.kpi.salesAmount', 'Сумма продаж'), formatMoney(f.amount)),
  ])}
  ${table(
    html`<th class="num">${t('view.reports.col.position', '№')}</th><th>${t('view.reports.col.name', 'Наименование')}</th><th>${t('view.reports.col.article', 'Артикул')}</th><th class="num">${t('view.reports.col.quantity', 'Кол-во')}</th><th class="num">${t('view.reports.col.amount', 'Сумма')}</th>`,
    f.rows.map((r) => html`<tr>
      <td class="num">${r.position}</td>
      <td>${r.name}</td>
      <td>${r.article}</td>
      <td class="num">${formatNumber(r.quantity)}</td>
      <td class="num">${formatMoney(r.amount)}</td>
    </tr>`),
    html`<tr class="report-total"><td colspan="3">${t('view.reports.total', 'Итого')}</td><td class="num"><b>${formatNumber(f.quantity)}</b></td><td class="num"><b>${formatMoney(f.amount)}</b></td></tr>`,
  )}`;
}

function trendReportHtml(f) {
  return html`${kpis([
    kpi(t('view.reports.kpi.periodRevenue', 'Выручка за период'), formatMoney(f.amount)),
    kpi(t('view.reports.kpi.ordersCompleted', 'Заказов выполнено'), formatNumber(f.count)),
    kpi(t('view.reports.kpi.daysWithSales', 'Дней с продажами'), formatNumber(f.days)),
  ])}
  <div class="trend-chart" role="img" aria-label="${t('view.reports.chartLabel', 'Выручка по дням')}">
    <div class="trend-columns">${f.rows.map((d) => html`<div class="trend-col" title="${`${d.shown} — ${formatMoney(d.amount)}`}">
      <div class="trend-bar-box"><div class="trend-bar" style="height: ${d.height}px"></div></div>
      <div class="trend-label">${d.label}</div>
    </div>`)}</div>
  </div>
  ${table(
    html`<th>${t('view.reports.col.date', 'Дата')}</th><th class="num">${t('view.reports.col.orders', 'Заказов')}</th><th class="num">${t('view.reports.col.revenue', 'Выручка')}</th>`,
    f.rows.map((d) => html`<tr>
      <td class="nowrap">${d.shown}</td>
      <td class="num">${formatNumber(d.count)}</td>
      <td class="num">${formatMoney(d.amount)}</td>
    </tr>`),
    html`<tr class="report-total"><td>${t('view.reports.total', 'Итого')}</td><td class="num"><b>${formatNumber(f.count)}</b></td><td class="num"><b>${formatMoney(f.amount)}</b></td></tr>`,
  )}`;
}

/** The output of a report's reply: its drawing, or the empty block of its type. */
export function reportHtml(type, reply) {
  const draw = { revenue: [revenueFigures, revenueReportHtml], top: [topFigures, topReportHtml], trend: [trendFigures, trendReportHtml] };
  const [figures, drawing] = draw[isReportType(type) ? type : 'revenue'];
  const f = figures(reply);
  return f ? drawing(f) : raw(emptyState(reportEmptyState(type)));
}

/** The error block of a failed report; its button repeats the run. */
export function reportErrorHtml(error) {
  return raw(emptyState({
    icon: 'alert',
    tone: 'danger',
    title: t('view.reports.error', 'Не удалось построить отчёт'),
    description: `${errorText(error)} ${t('view.reports.errorHint', 'Попробуйте изменить период или повторить запрос.')}`,
    primaryAction: isForbiddenError(error) ? undefined : { label: t('view.reports.retry', 'Повторить'), dataset: { act: 'retry', retry: '1' } },
  }));
}

export async function render(container) {
  const choice = initialChoice();
  let shops = [];
  try {
    shops = asList(await listShops());
  } catch {
    // Without the list only "Все точки" is offered.
  }

  const typeLabel = t('view.reports.typeLabel', 'Тип отчёта');
  const shopLabel = t('view.reports.shopLabel', 'Точка продаж');
  const fromLabel = t('view.reports.from', 'Начало периода');
  const toLabel = t('view.reports.to', 'Конец периода');
  const root = mount(container, html`<div class="reports-view">
    <div class="toolbar list-toolbar report-toolbar">
      <select id="reportType" class="list-filter" title="${typeLabel}" aria-label="${typeLabel}">
        ${REPORT_TYPES.map((type) => html`<option value="${type.key}">${t(`view.reports.type.${type.key}`, type.label)}</option>`)}
      </select>
      <select id="reportShop" class="list-filter" title="${shopLabel}" aria-label="${shopLabel}">
        <option value="">${t('view.reports.allShops', 'Все точки')}</option>
        ${shops.filter((s) => s && typeof s === 'object').map((s) => html`<option value="${s.id}">${s.name}</option>`)}
      </select>
      ${raw(dateInputHtml({ id: 'reportFrom', label: fromLabel }))}
      ${raw(dateInputHtml({ id: 'reportTo', label: toLabel }))}
    </div>
    <div id="reportOutput" class="report-output" aria-live="polite"></div>
  </div>`).firstElementChild;

  const controls = {
    type: root.querySelector('#reportType'),
    shop: root.querySelector('#reportShop'),
    from: root.querySelector('#reportFrom'),
    to: root.querySelector('#reportTo'),
  };
  const output = root.querySelector('#reportOutput');
  for (const [name, el] of Object.entries(controls)) {
    if (name === 'from' || name === 'to') setDateValue(el, choice[name]);
    else el.value = choice[name];
  }
  // A trade point no longer offered falls back to all.
  if (controls.shop.value !== choice.shop) controls.shop.value = '';

  const run = async (current) => {
    remembered = { ...current };
    const stale = startDrawing(output);
    mount(output, raw(skeleton({ type: 'card', cards: 3 })));
    let reply;
    try {
      reply = await load(current);
    } catch (err) {
      if (stale()) return;
      mount(output, reportErrorHtml(err));
      // The message is drawn anew with each failure and retries what failed.
      onAction(output.firstElementChild, { retry: () => run(current) });
      return;
    }
    if (!stale()) mount(output, reportHtml(current.type, reply));
  };
  const fromControls = () => ({
    type: controls.type.value, shop: controls.shop.value, from: dateValue(controls.from), to: dateValue(controls.to),
  });

  // A day box tells of a new day once its text reads as one (or was emptied).
  for (const el of Object.values(controls)) {
    el.addEventListener('change', () => {
      if (el.dataset.dateText !== undefined && !checkField(el)) return;
      run(fromControls());
    });
  }
  onAction(output, { period: () => {
    controls.from.focus();
    openDatePicker(controls.from);
  } });

  await run(fromControls());
}
