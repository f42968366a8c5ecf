// What the lead screens compute without a page: the sources and statuses with their labels and
// tones, the list's filter, the wizard's lead input and summary, the lead input that writes a
// lead back with only its status or order changed, and the activity types and times.
import { t, getLocale } from '../i18n.js';
import { formatMoney } from '../kit.js';
import { text, orNull } from '../kit/text.js';

export const LEAD_SOURCES = Object.freeze([
  { value: 'call', label: 'Звонок', hint: 'Позвонили сами' },
  { value: 'visit', label: 'Визит в магазин', hint: 'Пришёл в точку' },
  { value: 'website', label: 'Сайт / Заявка онлайн', hint: 'Заявка с сайта' },
  { value: 'recommendation', label: 'Рекомендация', hint: 'Советуют нас' },
  { value: 'social', label: 'Социальные сети', hint: 'Написали в соцсетях' },
  { value: 'other', label: 'Другое', hint: 'Иной источник' },
]);

export const LEAD_STATUSES = Object.freeze([
  { value: 'new', label: 'Новый', hint: 'Только поступил', tone: 'gray' },
  { value: 'contacted', label: 'Связались', hint: 'Связались', tone: 'amber' },
  { value: 'qualified', label: 'Квалифицирован', hint: 'Есть потребность', tone: 'amber' },
  { value: 'negotiation', label: 'Переговоры', hint: 'Обсуждаем условия', tone: 'amber' },
  { value: 'deal', label: 'Сделка → Заказ', hint: 'Переходит в заказ', tone: 'green' },
  { value: 'lost', label: 'Потерян', hint: 'Отказался', tone: 'red' },
  { value: 'junk', label: 'Некачественный', hint: 'Нецелевой', tone: 'gray' },
]);

const SOURCE_BY = new Map(LEAD_SOURCES.map((s) => [s.value, s]));
const STATUS_BY = new Map(LEAD_STATUSES.map((s) => [s.value, s]));

export function sourceLabel(source) {
  const s = SOURCE_BY.get(source);
  return s ? t(`view.leads.source.${s.value}`, s.label) : text(source);
}

export function sourceHint(source) {
  const s = SOURCE_BY.get(source);
  return s ? t(`view.leads.sourceHint.${s.value}`, s.hint) : '';
}

export function leadStatusLabel(status) {
  const s = STATUS_BY.get(status);
  return s ? t(`lead.status.${s.value}`, s.label) : text(status);
}

export function leadStatusHint(status) {
  const s = STATUS_BY.get(status);
  return s ? t(`view.leads.statusHint.${s.value}`, s.hint) : '';
}

export const leadStatusTone = (status) => STATUS_BY.get(status)?.tone ?? 'amber';

/** Collation of the interface language; missing texts sort as empty. */
export function byName(key, locale = getLocale()) {
  return (a, b) => text(a?.[key]).localeCompare(text(b?.[key]), locale);
}

/** The leads the list shows for the filter values, in the order given. */
export function filterLeads(leads, { q = '', shop = '', status = '', user = '' } = {}) {
  const needle = text(q).trim().toLowerCase();
  return (Array.isArray(leads) ? leads : []).filter((l) => {
    if (text(shop) !== '' && text(l.shop_id) !== text(shop)) return false;
    if (text(status) !== '' && text(l.status) !== text(status)) return false;
    if (text(user) !== '' && (l.assigned_to_id == null || text(l.assigned_to_id) !== text(user))) return false;
    if (needle === '') return true;
    const hay = [l.full_name, l.phone, l.email, l.comment].map(text).join(' ').toLowerCase();
    return hay.includes(needle);
  });
}

export const anyFilter = ({ q = '', shop = '', status = '', user = '' } = {}) =>
  text(q).trim() !== '' || text(shop) !== '' || text(status) !== '' || text(user) !== '';

/** The wizard's own checks, in the order they are made; the first failure's text, or ''. */
export function contactProblem(values) {
  if (text(values?.full_name).trim() === '') return t('view.leads.err.name', 'Укажите имя лида');
  if (text(values?.phone).trim() === '') return t('view.leads.err.phone', 'Укажите телефон лида');
  return '';
}

export function shopProblem(values) {
  const n = Number(values?.shop_id);
  return Number.isFinite(n) && n !== 0 ? '' : t('view.leads.err.shop', 'Выберите торговую точку');
}

const idOrNull = (v) => {
  if (v === undefined || v === null || v === '') return null;
  const n = Number(v);
  return Number.isFinite(n) ? n : null;
};

