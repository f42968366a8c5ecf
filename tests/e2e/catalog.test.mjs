// Trade points, products with categories and the warehouse page driven through the sidebar
// against serve mode on a fresh data folder, in Russian; the client form and the users view
// offer the trade points the shops view created.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startSignedIn, artifacts } from './harness.mjs';

let app;
let chrome;
let page;
let problems;

before(async () => {
  ({ app, chrome, page, problems } = await startSignedIn({ locale: 'ru-RU' }));
});

after(async () => {
  await chrome?.close();
  await app?.stop();
});

const call = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);

const ROOT = {
  shops: '#view .shops-view',
  products: '#view .products-view',
  warehouse: '#view .warehouse-view',
  clients: '#view .clients-view',
  users: '#view .admin-view',
};

async function openView(key) {
  await page.click(`[data-view="${key}"]`);
  await page.waitForFunction((k) => document.body.dataset.view === k, key);
  await page.waitForSelector(ROOT[key]);
}

// Runs an action that makes the view draw itself again and waits for the new drawing.
async function redrawn(key, action) {
  const old = await page.$(ROOT[key]);
  await action();
  await page.waitForFunction(([el, sel]) => !el.isConnected && document.querySelector(sel), [old, ROOT[key]]);
}

const expectToast = (text) => page.locator('#toast', { hasText: text }).waitFor({ state: 'visible' });
const modal = () => page.locator('.modal').first();
const submit = () => page.locator('.modal button[type="submit"]');
const options = (selector) => page.locator(`${selector} option`).allTextContents();
const card = (name) => page.locator('#view .shop-card', { has: page.locator('h3', { hasText: name }) });
const texts = (selector) => page.$$eval(selector, (els) => els.map((el) => el.textContent.trim()));

const CENTRE = 'ТЦ <Центральный>';

test('shops: the client form leads to the first trade point; create, edit, delete; other views offer them', async () => {
  // With no trade point the client form says so and leads to the shops view.
  await openView('clients');
  await page.click('text=+ Клиент');
  await modal().locator('[data-no-shops]', { hasText: 'Торговых точек пока нет' }).waitFor();
  assert.deepEqual(await options('.modal [name="shop_id"]'), ['— выберите точку —']);
  assert.equal(await submit().isDisabled(), true);
  await modal().locator('button', { hasText: 'Создать торговую точку' }).click();
  await page.waitForSelector(ROOT.shops);
  assert.equal(await modal().count(), 0);
  await page.locator('#view .empty', { hasText: 'Торговые точки не найдены.' }).waitFor();

  await page.click('#add-shop');
  await modal().locator('.modal-title', { hasText: 'Новая торговая точка' }).waitFor();
  await page.fill('.modal [name="name"]', CENTRE);
  await page.fill('.modal [name="prefix"]', 'Ц');
  await page.fill('.modal [name="address"]', 'Пермь, ул. Ленина, 1');
  await page.fill('.modal [name="latitude"]', '55.75');
  await page.fill('.modal [name="longitude"]', '37.61');
  await redrawn('shops', () => submit().click());
  await expectToast('Точка создана');
  const centreCard = card(CENTRE);
  await centreCard.locator('.badge.gray', { hasText: 'Ц' }).waitFor();
  assert.deepEqual(await centreCard.locator('dt').allTextContents(), ['Адрес', 'Телефон', 'Ответственный', 'Часы работы', 'Координаты']);
  assert.deepEqual(await centreCard.locator('dd').allTextContents(), ['Пермь, ул. Ленина, 1', '—', '—', '—', '55,75, 37,61']);
  const [created] = await call('listShops');
  assert.deepEqual(
    [created.name, created.prefix, created.latitude, created.longitude, created.qr_code, created.opening_hours, created.is_active],
    [CENTRE, 'Ц', 55.75, 37.61, null, null, true],
  );

  // Editing: a cleared prefix and coordinate go as null, the stored qr code stays.
  await call('updateShop', created.id, { ...created, qr_code: 'QR-1' });
  await redrawn('shops', () => page.click('#refresh-btn'));
  await centreCard.locator('button', { hasText: 'Изменить' }).click();
  await modal().locator('.modal-title', { hasText: `Точка — ${CENTRE}` }).waitFor();
  assert.equal(await page.inputValue('.modal [name="prefix"]'), 'Ц');
  await page.fill('.modal [name="prefix"]', '');
  await page.fill('.modal [name="longitude"]', '');
  await page.uncheck('.modal [name="is_active"]');
  await redrawn('shops', () => submit().click());
  await expectToast('Точка обновлена');
  await centreCard.locator('.badge.red', { hasText: 'неактивна' }).waitFor();
  assert.equal(await centreCard.locator('.badge.gray').count(), 0);
  assert.equal(await centreCard.locator('dt', { hasText: 'Координаты' }).count(), 0);
  const [edited] = await call('listShops');
  assert.deepEqual([edited.prefix, edited.latitude, edited.longitude, edited.qr_code, edited.is_active], [null, 55.75, null, 'QR-1', false]);

  // Sorted by name in Russian collation; a deletion asks first.
  await call('createShop', { name: 'Запад' });
  await call('createShop', { name: 'Восток' });
  await redrawn('shops', () => page.click('#refresh-btn'));
  assert.deepEqual(await texts('#view .shop-card h3'), ['Восток', 'Запад', CENTRE]);
  await card('Запад').locator('button', { hasText: 'Удалить' }).click();
  await modal().locator('.confirm-body', { hasText: 'Удалить торговую точку «Запад»? Заказы и клиенты точки сохранятся' }).waitFor();
  await redrawn('shops', () => modal().locator('button', { hasText: 'Удалить' }).click());
  await expectToast('Точка удалена');
  assert.deepEqual(await texts('#view .shop-card h3'), ['Восток', CENTRE]);
  await page.screenshot({ path: `${artifacts}/shops-view.png`, animations: 'disabled' });

  // The client form and the role dialog offer exactly these trade points.
  await openView('clients');
  await page.click('text=+ Клиент');
  assert.deepEqual(await options('.modal [name="shop_id"]'), ['— выберите точку —', 'Восток', CENTRE]);
  assert.equal(await modal().locator('[data-no-shops]').count(), 0);
  await page.keyboard.press('Escape');
  await openView('users');
  await page.locator('[data-panel="users"] tbody tr', { hasText: 'owner' }).locator('button', { hasText: 'Роли' }).click();
  assert.deepEqual(await options('.modal [name="shop_id"]'), ['Везде (глобально)', 'Восток', CENTRE]);
  await page.keyboard.press('Escape');
  assert.deepEqual(problems, []);
});

