// The profile tab's rules that need no page: card order and grouping, card
// icons and accents, and the sample data of a profile's preview. The sample
// generator is seeded by the profile, so one profile always shows the same
// figures.
import { PROFILE_ICONS } from '../../kit/icons.js';
import { VERTICALS } from '../settings-model.js';
import { getLocale, t } from '../../i18n.js';
import { sampleList } from '../../kit/builtins.js';
import { profileWordsApply } from '../../profile-state.js';
import { own, pad2 } from '../../kit/text.js';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const nonEmptyText = (v) => typeof v === 'string' && v !== '';

export const CLUSTER_ORDER = Object.freeze([
  { id: 'retail', subtypes: ['shop', 'atelier', 'home', 'furniture', 'woodworking'] },
  { id: 'beauty', subtypes: ['salon', 'barber', 'cosmetology', 'nails', 'spa'] },
  { id: 'services', subtypes: ['station', 'autoservice', 'detailing', 'moto', 'tire'] },
  { id: 'furniture_franchise', subtypes: ['korfa'] },
].map((c) => Object.freeze({ ...c, heading: VERTICALS.find((v) => v.id === c.id).title })));

const UNLISTED = 99;

/** The key a descriptor is remembered under: its id, else its name; null without either. */
export function descriptorKey(d) {
  if (!isObject(d)) return null;
  if (nonEmptyText(d.id)) return d.id;
  if (nonEmptyText(d.name)) return d.name;
  return null;
}

function position(d) {
  const c = CLUSTER_ORDER.findIndex((x) => x.id === d.cluster);
  if (c < 0) return [UNLISTED, UNLISTED];
  const s = CLUSTER_ORDER[c].subtypes.indexOf(d.subtype);
  return [c, s < 0 ? UNLISTED : s];
}

/**
 * The cards in tab order: one group per known cluster that has cards, with its
 * heading, then one group without heading for every other cluster.
 */
export function groupProfileCards(descriptors) {
  const list = (Array.isArray(descriptors) ? descriptors : []).filter((d) => descriptorKey(d) !== null);
  const sorted = list
    .map((d, i) => ({ d, i, pos: position(d) }))
    .sort((a, b) => a.pos[0] - b.pos[0] || a.pos[1] - b.pos[1] || a.i - b.i)
    .map((x) => x.d);
  const groups = [];
  for (const cluster of CLUSTER_ORDER) {
    const cards = sorted.filter((d) => d.cluster === cluster.id);
    if (cards.length) groups.push({ cluster: cluster.id, heading: cluster.heading, cards });
  }
  const rest = sorted.filter((d) => !CLUSTER_ORDER.some((c) => c.id === d.cluster));
  if (rest.length) groups.push({ cluster: null, heading: null, cards: rest });
  return groups;
}

/** The icon of a card: by subtype, then by the whole id, then layers. */
export function profileIcon(descriptor, profile) {
  const sub = [descriptor?.subtype, profile?.subtype].find(nonEmptyText);
  const key = sub ? sub.toLowerCase() : '';
  if (key && own(PROFILE_ICONS, key)) return PROFILE_ICONS[key];
  const id = [profile?.id, descriptor?.id].find(nonEmptyText);
  if (id && own(PROFILE_ICONS, id)) return PROFILE_ICONS[id];
  return 'layers';
}

const COLOUR_VALUE = /^#[0-9a-fA-F]{3,8}$/;
export const isColourValue = (v) => typeof v === 'string' && COLOUR_VALUE.test(v);

/** The card's accent: the profile's own --accent when it is a colour, else the interface's. */
export function profileAccent(profile, fallback = 'var(--accent)') {
  const v = isObject(profile?.palette) ? profile.palette['--accent'] : undefined;
  return isColourValue(v) ? v : fallback;
}

/** The palette a preview carries as its own style: colour-valued style variables only. */
export function previewPalette(profile) {
  if (!isObject(profile?.palette)) return [];
  return Object.entries(profile.palette).filter(([k, v]) => /^--[A-Za-z0-9_-]+$/.test(k) && isColourValue(v));
}

/** The names of the groups a profile hides, in its own words where it has them. */
export function hiddenGroupNames(profile) {
  const groups = isObject(profile?.nav) && Array.isArray(profile.nav.hidden_groups) ? profile.nav.hidden_groups : [];
  const labels = isObject(profile?.labels) && isObject(profile.labels.group) ? profile.labels.group : {};
  return groups
    .filter((g) => typeof g === 'string')
    .map((g) => (nonEmptyText(labels[g]) && profileWordsApply() ? labels[g] : t(`nav.group.${g}`, g)));
}

// --- sample data ---------------------------------------------------------------

