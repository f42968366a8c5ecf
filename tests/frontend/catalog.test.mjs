// The shops, products and warehouse views without a page: what their forms send, the category
// labels, the stock and journal filters, the low-stock strip and the rows they draw; and the
// trade points the client form and the users view offer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import { setTransport } from '../../frontend/js/bridge.js';
import {
  categoryOptions, productCategoryOptions, formatCoordinate, shopInput, productInput, categoryInput, movementInput, dialogQuantity,
  warehouseInput, lowStock, lowStockText, shownStock, shownMovements, catalogIndex, movementType,
} from '../../frontend/js/views/catalog-model.js';
import { shopCard } from '../../frontend/js/views/shops.js';
import { stockRowsHtml, movementRowsHtml } from '../../frontend/js/views/warehouse.js';
import { shopOptions } from '../../frontend/js/views/clients.js';
import { loadAll } from '../../frontend/js/views/users.js';

const errorOf = (fn) => {
  try {
    fn();
  } catch (err) {
    return err.message;
  }
  return null;
};

test('category labels: indented by depth in list order, ending at a missing parent, a cycle or seven levels', () => {
  const chain = Array.from({ length: 10 }, (_, i) => ({ id: i + 1, name: `c${i + 1}`, parent_id: i === 0 ? null : i }));
  const cases = [
    ['a child before its parent keeps its place',
      [{ id: 2, name: 'Диваны', parent_id: 1 }, { id: 1, name: 'Мебель', parent_id: null }], ['— Диваны', 'Мебель']],
    ['a parent missing from the list ends the walk', [{ id: 3, name: 'Сироты', parent_id: 99 }], ['Сироты']],
    ['two categories that are each other\'s parent get one step each',
      [{ id: 1, name: 'А', parent_id: 2 }, { id: 2, name: 'Б', parent_id: 1 }], ['— А', '— Б']],
    ['a category with nine ancestors is labelled with seven steps', chain.slice(0, 10),
      chain.slice(0, 10).map((c, i) => `${'— '.repeat(Math.min(i, 7))}${c.name}`)],
    ['no list', null, []],
  ];
  for (const [name, list, labels] of cases) assert.deepEqual(categoryOptions(list).map((o) => o.label), labels, name);
  assert.deepEqual(categoryOptions([{ id: 4, name: 'Х' }]), [{ value: 4, label: 'Х' }]);
});

test('the product form offers an edited product\'s category by its id when the list no longer holds it', () => {
  const list = [{ id: 2, name: 'Стулья' }];
  assert.deepEqual(productCategoryOptions(list, { category_id: 9 }), [{ value: 2, label: 'Стулья' }, { value: 9, label: '#9' }]);
  assert.deepEqual(productCategoryOptions(list, { category_id: 2 }), [{ value: 2, label: 'Стулья' }]);
  assert.deepEqual(productCategoryOptions(list, { category_id: null }), [{ value: 2, label: 'Стулья' }]);
  assert.deepEqual(productCategoryOptions(list, null), [{ value: 2, label: 'Стулья' }]);
});

test('coordinates show with a decimal comma, zero included, and nothing for none', () => {
  for (const [value, shown] of [[55.75, '55,75'], [0, '0'], [-37.5, '-37,5'], [null, ''], [undefined, '']]) {
    assert.equal(formatCoordinate(value), shown, String(value));
  }
});

test('the trade point form sends texts as typed, empty optionals as null and keeps the stored qr code', () => {
  const values = {
    name: ' Центр ', address: null, phone: '+7', responsible_phone: null, prefix: '  ', latitude: 55.7, longitude: null,
    opening_hours: null, is_active: false,
  };
  assert.deepEqual(shopInput(values), {
    name: ' Центр ', address: '', phone: '+7', responsible_phone: '', qr_code: null, prefix: '  ', latitude: 55.7,
    longitude: null, opening_hours: null, is_active: false,
  });
  assert.equal(shopInput({ ...values, prefix: null }, { qr_code: 'QR' }).prefix, null);
  assert.equal(shopInput(values, { qr_code: 'QR' }).qr_code, 'QR');
  assert.equal(shopInput(values, { qr_code: undefined }).qr_code, null);
});

