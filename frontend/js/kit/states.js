// Empty states and loading skeletons.
import { escapeHtml, own } from './text.js';
import { EMPTY_STATE_ICONS } from './icons.js';
import { t } from '../i18n.js';

const kebab = (key) => String(key).replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`);

function actionButton(action, cls) {
  if (!action || !action.label) return '';
  const data = Object.entries(action.dataset ?? {})
    .map(([k, v]) => ` data-${escapeHtml(kebab(k))}="${escapeHtml(v)}"`)
    .join('');
  return `<button type="button" class="${cls}"${data}>${escapeHtml(action.label)}</button>`;
}

function emptyIcon(icon, tone) {
  if (icon === undefined || icon === null || icon === '') {
    return EMPTY_STATE_ICONS[tone === 'danger' ? 'alert' : tone === 'success' ? 'check' : 'inbox'];
  }
  const text = String(icon);
  if (text.trim().startsWith('<')) return text;
  return own(EMPTY_STATE_ICONS, text) ? EMPTY_STATE_ICONS[text] : EMPTY_STATE_ICONS.inbox;
}

export function emptyState({
  icon,
  title = t('view.kit.noData', 'Нет данных'),
  description = '',
  primaryAction,
  secondaryAction,
  tone = 'neutral',
} = {}) {
  const actions = actionButton(primaryAction, 'btn primary') + actionButton(secondaryAction, 'btn');
  return (
    `<div class="empty-state empty-state--${escapeHtml(tone)}" role="${tone === 'danger' ? 'alert' : 'status'}">` +
    `<div class="empty-state__icon" aria-hidden="true">${emptyIcon(icon, tone)}</div>` +
    `<div class="empty-state__title">${escapeHtml(title)}</div>` +
    `${description ? `<div class="empty-state__desc">${escapeHtml(description)}</div>` : ''}` +
    `${primaryAction || secondaryAction ? `<div class="empty-state__actions">${actions}</div>` : ''}` +
    '</div>'
  );
}

const REPORT_PRESETS = {
  revenue: () => ({
    tone: 'brand',
    icon: 'chart',
    title: t('view.kit.report.revenue.title', 'Нет продаж за выбранный период'),
    description: t('view.kit.report.revenue.text', 'Измените период или добавьте продажи в систему'),
  }),
  top_products: () => ({
    tone: 'brand',
    icon: 'goods',
    title: t('view.kit.report.top.title', 'Нет данных по топу товаров'),
    description: t('view.kit.report.top.text', 'Здесь появятся самые продаваемые позиции за период'),
  }),
  trend: () => ({
    tone: 'brand',
    icon: 'chart',
    title: t('view.kit.report.trend.title', 'Недостаточно данных для динамики'),
    description: t('view.kit.report.trend.text', 'Для построения графика нужны продажи минимум за 2 периода'),
  }),
};

export function reportEmptyState(preset, overrides = {}) {
  const name = preset === 'top' ? 'top_products' : preset;
  const base = own(REPORT_PRESETS, name) ? REPORT_PRESETS[name]() : REPORT_PRESETS.revenue();
  return {
    ...base,
    primaryAction: { label: t('view.kit.report.changePeriod', 'Изменить период'), dataset: { act: 'period', emptyPeriod: '1' } },
    ...(overrides ?? {}),
  };
}

const SKELETON_WIDTHS = [42, 68, 55, 80, 36, 62, 48, 72];
const bar = (width, small = false) =>
  `<span class="skeleton skeleton--bar${small ? ' skeleton--sm' : ''}" style="width: ${width}%"></span>`;

export function skeleton({ type = 'table', rows = 5, cols = 6, cards = 6 } = {}) {
  let inner;
  if (type === 'card') {
    const card =
      '<div class="skeleton-card" aria-hidden="true"><span class="skeleton skeleton--thumb"></span>' +
      `<div class="skeleton-card__body">${bar(70)}${bar(45, true)}</div></div>`;
    inner = `<div class="skeleton-grid" data-skeleton="card">${card.repeat(Math.max(0, cards))}</div>`;
  } else if (type === 'list') {
    const items = [];
    for (let n = 0; n < rows; n += 1) {
      items.push(
        '<div class="skeleton-list__item" aria-hidden="true"><span class="skeleton skeleton--avatar"></span>' +
          `<div class="skeleton-list__body">${bar(50 + ((7 * n) % 30))}${bar(30 + ((5 * n) % 25), true)}</div></div>`,
      );
    }
    inner = `<div class="skeleton-list" data-skeleton="list">${items.join('')}</div>`;
  } else {
    const cells = [];
    for (let i = 0; i < cols; i += 1) cells.push(bar(SKELETON_WIDTHS[(3 * i + 1) % 8]));
    const row = `<div class="skeleton-table__row">${cells.join('')}</div>`;
    inner =
      `<div class="skeleton-table" style="--cols: ${escapeHtml(cols)}" aria-hidden="true" data-skeleton="table">` +
      `${row.repeat(Math.max(0, rows))}</div>`;
  }
  return (
    `<div class="skeleton-host" aria-busy="true" aria-live="polite"><div class="skeleton">${inner}</div>` +
    `<span class="sr-only">${escapeHtml(t('view.kit.loadingData', 'Загрузка данных…'))}</span></div>`
  );
}
