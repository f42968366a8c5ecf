// What the deals board computes without a page: its columns and their cards, sums and counts,
// the lead count's word, the stage colour and the stage form's input.
import { t, pluralForm } from '../i18n.js';
import { text } from '../kit/text.js';
import { LEAD_STATUSES, sourceLabel } from './leads-model.js';

export const BOARD_COLUMNS = Object.freeze(LEAD_STATUSES.map((s) => ({ status: s.value, title: s.label, tone: s.tone })));

export const columnTitle = (status) => {
  const c = BOARD_COLUMNS.find((x) => x.status === status);
  return c ? t(`view.deals.status.${c.status}`, c.title) : text(status);
};

// A card names its lead's source in the words of the lead screens.
export const cardSourceLabel = sourceLabel;

/** The leads of one trade point (all without a filter), whatever their status. */
export const shopLeads = (leads, shop) =>
  (Array.isArray(leads) ? leads : []).filter((l) => text(shop) === '' || text(l.shop_id) === text(shop));

/** The cards of one column, in the loaded order. */
export const columnLeads = (leads, status) => leads.filter((l) => l.status === status);

export function columnSum(leads) {
  return leads.reduce((sum, l) => {
    const n = Number(l.budget);
    return l.budget === null || l.budget === undefined || l.budget === '' || !Number.isFinite(n) ? sum : sum + n;
  }, 0);
}

/** "лид" counted, in the plural rule of the interface language, through its three keys. */
export function leadsWord(n) {
  const count = Math.abs(Math.trunc(Number(n) || 0));
  return pluralForm(count, [
    t('view.deals.unit.one', 'лид'),
    t('view.deals.unit.few', 'лида'),
    t('view.deals.unit.many', 'лидов'),
  ]);
}

export const leadCountText = (n) => `${n} ${leadsWord(n)}`;

export const STAGE_DOT_FALLBACK = '#888888';
export const STAGE_PICKER_FALLBACK = '#8b5cf6';

const HEX_COLOR = /^#[0-9a-fA-F]{6}$/;
export const isHexColor = (value) => HEX_COLOR.test(text(value));

/**
 * A stage's own colour, or the fallback when it has none ("#000000" means none). Only #rrggbb
 * is ever handed on: whatever else a row holds (it may come from another installation) falls
 * back too.
 */
export function stageColor(stage, fallback) {
  const c = text(stage?.color).trim();
  if (c === '' || c === '#000000' || !isHexColor(c)) return fallback;
  return c;
}

export function sortStages(stages, locale = 'ru') {
  return (Array.isArray(stages) ? stages : []).slice().sort((a, b) => {
    const d = (Number(a?.sort_order) || 0) - (Number(b?.sort_order) || 0);
    return d !== 0 ? d : text(a?.name).localeCompare(text(b?.name), locale);
  });
}

export const stageShopName = (stage, shopById) => {
  const shop = stage?.shop_id == null ? undefined : shopById.get(text(stage.shop_id));
  return shop ? text(shop.name) : t('view.deals.allShops', 'Все точки');
};

/** The DealStageInput of the stage form's values; throws the form's own refusal. */
export function stageInput(V) {
  const name = text(V.name).trim();
  if (name === '') throw new Error(t('view.deals.stage.errName', 'Укажите название стадии'));
  const num = (v) => (v === undefined || v === null || v === '' || !Number.isFinite(Number(v)) ? 0 : Number(v));
  const color = text(V.color).trim();
  const shop = V.shop_id === undefined || V.shop_id === null || V.shop_id === '' ? null : Number(V.shop_id);
  return {
    name,
    sort_order: num(V.sort_order),
    probability: num(V.probability),
    color: color === '' ? '#000000' : color,
    shop_id: Number.isFinite(shop) ? shop : null,
  };
}
