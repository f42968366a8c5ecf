// What the shops, products and warehouse views compute without a page: sorting,
// category labels, the inputs their forms send, the stock and journal filters and
// the low-stock strip. Kept apart from the views so node tests reach it.
import { t } from '../i18n.js';
import { formatNumber } from '../kit/format.js';
import { orNull, text, ruCompare } from '../kit/text.js';

export { t };

/** A copy sorted by name in Russian collation, a missing name counting as empty. */
export const byName = (list) => (Array.isArray(list) ? list.slice() : []).sort((a, b) => ruCompare(a?.name, b?.name));

// ---------- Trade points ----------

/** A coordinate as the card shows it: the decimal comma of Russian. */
export function formatCoordinate(value) {
  if (value === undefined || value === null) return '';
  return String(value).replace('.', ',');
}

/** The ShopInput of the form's values; texts go as typed, and the stored qr code is kept. */
export function shopInput(values, shop = null) {
  return {
    name: text(values.name),
    address: text(values.address),
    phone: text(values.phone),
    responsible_phone: text(values.responsible_phone),
    qr_code: shop ? orNull(text(shop.qr_code)) : null,
    prefix: orNull(text(values.prefix)),
    latitude: typeof values.latitude === 'number' ? values.latitude : null,
    longitude: typeof values.longitude === 'number' ? values.longitude : null,
    opening_hours: orNull(text(values.opening_hours)),
    is_active: Boolean(values.is_active),
  };
}

// ---------- Products and categories ----------

// Deeper chains are cut here; a parent cycle ends at the first category met twice.
const MAX_CATEGORY_DEPTH = 6;

/** Select options of categories in list order, each name indented by its depth. */
export function categoryOptions(categories) {
  const list = Array.isArray(categories) ? categories : [];
  const byId = new Map(list.map((c) => [c.id, c]));
  return list.map((category) => {
    let depth = 0;
    let current = category;
    const visited = new Set([category.id]);
    while (current.parent_id !== undefined && current.parent_id !== null
      && !visited.has(current.parent_id) && byId.has(current.parent_id)) {
      visited.add(current.parent_id);
      current = byId.get(current.parent_id);
      depth += 1;
      if (depth > MAX_CATEGORY_DEPTH) break;
    }
    return { value: category.id, label: `${'— '.repeat(depth)}${text(category.name)}` };
  });
}

/** The product form's categories: an edited product's own one is offered by its id when the list no longer holds it. */
export function productCategoryOptions(categories, product = null) {
  const options = categoryOptions(categories);
  const own = product?.category_id;
  if (own !== null && own !== undefined && !options.some((o) => String(o.value) === String(own))) {
    options.push({ value: own, label: `#${own}` });
  }
  return options;
}

const DEFAULT_UNIT = 'шт';

/** The ProductInput of the form's values; the photo is never edited here, only carried. */
export function productInput(values, product = null) {
  const unit = text(values.unit).trim();
  let keptUnit = DEFAULT_UNIT;
  if (product && text(product.unit) !== '') keptUnit = product.unit;
  return {
    article: text(values.article).trim(),
    name: text(values.name).trim(),
    base_price: typeof values.base_price === 'number' ? values.base_price : 0,
    cost_price: typeof values.cost_price === 'number' ? values.cost_price : null,
    unit: unit === '' ? keptUnit : unit,
    description: text(values.description),
    photo: product ? orNull(text(product.photo)) : null,
    is_active: Boolean(values.is_active),
    category_id: orNull(text(values.category_id)) === null ? null : Number(values.category_id),
  };
}

export function categoryInput(values) {
  return {
    name: text(values.name).trim(),
    sort_order: typeof values.sort_order === 'number' ? values.sort_order : 0,
    parent_id: orNull(text(values.parent_id)) === null ? null : Number(values.parent_id),
  };
}

/** What the products search looks in. */
export const productSearchText = (p) => [p.article, p.name, p.description, p.unit];

// ---------- Stock ----------

export const LOW_STOCK_THRESHOLD = 10;
// The strip names this many rows and counts the rest.
const LOW_STOCK_NAMED = 6;

export const freeQuantity = (row) => (Number(row?.quantity) || 0) - (Number(row?.reserved_quantity) || 0);

/** Movement types in the order the operation form offers them, with their journal badge. */
export const MOVEMENT_TYPES = Object.freeze([
  { code: 'incoming', key: 'view.warehouse.type.incoming', label: 'Приход', badge: 'green' },
  { code: 'return', key: 'view.warehouse.type.return', label: 'Возврат', badge: 'amber' },
  { code: 'outgoing', key: 'view.warehouse.type.outgoing', label: 'Расход', badge: 'red' },
  { code: 'write_off', key: 'view.warehouse.type.writeOff', label: 'Списание', badge: 'red' },
  { code: 'adjustment', key: 'view.warehouse.type.adjustment', label: 'Инвентаризация', badge: 'gray' },
  { code: 'transfer', key: 'view.warehouse.type.transfer', label: 'Перемещение', badge: 'amber' },
].map((entry) => Object.freeze(entry)));