test('products: categories in their dialog, a product through the form, search and category filter', async () => {
  await openView('products');
  await page.locator('#view .empty-state', { hasText: 'Пока нет товаров' }).waitFor();

  await page.click('#manage-categories');
  await modal().locator('.empty', { hasText: 'Категорий пока нет.' }).waitFor();
  const addCategory = async (name, parent) => {
    await modal().locator('button', { hasText: '+ Добавить категорию' }).click();
    await modal().locator('.modal-title', { hasText: 'Новая категория' }).waitFor();
    await page.fill('.modal [name="name"]', name);
    if (parent) await page.selectOption('.modal [name="parent_id"]', { label: parent });
    await submit().click();
    await expectToast('Категория создана');
    await modal().locator('.modal-title', { hasText: 'Категории товаров' }).waitFor();
  };
  await addCategory('Мебель');
  await addCategory('Диваны', 'Мебель');
  // Listed in the back end's order (sort order, then name); a child is indented, not moved.
  assert.deepEqual(await texts('.modal tbody tr td:first-child'), ['— Диваны', 'Мебель']);
  // A change shows in the dialog's table at once; a deletion asks inside the dialog.
  await addCategory('Кухни');
  await modal().locator('tr', { hasText: 'Кухни' }).locator('button', { hasText: 'Изменить' }).click();
  await modal().locator('.modal-title', { hasText: 'Категория — Кухни' }).waitFor();
  assert.deepEqual(await options('.modal [name="parent_id"]'), ['— нет родителя —', '— Диваны', 'Мебель']);
  await page.selectOption('.modal [name="parent_id"]', { label: 'Мебель' });
  await submit().click();
  await expectToast('Категория обновлена');
  await modal().locator('td', { hasText: '— Кухни' }).waitFor();
  await modal().locator('tr', { hasText: 'Кухни' }).locator('button', { hasText: 'Удалить' }).click();
  await modal().locator('.confirm-body', { hasText: 'Удалить категорию «Кухни»?' }).waitFor();
  await modal().locator('[data-act="confirm-del"]').click();
  await expectToast('Категория удалена');
  await modal().locator('.modal-title', { hasText: 'Категории товаров' }).waitFor();
  await redrawn('products', () => modal().locator('button', { hasText: 'Готово' }).click());
  // Closing without a change leaves the page as drawn.
  const drawn = await page.$(ROOT.products);
  await page.click('#manage-categories');
  await page.keyboard.press('Escape');
  assert.equal(await drawn.evaluate((el) => el.isConnected), true);
  const categories = await call('listCategories');
  assert.deepEqual(categories.map((c) => c.name).sort(), ['Диваны', 'Мебель']);
  const sofas = categories.find((c) => c.name === 'Диваны');
  const furniture = categories.find((c) => c.name === 'Мебель');
  assert.equal(sofas.parent_id, furniture.id);

  await page.click('#view [data-empty-add]');
  await modal().locator('.modal-title', { hasText: 'Новый товар' }).waitFor();
  assert.deepEqual(await options('.modal [name="category_id"]'), ['— без категории —', '— Диваны', 'Мебель']);
  await page.fill('.modal [name="name"]', '  Диван «Комфорт»  ');
  await page.fill('.modal [name="article"]', 'D-1');
  await page.selectOption('.modal [name="category_id"]', { label: '— Диваны' });
  await page.fill('.modal [name="base_price"]', '15000.5');
  await redrawn('products', () => submit().click());
  await expectToast('Товар создан');
  const [sofa] = await call('listProducts');
  assert.deepEqual(
    [sofa.name, sofa.article, sofa.base_price, sofa.cost_price, sofa.unit, sofa.photo, sofa.category_id, sofa.is_active],
    ['Диван «Комфорт»', 'D-1', 15000.5, null, 'шт', null, sofas.id, true],
  );
  await call('createProduct', { article: 'S-2', name: 'Стул', base_price: 2000, unit: 'шт', category_id: furniture.id });
  await redrawn('products', () => page.click('#refresh-btn'));
  const sofaRow = page.locator('#view tbody tr', { hasText: 'D-1' });
  assert.deepEqual((await sofaRow.locator('td').allTextContents()).slice(0, 7).map((s) => s.trim()),
    ['D-1', 'Диван «Комфорт»', 'Диваны', '15\u00a0000,50\u00a0₽', '—', 'шт', 'активен']);

  // The search looks in the unit too; a parent category does not take in its children.
  for (const [q, category, shown] of [['ШТ', '', '2 из 2'], ['d-1', '', '1 из 2'], ['', String(furniture.id), '1 из 2'], ['стул', String(sofas.id), '0 из 2']]) {
    await page.fill('#q', q);
    await page.selectOption('#cat-filter', category);
    assert.equal(await page.textContent('#count'), shown, `${q} / ${category}`);
  }
  await page.locator('#view .empty-state', { hasText: 'В этой категории пока нет товаров' }).waitFor();
  await page.click('text=Сбросить фильтры');
  assert.equal(await page.textContent('#count'), '2 из 2');
  await page.screenshot({ path: `${artifacts}/products-view.png`, animations: 'disabled' });

  // Editing keeps the photo the form does not show.
  await call('updateProduct', sofa.id, { ...sofa, photo: 'sofa.jpg' });
  await redrawn('products', () => page.click('#refresh-btn'));
  await sofaRow.locator('button', { hasText: 'Изменить' }).click();
  await modal().locator('.modal-title', { hasText: 'Товар — Диван «Комфорт»' }).waitFor();
  await page.fill('.modal [name="cost_price"]', '9000');
  await redrawn('products', () => submit().click());
  await expectToast('Товар обновлён');
  const kept = (await call('listProducts')).find((p) => p.id === sofa.id);
  assert.deepEqual([kept.photo, kept.cost_price, kept.unit], ['sofa.jpg', 9000, 'шт']);

  // A category deleted since stays the product's: the form offers it by its id and saves it again.
  await call('deleteCategory', sofas.id);
  await redrawn('products', () => page.click('#refresh-btn'));
  await sofaRow.locator('button', { hasText: 'Изменить' }).click();
  await modal().locator('.modal-title', { hasText: 'Товар — Диван «Комфорт»' }).waitFor();
  assert.equal(await page.$eval('.modal [name="category_id"]', (el) => el.selectedOptions[0].textContent), `#${sofas.id}`);
  await redrawn('products', () => submit().click());
  await expectToast('Товар обновлён');
  assert.equal((await call('listProducts')).find((p) => p.id === sofa.id).category_id, sofas.id);

  await call('createProduct', { article: 'T-3', name: 'Табурет' });
  await redrawn('products', () => page.click('#refresh-btn'));
  await page.locator('#view tbody tr', { hasText: 'T-3' }).locator('button', { hasText: 'Удалить' }).click();
  await modal().locator('.confirm-body', { hasText: 'Удалить товар «Табурет» (T-3)? Позиции в заказах сохранятся' }).waitFor();
  await redrawn('products', () => modal().locator('button', { hasText: 'Удалить' }).click());
  await expectToast('Товар удалён');
  assert.deepEqual((await call('listProducts')).map((p) => p.article).sort(), ['D-1', 'S-2']);
  assert.deepEqual(problems, []);
});