test('the product form: trimmed name and article, price 0 when empty, the unit kept or "шт", the photo carried', () => {
  const base = { name: ' Стул ', article: ' S-1 ', base_price: null, cost_price: null, unit: null, description: null, is_active: true, category_id: null };
  const cases = [
    ['new product with empty fields', base, null,
      { article: 'S-1', name: 'Стул', base_price: 0, cost_price: null, unit: 'шт', description: '', photo: null, is_active: true, category_id: null }],
    ['edited product keeps its unit and photo', { ...base, unit: '  ', base_price: 10.5, cost_price: 7, category_id: '3' },
      { unit: 'м²', photo: 'p.jpg' },
      { article: 'S-1', name: 'Стул', base_price: 10.5, cost_price: 7, unit: 'м²', description: '', photo: 'p.jpg', is_active: true, category_id: 3 }],
    ['edited product without a unit gets "шт"', { ...base, description: 'мягкий' }, { unit: '', photo: null },
      { article: 'S-1', name: 'Стул', base_price: 0, cost_price: null, unit: 'шт', description: 'мягкий', photo: null, is_active: true, category_id: null }],
    ['a typed unit is trimmed', { ...base, unit: ' компл ' }, null,
      { article: 'S-1', name: 'Стул', base_price: 0, cost_price: null, unit: 'компл', description: '', photo: null, is_active: true, category_id: null }],
  ];
  for (const [name, values, product, input] of cases) assert.deepEqual(productInput(values, product), input, name);
  assert.deepEqual(categoryInput({ name: ' Мебель ', sort_order: null, parent_id: '2' }), { name: 'Мебель', sort_order: 0, parent_id: 2 });
  assert.deepEqual(categoryInput({ name: 'А', sort_order: -3, parent_id: null }), { name: 'А', sort_order: -3, parent_id: null });
});

test('the operation form: signs by type, transfer targets and the first failed check', () => {
  const values = { movement_type: 'incoming', product_id: '7', shop_id: '1', quantity: 3, comment: null, target_shop_id: null };
  const sent = (over) => movementInput({ ...values, ...over });
  assert.deepEqual(sent({}), {
    quantity: 3, movement_type: 'incoming', comment: '', created_by_id: null, order_id: null, product_id: 7, shop_id: 1, target_shop_id: null,
  });
  const signs = [['outgoing', -3], ['write_off', -3], ['adjustment', 3], ['return', 3], ['incoming', 3]];
  for (const [type, quantity] of signs) assert.equal(sent({ movement_type: type }).quantity, quantity, type);
  assert.deepEqual([sent({ movement_type: 'transfer', target_shop_id: '2' }).quantity, sent({ movement_type: 'transfer', target_shop_id: '2' }).target_shop_id], [3, 2]);
  assert.equal(sent({ movement_type: null }).movement_type, 'incoming');
  assert.equal(sent({ target_shop_id: '2' }).target_shop_id, null, 'only a transfer carries its target');

  const refusals = [
    [{ product_id: null, shop_id: null }, 'Выберите товар'],
    [{ product_id: '0' }, 'Выберите товар'],
    [{ shop_id: null, quantity: 0 }, 'Выберите точку-источник'],
    [{ quantity: 0 }, 'Укажите целое количество больше нуля'],
    [{ quantity: null }, 'Укажите целое количество больше нуля'],
    [{ quantity: 2.5 }, 'Укажите целое количество больше нуля'],
    [{ movement_type: 'transfer' }, 'Для перемещения укажите точку назначения'],
    [{ movement_type: 'transfer', target_shop_id: '1' }, 'Точка назначения должна отличаться от источника'],
  ];
  for (const [over, message] of refusals) assert.equal(errorOf(() => sent(over)), message, JSON.stringify(over));
});