export const STATUS_FLOW = Object.freeze([
  ['pending', 'Ожидает', 'amber', 0.06],
  ['new', 'Новый', 'blue', 0.2],
  ['confirmed', 'Подтверждён', 'blue', 0.18],
  ['in_progress', 'В работе', 'amber', 0.16],
  ['assembled', 'Собран', 'purple', 0.1],
  ['delivered', 'Доставлен', 'green', 0.08],
  ['completed', 'Выполнен', 'green', 0.16],
  ['cancelled', 'Отменён', 'red', 0.06],
].map(([key, label, color, weight]) => Object.freeze({ key, label, color, weight })));

export const FLOW_WEIGHTS = Object.freeze(Object.fromEntries(STATUS_FLOW.map((s) => [s.key, s.weight])));

export const DEFAULT_DOCUMENTS = Object.freeze([
  ['order_blank', 'Бланк заказа'],
  ['delivery_note', 'Наряд на доставку'],
  ['invoice', 'Счёт'],
  ['visit_card', 'Карта визита'],
  ['work_order', 'Заказ-наряд'],
  ['revenue_report', 'Отчёт по выручке'],
]);

// The sample people and goods of each cluster, in the interface language: twelve of each
// (the draws below pick one of twelve), with the grammatical gender of each first name so a
// surname agrees with it where the language inflects surnames.
const VOCABULARY = {
  retail: { genders: 'fmfmfmfmfmfm', price: [1500, 42000] },
  beauty: { genders: 'ffffffffffff', price: [900, 18000] },
  services: { genders: 'mmmmmmmmmmmm', price: [1800, 90000] },
};

// Chinese writes the family name first, with no space.
const personName = (first, last) => (getLocale() === 'zh' ? `${last}${first}` : `${first} ${last}`);

const pickOf = (list, i) => list[i % Math.max(1, list.length)] ?? '';

function sampleWords(cluster) {
  const names = sampleList(`builtin.sample.${cluster}.names`);
  const genders = VOCABULARY[cluster].genders;
  return {
    names: names.map((n, i) => [n, genders[i] ?? 'f']),
    products: sampleList(`builtin.sample.${cluster}.products`),
    surnames: { f: sampleList('builtin.sample.surnames.f'), m: sampleList('builtin.sample.surnames.m') },
    price: VOCABULARY[cluster].price,
  };
}

/** Unsigned 32-bit hash of a text (xmur3, taken once). */
export function seedHash(text) {
  const s = String(text);
  let h = (1779033703 ^ s.length) >>> 0;
  for (let i = 0; i < s.length; i += 1) {
    h = Math.imul(h ^ s.charCodeAt(i), 3432918353);
    h = (h << 13) | (h >>> 19);
  }
  h = Math.imul(h ^ (h >>> 16), 2246822507);
  h = Math.imul(h ^ (h >>> 13), 3266489909);
  return (h ^ (h >>> 16)) >>> 0;
}

/** Mulberry32 draws in [0, 1) from a 32-bit seed. */
export function drawSequence(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    const t = state;
    let z = Math.imul(t ^ (t >>> 15), t | 1);
    z ^= z + Math.imul(z ^ (z >>> 7), z | 61);
    return ((z ^ (z >>> 14)) >>> 0) / 4294967296;
  };
}

/** Orders per status: every weighted status gets one first, the rest by weight. */
export function distributeStatuses(total, weights, draw) {
  const counts = Object.fromEntries(STATUS_FLOW.map((s) => [s.key, 0]));
  const weighted = STATUS_FLOW.map((s) => s.key).filter((k) => Number(weights?.[k]) > 0);
  const sum = weighted.reduce((acc, k) => acc + Number(weights[k]), 0);
  let placed = 0;
  const pool = [...weighted];
  while (pool.length && placed < total) {
    const [key] = pool.splice(Math.floor(draw() * pool.length), 1);
    counts[key] += 1;
    placed += 1;
  }
  while (placed < total && weighted.length) {
    let r = draw() * sum;
    // Rounding may leave r a hair above 0 after the last weight; that order goes to the last status.
    let chosen = weighted[weighted.length - 1];
    for (const k of weighted) {
      r -= Number(weights[k]);
      if (r <= 0) {
        chosen = k;
        break;
      }
    }
    counts[chosen] += 1;
    placed += 1;
  }
  return counts;
}

function dateBefore(today, days) {
  const d = new Date(today.getFullYear(), today.getMonth(), today.getDate() - days);
  return `${pad2(d.getDate())}.${pad2(d.getMonth() + 1)}.${d.getFullYear()}`;
}