test('warehouse: a warehouse card, stock received and moved, a reservation and the low-stock list', async () => {
  const shops = await call('listShops');
  const centre = shops.find((s) => s.name === CENTRE);
  const east = shops.find((s) => s.name === 'Восток');
  const products = await call('listProducts');
  const sofa = products.find((p) => p.article === 'D-1');
  const chair = products.find((p) => p.article === 'S-2');

  await openView('warehouse');
  await page.locator('#view .empty-state', { hasText: 'Пока нет складов' }).waitFor();
  await page.locator('#tbody .empty-state', { hasText: 'Нет товаров на складе' }).waitFor();
  await page.locator('#mov-tbody .empty-state', { hasText: 'Движений нет' }).waitFor();
  assert.equal(await page.locator('#view .alert.warn').count(), 0);

  await page.click('#view [data-empty-warehouse]');
  await modal().locator('.modal-title', { hasText: 'Новый склад' }).waitFor();
  await page.fill('.modal [name="name"]', '  Главный склад ');
  await redrawn('warehouse', () => submit().click());
  await expectToast('Склад создан');
  await card('Главный склад').locator('.badge.green', { hasText: 'активен' }).waitFor();
  assert.equal((await call('listWarehouses'))[0].name, 'Главный склад');
  await card('Главный склад').locator('button', { hasText: 'Изменить' }).click();
  await modal().locator('.modal-title', { hasText: 'Склад — Главный склад' }).waitFor();
  await page.fill('.modal [name="phone"]', '+7 342 200-00-00');
  await page.uncheck('.modal [name="is_active"]');
  await redrawn('warehouse', () => submit().click());
  await expectToast('Склад обновлён');
  await card('Главный склад').locator('.badge.red', { hasText: 'неактивен' }).waitFor();
  await card('Главный склад').locator('dd', { hasText: '+7 342 200-00-00' }).waitFor();
  await call('createWarehouse', { name: 'Запасной' });
  await redrawn('warehouse', () => page.click('#refresh-btn'));
  await card('Запасной').locator('button', { hasText: 'Удалить' }).click();
  await modal().locator('.confirm-body', { hasText: 'Удалить склад «Запасной»?' }).waitFor();
  await redrawn('warehouse', () => modal().locator('button', { hasText: 'Удалить' }).click());
  await expectToast('Склад удалён');
  assert.deepEqual(await texts('#view .shop-card h3'), ['Главный склад']);

  const operation = async ({ type, product, shop, quantity, comment, target }) => {
    await page.click('#add-movement');
    await modal().locator('.modal-title', { hasText: 'Операция со складом' }).waitFor();
    if (type) await page.selectOption('.modal [name="movement_type"]', { label: type });
    await page.selectOption('.modal [name="product_id"]', { label: product });
    await page.selectOption('.modal [name="shop_id"]', { label: shop });
    await page.fill('.modal [name="quantity"]', String(quantity));
    if (comment) await page.fill('.modal [name="comment"]', comment);
    if (target) await page.selectOption('.modal [name="target_shop_id"]', { label: target });
  };
  await operation({ product: 'Диван «Комфорт»', shop: CENTRE, quantity: 12, comment: 'первая поставка' });
  assert.equal(await page.locator('.modal [data-target-field]').isHidden(), true);
  await redrawn('warehouse', () => submit().click());
  await expectToast('Операция проведена');
  await operation({ product: 'Стул', shop: 'Восток', quantity: 3 });
  await redrawn('warehouse', () => submit().click());
  await expectToast('Операция проведена');

  // A transfer to its own source is refused by the page; to another point it moves stock.
  await operation({ type: 'Перемещение', product: 'Диван «Комфорт»', shop: CENTRE, quantity: 2, target: CENTRE });
  await submit().click();
  await expectToast('Точка назначения должна отличаться от источника');
  await page.selectOption('.modal [name="target_shop_id"]', { label: 'Восток' });
  await redrawn('warehouse', () => submit().click());
  await expectToast('Операция проведена');

  const stockRow = (product, shop) => page.locator('#tbody tr', { hasText: product }).filter({ hasText: shop });
  const cells = async (row) => (await row.locator('td').allTextContents()).slice(1, 5).map((s) => s.trim());
  assert.deepEqual(await cells(stockRow('Диван', CENTRE)), [CENTRE, '10', '0', '10']);
  assert.deepEqual(await cells(stockRow('Диван', 'Восток')), ['Восток', '2', '0', '2']);
  assert.equal(await page.textContent('#count'), '3 из 3');
  assert.equal(await page.textContent('#mov-count'), '— 3');

  // Reserving more than is free is refused by the dialog; the reservation lowers what is free.
  await stockRow('Диван', CENTRE).locator('[data-reserve]').click();
  await modal().locator('.modal-title', { hasText: 'Резерв товара' }).waitFor();
  await modal().locator('.muted', { hasText: `Диван «Комфорт» — ${CENTRE} (доступно 10 шт)` }).waitFor();
  await page.fill('.modal [name="quantity"]', '11');
  await submit().click();
  await expectToast('Доступно не более 10 шт');
  await page.fill('.modal [name="quantity"]', '4');
  await redrawn('warehouse', () => submit().click());
  await expectToast('Резерв оформлен');
  assert.deepEqual(await cells(stockRow('Диван', CENTRE)), [CENTRE, '10', '4', '6']);
  await stockRow('Диван', CENTRE).locator('.badge.red', { hasText: '6' }).waitFor();

  await stockRow('Диван', CENTRE).locator('[data-release]').click();
  await modal().locator('.muted', { hasText: '(в резерве 4 шт)' }).waitFor();
  await page.fill('.modal [name="quantity"]', '1');
  await redrawn('warehouse', () => submit().click());
  await expectToast('Резерв снят');
  assert.deepEqual(await cells(stockRow('Диван', CENTRE)), [CENTRE, '10', '3', '7']);

  // The low-stock strip names the rows of little free stock, fewest first.
  await page.locator('#view .alert.warn', { hasText: 'Низкий остаток (до 10 шт):' }).waitFor();
  assert.equal(
    (await page.textContent('#view .alert.warn')).trim(),
    `Низкий остаток (до 10 шт): Диван «Комфорт» — 2 шт (Восток); Стул — 3 шт (Восток); Диван «Комфорт» — 7 шт (${CENTRE})`,
  );
  const low = await call('listLowStock');
  assert.deepEqual(low.map((r) => [r.product_id, r.shop_id, r.quantity - r.reserved_quantity]).sort(),
    [[sofa.id, centre.id, 7], [sofa.id, east.id, 2], [chair.id, east.id, 3]].sort());

  // The trade point filter narrows both tables; the journal shows a transfer under its receiver too.
  await page.selectOption('#shopFilter', { label: 'Восток' });
  assert.equal(await page.textContent('#count'), '2 из 3');
  assert.equal(await page.textContent('#mov-count'), '— 2');
  await page.locator('#mov-tbody tr', { hasText: 'Перемещение' }).locator('.num-pos', { hasText: '+2' }).waitFor();
  await page.fill('#q', 'стул');
  assert.equal(await page.textContent('#count'), '1 из 3');
  assert.equal(await page.textContent('#mov-count'), '— 2');
  // A redraw of the page's own keeps the search and the trade point.
  await page.locator('#tbody tr', { hasText: 'Стул' }).locator('[data-reserve]').click();
  await page.fill('.modal [name="quantity"]', '1');
  await redrawn('warehouse', () => submit().click());
  await expectToast('Резерв оформлен');
  assert.equal(await page.inputValue('#q'), 'стул');
  assert.equal(await page.inputValue('#shopFilter'), String(east.id));
  await page.fill('#q', '');
  await page.selectOption('#shopFilter', '');
  await page.screenshot({ path: `${artifacts}/warehouse-view.png`, fullPage: true, animations: 'disabled' });

  const journal = await call('listStockMovements');
  assert.deepEqual(journal.map((m) => [m.movement_type, m.quantity]).sort(), [['incoming', 12], ['incoming', 3], ['transfer', 2]].sort());
  assert.equal(journal.find((m) => m.quantity === 12).comment, 'первая поставка');
  assert.deepEqual(problems, []);
});