test('reserve and release quantities are whole, above zero and within what the page loaded', () => {
  assert.equal(dialogQuantity(2, 2), 2);
  for (const [value, max, message] of [[3, 2, 'Доступно не более 2 шт'], [0, 2, 'Укажите целое количество больше нуля'], [null, 2, 'Укажите целое количество больше нуля']]) {
    assert.equal(errorOf(() => dialogQuantity(value, max)), message);
  }
  assert.equal(errorOf(() => warehouseInput({ name: '   ' })), 'Укажите название склада');
  assert.deepEqual(warehouseInput({ name: ' Главный ', address: null, phone: '1', responsible_phone: null, is_active: false }),
    { name: 'Главный', address: '', phone: '1', responsible_phone: '', is_active: false });
});

const index = catalogIndex({
  products: [{ id: 1, name: 'Стул', article: 'S-1' }, { id: 2, name: 'Диван', article: 'D-2', unit: 'шт' }],
  shops: [{ id: 1, name: 'Центр' }, { id: 2, name: 'Восток' }],
});
const row = (id, product_id, shop_id, quantity, reserved_quantity = 0) => ({ id, product_id, shop_id, quantity, reserved_quantity });

test('low stock: free stock up to 10 counts, fewest first; the strip names six and counts the rest', () => {
  const rows = [row('a', 1, 1, 11), row('b', 1, 2, 14, 4), row('c', 2, 1, 5), row('d', 9, 7, 1)];
  assert.deepEqual(lowStock(rows).map((r) => r.id), ['d', 'c', 'b']);
  assert.equal(lowStockText(lowStock(rows), index), '#9 — 1 шт (#7); Диван — 5 шт (Центр); Стул — 10 шт (Восток)');
  const seven = Array.from({ length: 7 }, (_, i) => row(`r${i}`, 1, 1, i));
  const text = lowStockText(lowStock(seven), index);
  assert.equal(text.split('; ').length, 7);
  assert.ok(text.startsWith('Стул — 0 шт (Центр); '));
  assert.ok(text.endsWith('Стул — 5 шт (Центр); и ещё 1…'));
});

test('stock filter: trade point and product text in any case, sorted by product name, then id', () => {
  const rows = [row('a', 1, 1, 3), row('b', 2, 2, 4), row('c', 9, 1, 1), row('d', 2, 1, 2)];
  const cases = [
    [{}, ['c', 'b', 'd', 'a']],
    [{ shop: '1' }, ['c', 'd', 'a']],
    [{ q: '  d-2 ' }, ['b', 'd']],
    [{ q: 'СТУЛ', shop: '2' }, []],
    [{ q: '#9' }, ['c']],
  ];
  for (const [filter, ids] of cases) assert.deepEqual(shownStock(rows, filter, index).map((r) => r.id), ids, JSON.stringify(filter));

  const moves = [{ id: 'm1', shop_id: 1, target_shop_id: 2 }, { id: 'm2', shop_id: 2, target_shop_id: null }, { id: 'm3', shop_id: 1 }];
  assert.deepEqual(shownMovements(moves, '2').map((m) => m.id), ['m1', 'm2']);
  assert.deepEqual(shownMovements(moves, '').map((m) => m.id), ['m1', 'm2', 'm3']);
  assert.deepEqual(movementType('transfer'), { label: 'Перемещение', badge: 'amber' });
  assert.deepEqual(movementType('Incoming'), { label: 'Incoming', badge: 'gray' });
});