function dayBefore(today, days) {
  const d = new Date(today.getFullYear(), today.getMonth(), today.getDate() - days);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

/** The seed text of a profile's sample data. */
export function sampleSeedText(profile) {
  if (nonEmptyText(profile?.id)) return profile.id;
  if (nonEmptyText(profile?.name)) return profile.name;
  return 'default';
}

export function generateSampleData(profile, options = {}) {
  const draw = drawSequence(seedHash(sampleSeedText(profile)));
  const vocab = sampleWords(own(VOCABULARY, profile?.cluster) ? profile.cluster : 'retail');
  const total = Number(options.orders) > 0 ? Math.floor(Number(options.orders)) : 26;
  const sample = options.sample === undefined || options.sample === null ? 6 : Number(options.sample);
  const today = options.today instanceof Date ? options.today : new Date();
  const counts = distributeStatuses(total, FLOW_WEIGHTS, draw);
  const [lo, hi] = vocab.price;
  const orders = [];
  let n = 0;
  for (const { key } of STATUS_FLOW) {
    for (let i = 0; i < counts[key]; i += 1) {
      n += 1;
      const [first, gender] = pickOf(vocab.names, Math.floor(draw() * 12)) || ['', 'f'];
      const surname = pickOf(vocab.surnames[gender], Math.floor(draw() * 12));
      const amount = Math.round((lo + draw() * (hi - lo)) / 100) * 100;
      const daysAgo = 2 + Math.floor(draw() * 30);
      const product = pickOf(vocab.products, Math.floor(draw() * 12));
      orders.push({
        no: 1040 + n, client: personName(first, surname), product, amount, status: key,
        date: dateBefore(today, daysAgo), day: dayBefore(today, daysAgo), daysAgo,
      });
    }
  }
  const paid = orders.filter((o) => o.status === 'delivered' || o.status === 'completed');
  const revenue = paid.reduce((acc, o) => acc + o.amount, 0);
  const clients = Math.max(1, Math.round(total * (0.55 + draw() * 0.2)));
  const leads = Math.max(1, Math.round(total * (1.1 + draw() * 0.5)));
  const recent = [...orders].sort((a, b) => a.daysAgo - b.daysAgo || b.no - a.no);
  return {
    orders_total: total,
    clients_total: clients,
    leads_total: leads,
    revenue_total: revenue,
    avg_check: paid.length ? Math.round(revenue / paid.length) : 0,
    orders_by_status: counts,
    sample_orders: recent.slice(0, Math.max(0, sample)),
  };
}

/** A status's word and badge colour in the preview: the profile's, else the flow's, else the key and gray. */
export function previewStatus(profile, status) {
  const entry = isObject(profile?.statuses) && isObject(profile.statuses.order) ? profile.statuses.order[status] : null;
  const flow = STATUS_FLOW.find((s) => s.key === status);
  const builtIn = flow ? t(`view.orders.state.${flow.key}`, flow.label) : String(status);
  const label = nonEmptyText(entry?.label) && (profileWordsApply() || !flow) ? entry.label : builtIn;
  const color = nonEmptyText(entry?.color) ? entry.color : (flow?.color ?? 'gray');
  return { label, color };
}

/** The documents a preview lists, as [type, name] pairs. */
export function previewDocuments(profile) {
  const docs = profile?.documents;
  const hasDocs = isObject(docs);
  const defaults = Object.fromEntries(DEFAULT_DOCUMENTS);
  const keys = hasDocs && Object.keys(docs).length ? Object.keys(docs) : DEFAULT_DOCUMENTS.map(([k]) => k);
  return keys
    .filter((k) => !hasDocs || (own(docs, k) && docs[k]?.enabled !== false))
    .map((k) => {
      const name = hasDocs ? docs[k]?.name : undefined;
      const standard = t(`view.orders.doc.${k}`, defaults[k] ?? k);
      return [k, nonEmptyText(name) && profileWordsApply() ? name : standard];
    });
}

/** The words the preview uses for its figures and columns. */
export function previewLabels(profile) {
  const view = isObject(profile?.labels) && isObject(profile.labels.view) ? profile.labels.view : {};
  const entity = isObject(profile?.labels) && isObject(profile.labels.entity) ? profile.labels.entity : {};
  const pick = (v, fallback) => (nonEmptyText(v) && profileWordsApply() ? v : fallback);
  return {
    orders: pick(view.orders, t('nav.view.orders', 'Заказы')),
    clients: pick(view.clients, t('nav.view.clients', 'Клиенты')),
    leads: pick(view.leads, t('nav.view.leads', 'Лиды')),
    client: pick(entity.client, t('settings.preview.client', 'Клиент')),
    product: pick(entity.product, t('settings.preview.product', 'Товар')),
  };
}