/** The label and badge colour of a movement type; an unknown code shows itself in grey. */
export function movementType(code) {
  const known = MOVEMENT_TYPES.find((m) => m.code === code);
  return known ? { label: t(known.key, known.label), badge: known.badge } : { label: text(code), badge: 'gray' };
}

// Types whose quantity goes out as a negative number.
const OUTGOING_TYPES = new Set(['outgoing', 'write_off']);

const fail = (key, fallback, params) => {
  throw new Error(t(key, fallback, params));
};

/** Product and trade point lookups of one rendering, with the names shown for unknown ids. */
export function catalogIndex({ products = [], shops = [] } = {}) {
  const productById = new Map(products.map((p) => [String(p.id), p]));
  const shopById = new Map(shops.map((s) => [String(s.id), s]));
  return {
    product: (id) => productById.get(String(id)),
    productName: (id) => {
      const p = productById.get(String(id));
      return p ? text(p.name) : `#${text(id)}`;
    },
    productArticle: (id) => text(productById.get(String(id))?.article),
    shopName: (id) => (shopById.has(String(id)) ? text(shopById.get(String(id)).name) : null),
  };
}

/** Stock rows passing the search and the trade point, by product name and then product id. */
export function shownStock(rows, { q = '', shop = '' } = {}, index = catalogIndex()) {
  const needle = text(q).trim().toLowerCase();
  const passing = (Array.isArray(rows) ? rows : []).filter((row) => {
    if (shop !== '' && String(row.shop_id) !== shop) return false;
    if (needle === '') return true;
    return `${index.productName(row.product_id)} ${index.productArticle(row.product_id)}`.toLowerCase().includes(needle);
  });
  return passing.sort((a, b) => ruCompare(index.productName(a.product_id), index.productName(b.product_id))
    || (Number(a.product_id) - Number(b.product_id)));
}

/** Journal entries of a trade point: sent from it or received by it. */
export function shownMovements(movements, shop = '') {
  const list = Array.isArray(movements) ? movements : [];
  if (shop === '') return list.slice();
  return list.filter((m) => String(m.shop_id) === shop
    || (m.target_shop_id !== undefined && m.target_shop_id !== null && String(m.target_shop_id) === shop));
}

/** Rows at or under the threshold of free stock, fewest free first. */
export function lowStock(rows) {
  return (Array.isArray(rows) ? rows : [])
    .filter((row) => freeQuantity(row) <= LOW_STOCK_THRESHOLD)
    .sort((a, b) => freeQuantity(a) - freeQuantity(b));
}

/** The text after the strip's bold head: the first rows by name, then how many more. */
export function lowStockText(rows, index = catalogIndex()) {
  const entries = rows.slice(0, LOW_STOCK_NAMED).map((row) => t('view.warehouse.low.entry', '{product} — {free} шт ({shop})', {
    product: index.productName(row.product_id),
    free: formatNumber(freeQuantity(row)),
    shop: index.shopName(row.shop_id) ?? `#${text(row.shop_id)}`,
  }));
  let out = entries.join('; ');
  if (rows.length > LOW_STOCK_NAMED) {
    out += t('view.warehouse.low.more', '; и ещё {n}…', { n: rows.length - LOW_STOCK_NAMED });
  }
  return out;
}

const wholePositive = (v) => typeof v === 'number' && Number.isInteger(v) && v > 0;
const chosenId = (v) => {
  const n = Number(v ?? 0);
  return Number.isFinite(n) && n !== 0 ? n : null;
};

/** The StockMovementInput of the operation form, or an Error with the first failed check. */
export function movementInput(values) {
  const type = text(values.movement_type) || 'incoming';
  const productId = chosenId(values.product_id);
  if (productId === null) fail('view.warehouse.movement.noProduct', 'Выберите товар');
  const shopId = chosenId(values.shop_id);
  if (shopId === null) fail('view.warehouse.movement.noSource', 'Выберите точку-источник');
  if (!wholePositive(values.quantity)) fail('view.warehouse.qty.invalid', 'Укажите целое количество больше нуля');
  let target = null;
  if (type === 'transfer') {
    target = chosenId(values.target_shop_id);
    if (target === null) fail('view.warehouse.movement.noTarget', 'Для перемещения укажите точку назначения');
    if (target === shopId) fail('view.warehouse.movement.sameTarget', 'Точка назначения должна отличаться от источника');
  }
  return {
    quantity: OUTGOING_TYPES.has(type) ? -values.quantity : values.quantity,
    movement_type: type,
    comment: text(values.comment),
    created_by_id: null,
    order_id: null,
    product_id: productId,
    shop_id: shopId,
    target_shop_id: target,
  };
}

/** The quantity of the reserve and release dialogs, checked against what the page last loaded. */
export function dialogQuantity(value, max) {
  if (!wholePositive(value)) fail('view.warehouse.qty.invalid', 'Укажите целое количество больше нуля');
  if (value > max) fail('view.warehouse.qty.tooMany', 'Доступно не более {max} шт', { max });
  return value;
}

export function warehouseInput(values) {
  const name = text(values.name).trim();
  if (name === '') fail('view.warehouse.form.noName', 'Укажите название склада');
  return {
    name,
    address: text(values.address),
    phone: text(values.phone),
    responsible_phone: text(values.responsible_phone),
    is_active: Boolean(values.is_active),
  };
}