test('drawn rows: reserve and release buttons by free and reserved stock, the low badge, signed quantities, escaped values', () => {
  const body = String(stockRowsHtml([row('x', 1, 1, 2, 2), row('y', 2, 5, 30, 0)], { q: '', shop: '' }, index).html);
  assert.match(body, /data-reserve="y">/);
  assert.match(body, /data-reserve="x" disabled>/);
  assert.match(body, /data-release="x">/);
  assert.match(body, /data-release="y" disabled>/);
  assert.match(body, /<span class="badge red">0<\/span>/);
  assert.doesNotMatch(body, /badge red">30/);
  assert.match(body, /<td>—<\/td>/, 'an unknown trade point shows a dash');

  const empty = String(stockRowsHtml([], { q: 'x', shop: '' }, index).html);
  assert.match(empty, /Нет остатков по фильтру/);
  assert.match(empty, /data-empty-reset/);
  assert.match(String(stockRowsHtml([], { q: '', shop: '' }, index).html), /Нет товаров на складе[\s\S]*data-empty-movement/);

  const journal = String(movementRowsHtml([
    { product_id: 1, shop_id: 1, target_shop_id: 3, quantity: 2, movement_type: 'transfer', comment: '<b>срочно</b>', created_at: '' },
    { product_id: 2, shop_id: 2, quantity: -4, movement_type: 'write_off', comment: '' },
    { product_id: 2, shop_id: 2, quantity: 0, movement_type: 'recount', comment: '' },
  ], '', index).html);
  assert.match(journal, /<td class="num num-pos">\+2<\/td>/);
  assert.match(journal, /<td class="num num-neg">-4<\/td>/);
  assert.match(journal, /<td class="num">0<\/td>/);
  assert.match(journal, /<span class="badge gray">recount<\/span>/);
  assert.match(journal, /&lt;b&gt;срочно&lt;\/b&gt;/);
  assert.match(String(movementRowsHtml([], '2', index).html), /Движений по этой точке нет/);
});

test('a trade point card: prefix badge, dashes, coordinates only with both, escaped name', () => {
  const card = (shop) => String(shopCard({ id: 1, name: 'Центр', is_active: true, ...shop }));
  const withBoth = card({ name: '<i>Центр</i>', prefix: 'A', latitude: 0, longitude: 37.61 });
  assert.match(withBoth, /<h3>&lt;i&gt;Центр&lt;\/i&gt;<\/h3><span class="badge gray">A<\/span>/);
  assert.match(withBoth, /<dt>Координаты<\/dt><dd>0, 37,61<\/dd>/);
  const latitudeOnly = card({ prefix: '', latitude: 55.75, is_active: false });
  assert.doesNotMatch(latitudeOnly, /Координаты|badge gray/);
  assert.match(latitudeOnly, /badge red">неактивна/);
  assert.match(latitudeOnly, /<dt>Адрес<\/dt><dd>—<\/dd>/);
});

test('the client form offers only loaded trade points and an edited client\'s own one by its id', () => {
  assert.deepEqual(shopOptions([], null), []);
  assert.deepEqual(shopOptions([{ id: 2, name: 'Восток' }], { shop_id: 5 }), [{ value: 2, label: 'Восток' }, { value: 5, label: '#5' }]);
  assert.deepEqual(shopOptions([{ id: 2, name: 'Восток' }], { shop_id: 2 }), [{ value: 2, label: 'Восток' }]);
});

test('the users view: a refusal of the trade points fails the load', async () => {
  const answering = (shopsError) => setTransport({
    invoke(cmd) {
      if (cmd === 'list_shops' && shopsError) return Promise.resolve({ ok: false, error: shopsError });
      return Promise.resolve({ ok: true, value: cmd === 'list_shops' ? [{ id: 3, name: 'Центр' }] : [] });
    },
    subscribe() {},
  });
  answering(null);
  assert.deepEqual((await loadAll()).shops, [{ id: 3, name: 'Центр' }]);
  answering({ message: 'база данных: disk I/O error', kind: 'db' });
  await assert.rejects(loadAll(), { message: 'база данных: disk I/O error' });
});

test('every text of the three views has its Russian key with the same fallback, and every key is used', async () => {
  const ru = (await import('../../frontend/locales/ru/catalog.js')).default;
  const used = new Map();
  for (const file of ['catalog-model.js', 'shops.js', 'products.js', 'warehouse.js']) {
    const source = readFileSync(new URL(`../../frontend/js/views/${file}`, import.meta.url), 'utf8');
    const calls = /(?:\bt|\bfail)\(\s*'([\w.]+)',\s*'((?:[^'\\]|\\.)*)'|key: '([\w.]+)', label: '([^']*)'/g;
    for (const m of source.matchAll(calls)) used.set(m[1] ?? m[3], m[2] ?? m[4]);
  }
  for (const [key, fallback] of used) assert.equal(ru[key], fallback, key);
  assert.deepEqual(Object.keys(ru).filter((k) => !used.has(k)), []);
});