/** The LeadInput the wizard sends for its field values V, creating (no lead) or editing `lead`. */
export function wizardLeadInput(V, lead = null) {
  const editing = lead != null;
  const source = text(V.source) !== '' ? V.source : editing && text(lead.source) !== '' ? lead.source : 'call';
  let status = 'new';
  if (editing) status = text(V.status) !== '' ? V.status : text(lead.status) !== '' ? lead.status : 'new';
  const budget = V.budget === undefined || V.budget === null || V.budget === '' ? null : Number(V.budget);
  return {
    full_name: text(V.full_name).trim(),
    phone: text(V.phone).trim(),
    email: orNull(V.email) ?? null,
    source,
    status,
    comment: text(V.comment),
    budget: Number.isFinite(budget) ? budget : null,
    assigned_to_id: idOrNull(V.assigned_to_id),
    converted_to_order_id: editing ? (lead.converted_to_order_id ?? null) : null,
    shop_id: idOrNull(V.shop_id),
  };
}

/**
 * The complete LeadInput of a loaded lead with some fields replaced: the update replaces every
 * column, so the rest is written back as it was loaded.
 */
export function leadInputOf(lead, changes = {}) {
  return {
    full_name: text(lead?.full_name),
    phone: text(lead?.phone),
    email: lead?.email ?? null,
    source: text(lead?.source) !== '' ? lead.source : 'call',
    status: text(lead?.status),
    comment: text(lead?.comment),
    budget: lead?.budget ?? null,
    assigned_to_id: lead?.assigned_to_id ?? null,
    converted_to_order_id: lead?.converted_to_order_id ?? null,
    shop_id: lead?.shop_id ?? null,
    ...changes,
  };
}

/** The review step: its head and the rows that have a value, as [label, value] pairs. */
export function leadSummary(V, { shops = [], users = [], editing = false } = {}) {
  const name = text(V.full_name).trim();
  const phone = text(V.phone).trim();
  const shop = shops.find((s) => text(s.id) === text(V.shop_id));
  const user = users.find((u) => text(u.id) === text(V.assigned_to_id));
  const budget = V.budget === undefined || V.budget === null || V.budget === '' ? '' : formatMoney(V.budget);
  const rows = [
    ['phone', 'Телефон', phone],
    ['email', 'Email', text(V.email).trim()],
    ['source', 'Источник', text(V.source) === '' ? '' : sourceLabel(V.source)],
    ['budget', 'Бюджет', budget],
    ['shop', 'Торговая точка', text(shop?.name)],
    ['assignee', 'Ответственный', user ? text(user.full_name) : t('view.leads.summary.unassigned', '— не назначен —')],
  ];
  if (editing) rows.push(['status', 'Статус', text(V.status) === '' ? '' : leadStatusLabel(V.status)]);
  rows.push(['comment', 'Комментарий', text(V.comment)]);
  return {
    name: name !== '' ? name : t('view.leads.summary.newLead', 'Новый лид'),
    phone: phone !== '' ? phone : t('view.leads.summary.noPhone', 'Телефон не указан'),
    rows: rows
      .filter(([, , value]) => text(value).trim() !== '')
      .map(([key, label, value]) => [t(`view.leads.summary.${key}`, label), value]),
  };
}

// ---------- Activities ----------

export const INTERACTION_TYPES = Object.freeze([
  { value: 'call', label: 'Звонок', tone: 'green' },
  { value: 'meeting', label: 'Встреча', tone: 'blue' },
  { value: 'comment', label: 'Комментарий', tone: 'amber' },
  { value: 'email', label: 'Письмо', tone: 'purple' },
]);

const TYPE_BY = new Map(INTERACTION_TYPES.map((x) => [x.value, x]));

export function interactionTypeLabel(type) {
  const x = TYPE_BY.get(type);
  return x ? t(`view.leads.activity.${x.value}`, x.label) : text(type);
}

export const interactionTone = (type) => TYPE_BY.get(type)?.tone ?? 'gray';

/** A date-and-time input's value, read as local time, as UTC ISO text; null when unreadable. */
export function localInputToUtc(value) {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?/.exec(text(value).trim());
  if (!m) return null;
  const [, y, mo, d, h, mi, s] = m.map(Number);
  const date = new Date(y, mo - 1, d, h, mi, Number.isNaN(s) ? 0 : s);
  if (Number.isNaN(date.getTime()) || date.getMonth() !== mo - 1 || date.getDate() !== d) return null;
  return date.toISOString();
}

export const durationText = (minutes) =>
  minutes === undefined || minutes === null || Number(minutes) === 0 ? '' : t('view.leads.act.duration', '· {n} мин', { n: minutes });

/** The InteractionInput of the add form. */
export function interactionInput(lead, V) {
  return {
    interaction_type: text(V.interaction_type) !== '' ? V.interaction_type : 'call',
    description: text(V.description),
    created_at: localInputToUtc(V.created_at),
    created_by_id: null,
    is_completed: false,
    lead_id: lead.id,
  };
}

