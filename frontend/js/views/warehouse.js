// Stock on one page: the low-stock strip, the directory of warehouses, stock per
// product and trade point with reservations, and the journal of movements. Stock is
// counted per trade point; warehouses are only a directory.
import {
  listWarehouses, createWarehouse, updateWarehouse, deleteWarehouse,
  listProductStock, reserveStock, releaseStock, listStockMovements, createStockMovement,
  listProducts, listShops,
} from '../api.js';
import {
  html, raw, attrs, mount, emptyState, showToast, openModal, closeModal, confirmDialog, submitForm,
  textField, selectField, numberField, textAreaField, checkboxField, toOptions, formatNumber, formatDateTime,
  loadList, text, asList,
  ltr,
  orDash, onAction,
} from '../kit.js';
import {
  t, byName, catalogIndex, freeQuantity, lowStock, lowStockText, LOW_STOCK_THRESHOLD, MOVEMENT_TYPES,
  movementType, shownStock, shownMovements, movementInput, dialogQuantity, warehouseInput,
} from './catalog-model.js';
import { formButtons, wireForm } from './catalog-page.js';

function warehouseCard(w) {
  const row = (label, value) => html`<dt>${label}</dt><dd>${orDash(value)}</dd>`;
  return html`<div class="shop-card">
    <div class="shop-card-top">
      <h3>${w.name}</h3>
      <div class="row-actions">
        <button type="button" class="btn small" data-act="edit" data-edit="${w.id}">${t('view.warehouse.card.edit', 'Изменить')}</button>
        <button type="button" class="btn small danger" data-act="delete" data-del="${w.id}">${t('view.warehouse.card.delete', 'Удалить')}</button>
      </div>
    </div>
    <div class="meta">${w.is_active
    ? html`<span class="badge green">${t('view.warehouse.card.active', 'активен')}</span>`
    : html`<span class="badge red">${t('view.warehouse.card.inactive', 'неактивен')}</span>`}</div>
    <dl class="kv">
      ${row(t('view.warehouse.card.address', 'Адрес'), w.address)}
      ${row(t('view.warehouse.card.phone', 'Телефон'), ltr(w.phone))}
      ${row(t('view.warehouse.card.responsible', 'Ответственный'), ltr(w.responsible_phone))}
    </dl>
  </div>`;
}

const emptyRow = (span, options) => html`<tr class="empty-row"><td class="empty" colspan="${span}">${raw(emptyState(options))}</td></tr>`;

/** The stock table's body for the search text and trade point given. */
export function stockRowsHtml(rows, filter, index) {
  const shown = shownStock(rows, filter, index);
  if (!shown.length) {
    const filtered = text(filter.q).trim() !== '' || text(filter.shop) !== '';
    return {
      shown: 0,
      html: emptyRow(6, filtered
        ? {
          icon: 'search',
          tone: 'neutral',
          title: t('view.warehouse.stock.filteredTitle', 'Нет остатков по фильтру'),
          description: t('view.warehouse.stock.filteredDescription', 'По заданным условиям остатков нет. Измените поиск или сбросьте фильтр по точке.'),
          primaryAction: { label: t('view.warehouse.stock.reset', 'Сбросить фильтры'), dataset: { act: 'reset-filters', emptyReset: '1' } },
        }
        : {
          icon: 'inbox',
          tone: 'brand',
          title: t('view.warehouse.stock.emptyTitle', 'Нет товаров на складе'),
          description: t('view.warehouse.stock.emptyDescription', 'Оформите операцию прихода, чтобы добавить товары на торговую точку.'),
          primaryAction: { label: t('view.warehouse.stock.addMovement', 'Добавить операцию'), dataset: { act: 'new-movement', emptyMovement: '1' } },
        }),
    };
  }
  return {
    shown: shown.length,
    html: html`${shown.map((row) => {
      const free = freeQuantity(row);
      const reserved = Number(row.reserved_quantity) || 0;
      const article = index.productArticle(row.product_id);
      return html`<tr data-id="${row.id}">
        <td class="strong">${index.productName(row.product_id)}${article !== ''
  ? html`<div class="muted small">${t('view.warehouse.stock.article', 'арт. {article}', { article })}</div>` : ''}</td>
        <td>${index.shopName(row.shop_id) ?? '—'}</td>
        <td class="num">${formatNumber(row.quantity)}</td>
        <td class="num">${reserved === 0 ? '0' : formatNumber(reserved)}</td>
        <td class="num">${free <= LOW_STOCK_THRESHOLD ? html`<span class="badge red">${formatNumber(free)}</span>` : formatNumber(free)}</td>
        <td class="col-actions"><div class="row-actions">
          <button type="button" class="btn small primary" data-act="reserve" data-reserve="${row.id}"${attrs({ disabled: free <= 0 })}>${t('view.warehouse.stock.reserve', 'Резерв')}</button>
          <button type="button" class="btn small" data-act="release" data-release="${row.id}"${attrs({ disabled: reserved <= 0 })}>${t('view.warehouse.stock.release', 'Снять резерв')}</button>
        </div></td>
      </tr>`;
    })}`,
  };
}

/** The journal's body for the trade point given. */
export function movementRowsHtml(movements, shop, index) {
  const shown = shownMovements(movements, shop);
  if (!shown.length) {
    return {
      shown: 0,
      html: emptyRow(7, {
        icon: 'list',
        tone: 'neutral',
        title: shop !== ''
          ? t('view.warehouse.journal.emptyForShop', 'Движений по этой точке нет')
          : t('view.warehouse.journal.empty', 'Движений нет'),
        description: t('view.warehouse.journal.emptyDescription', 'Журнал операций пуст. Оформите приход, списание или перемещение, чтобы записи появились здесь.'),
        primaryAction: { label: t('view.warehouse.journal.addMovement', 'Добавить операцию'), dataset: { act: 'new-movement', emptyMovement: '1' } },
      }),
    };
  }
  return {
    shown: shown.length,
    html: html`${shown.map((m) => {
      const type = movementType(m.movement_type);
      const qty = Number(m.quantity) || 0;
      let qtyCell = html`<td class="num">${formatNumber(qty)}</td>`;
      if (qty > 0) qtyCell = html`<td class="num num-pos">+${formatNumber(qty)}</td>`;
      else if (qty < 0) qtyCell = html`<td class="num num-neg">${formatNumber(qty)}</td>`;
      const article = index.productArticle(m.product_id);
      const hasTarget = m.target_shop_id !== undefined && m.target_shop_id !== null;
      return html`<tr>
        <td class="mono nowrap">${formatDateTime(m.created_at)}</td>
        <td>${index.productName(m.product_id)}${article !== '' ? html` <span class="muted">(${article})</span>` : ''}</td>
        <td>${index.shopName(m.shop_id) ?? '—'}</td>
        <td><span class="badge ${type.badge}">${type.label}</span></td>
        ${qtyCell}
        <td>${hasTarget ? (index.shopName(m.target_shop_id) ?? '—') : '—'}</td>
        <td>${text(m.comment) === '' ? '—' : html`<span class="muted small">${m.comment}</span>`}</td>
      </tr>`;
    })}`,
  };
}

export async function render(container, state = {}) {
  const carried = { q: text(state?.q), shop: text(state?.shop) };
  const data = await loadList(container, {
    className: 'catalog-view warehouse-view',
    columns: 6,
    load: () => Promise.all([
      listWarehouses(null), listProductStock(null), listStockMovements(null), listProducts(), listShops(),
    ]),
    errorTitle: t('view.warehouse.load.title', 'Не удалось загрузить склад'),
    errorHint: t('view.warehouse.load.hint', 'Проверьте соединение и попробуйте снова.'),
    retry: () => render(container, carried),
  });
  if (!data) return;
  const warehouses = byName(data[0]);
  const stock = asList(data[1]);
  const movements = asList(data[2]);
  const products = byName(data[3]);
  const shops = byName(data[4]);
  const index = catalogIndex({ products, shops });
  const warehouseById = new Map(warehouses.map((w) => [String(w.id), w]));
  const stockById = new Map(stock.map((row) => [String(row.id), row]));
  const low = lowStock(stock);

  const root = mount(container, html`<div class="catalog-view warehouse-view">
    <div class="page-actions">
      <button type="button" id="add-warehouse" class="btn" data-act="new-warehouse">${t('view.warehouse.page.addWarehouse', '+ Склад')}</button>
      <button type="button" id="add-movement" class="btn primary" data-act="new-movement">${t('view.warehouse.page.addMovement', '+ Операция')}</button>
    </div>
    ${low.length ? html`<div class="alert warn" role="status"><b>${t('view.warehouse.low.head', 'Низкий остаток (до {n} шт):', { n: LOW_STOCK_THRESHOLD })}</b> ${lowStockText(low, index)}</div>` : ''}
    <h2 class="section-title">${t('view.warehouse.section.warehouses', 'Склады')}</h2>
    ${warehouses.length
    ? html`<div class="grid">${warehouses.map(warehouseCard)}</div>
      <p class="muted small">${t('view.warehouse.section.note', 'Справочник физических складов. Учёт остатков и движений ведётся по торговым точкам — см. ниже.')}</p>`
    : raw(emptyState({
      icon: 'warehouse',
      tone: 'brand',
      title: t('view.warehouse.warehouses.emptyTitle', 'Пока нет складов'),
      description: t('view.warehouse.warehouses.emptyDescription', 'Добавьте первый склад, чтобы вести справочник физических складов.'),
      primaryAction: { label: t('view.warehouse.warehouses.create', 'Создать склад'), dataset: { act: 'new-warehouse', emptyWarehouse: '1' } },
    }))}
    <h2 class="section-title">${t('view.warehouse.section.stock', 'Остатки по торговым точкам')}</h2>
    <div class="toolbar list-toolbar">
      <input type="search" id="q" class="list-search" placeholder="${t('view.warehouse.toolbar.search', 'Поиск по товару, артикулу…')}" aria-label="${t('view.warehouse.toolbar.searchLabel', 'Поиск остатков')}" />
      <select id="shopFilter" class="list-filter" aria-label="${t('view.warehouse.toolbar.shop', 'Торговая точка')}">
        <option value="">${t('view.warehouse.toolbar.allShops', 'Все точки')}</option>
        ${shops.map((s) => html`<option value="${s.id}">${s.name}</option>`)}
      </select>
      <span id="count" class="muted list-count"></span>
    </div>
    <div class="table-wrap list-table-wrap"><table class="data data-table list-table">
      <thead><tr>
        <th>${t('view.warehouse.stock.product', 'Товар')}</th>
        <th>${t('view.warehouse.stock.shop', 'Точка')}</th>
        <th class="num">${t('view.warehouse.stock.quantity', 'Остаток')}</th>
        <th class="num">${t('view.warehouse.stock.reserved', 'Резерв')}</th>
        <th class="num">${t('view.warehouse.stock.free', 'Доступно')}</th>
        <th class="col-actions"></th>
      </tr></thead>
      <tbody id="tbody"></tbody>
    </table></div>
    <h2 class="section-title">${t('view.warehouse.section.journal', 'Журнал движений')} <span id="mov-count" class="muted"></span></h2>
    <div class="table-wrap list-table-wrap"><table class="data data-table list-table">
      <thead><tr>
        <th>${t('view.warehouse.journal.date', 'Дата')}</th>
        <th>${t('view.warehouse.journal.product', 'Товар')}</th>
        <th>${t('view.warehouse.journal.shop', 'Точка')}</th>
        <th>${t('view.warehouse.journal.type', 'Тип')}</th>
        <th class="num">${t('view.warehouse.journal.quantity', 'Кол-во')}</th>
        <th>${t('view.warehouse.journal.target', 'Назначение')}</th>
        <th>${t('view.warehouse.journal.comment', 'Комментарий')}</th>
      </tr></thead>
      <tbody id="mov-tbody"></tbody>
    </table></div>
  </div>`).firstElementChild;

  const search = root.querySelector('#q');
  const shopFilter = root.querySelector('#shopFilter');
  const current = () => ({ q: search.value, shop: shopFilter.value });
  const redraw = () => render(container, current());

  const fillStock = () => {
    const body = stockRowsHtml(stock, current(), index);
    mount(root.querySelector('#tbody'), body.html);
    root.querySelector('#count').textContent = t('view.warehouse.stock.count', '{shown} из {total}', { shown: body.shown, total: stock.length });
  };
  const fillJournal = () => {
    const body = movementRowsHtml(movements, shopFilter.value, index);
    mount(root.querySelector('#mov-tbody'), body.html);
    root.querySelector('#mov-count').textContent = `— ${body.shown}`;
  };

  search.value = carried.q;
  shopFilter.value = carried.shop;
  // A trade point no longer offered falls back to all.
  if (shopFilter.value !== carried.shop) shopFilter.value = '';
  fillStock();
  fillJournal();
  search.addEventListener('input', fillStock);
  shopFilter.addEventListener('change', () => {
    fillStock();
    fillJournal();
  });

  const ctx = { products, shops, index, redraw };
  onAction(root, {
    'new-warehouse': () => openWarehouseForm(null, redraw),
    'new-movement': () => openMovementForm(ctx),
    'reset-filters': () => {
      search.value = '';
      shopFilter.value = '';
      fillStock();
      fillJournal();
    },
    edit: (el) => {
      if (warehouseById.has(el.dataset.edit)) openWarehouseForm(warehouseById.get(el.dataset.edit), redraw);
    },
    delete: (el) => {
      if (warehouseById.has(el.dataset.del)) confirmWarehouseDelete(warehouseById.get(el.dataset.del), redraw);
    },
    reserve: (el) => {
      if (stockById.has(el.dataset.reserve)) openReserve(stockById.get(el.dataset.reserve), ctx);
    },
    release: (el) => {
      if (stockById.has(el.dataset.release)) openRelease(stockById.get(el.dataset.release), ctx);
    },
  });

}

// ---------- Operation form ----------

function openMovementForm({ products, shops, redraw }) {
  const shopOptions = toOptions(shops, 'id', 'name');
  const pickShop = t('view.warehouse.movement.pickShop', '— выберите точку —');
  const body = html`<form id="movement-form" class="catalog-form">
    ${raw(selectField({
    name: 'movement_type',
    label: t('view.warehouse.movement.type', 'Тип операции'),
    value: 'incoming',
    options: MOVEMENT_TYPES.map((m) => ({ value: m.code, label: t(m.key, m.label) })),
    emptyLabel: '',
  }))}
    ${raw(selectField({
    name: 'product_id',
    label: t('view.warehouse.movement.product', 'Товар'),
    options: toOptions(products, 'id', 'name'),
    emptyLabel: t('view.warehouse.movement.pickProduct', '— выберите товар —'),
    required: true,
  }))}
    ${raw(selectField({
    name: 'shop_id', label: t('view.warehouse.movement.source', 'Точка (источник)'), options: shopOptions, emptyLabel: pickShop, required: true,
  }))}
    ${raw(numberField({
    name: 'quantity',
    label: t('view.warehouse.movement.quantity', 'Количество'),
    min: 1,
    required: true,
    placeholder: t('view.warehouse.movement.quantityPlaceholder', 'Целое число больше нуля'),
  }))}
    ${raw(textAreaField({ name: 'comment', label: t('view.warehouse.movement.comment', 'Комментарий'), rows: 2 }))}
    <div data-target-field hidden>${raw(selectField({
    name: 'target_shop_id', label: t('view.warehouse.movement.target', 'Точка назначения (перемещение)'), options: shopOptions, emptyLabel: pickShop,
  }))}</div>
    ${formButtons(t('view.warehouse.movement.submit', 'Провести'), t('view.warehouse.movement.cancel', 'Отмена'))}
  </form>`;
  const dialog = openModal({ title: t('view.warehouse.movement.title', 'Операция со складом'), body });
  const form = dialog.querySelector('#movement-form');
  const type = form.querySelector('[name="movement_type"]');
  const targetField = form.querySelector('[data-target-field]');
  const target = form.querySelector('[name="target_shop_id"]');
  type.addEventListener('change', () => {
    const transfer = type.value === 'transfer';
    targetField.hidden = !transfer;
    if (!transfer) target.value = '';
  });
  type.focus();
  wireForm(form, {
    onCancel: () => closeModal(),
    onSubmit: () => submitForm(form, async (values) => {
      await createStockMovement(movementInput(values));
      showToast(t('view.warehouse.toast.movement', 'Операция проведена'), 'success');
      closeModal();
      await redraw();
    }),
  });
  return dialog;
}

// ---------- Reserve and release ----------

/** A dialog asking for a whole quantity up to max; action(qty) runs before it closes. */
function quantityDialog({ heading, product, max, confirmText, action }) {
  const body = html`<form id="qty-form" class="catalog-form">
    <div class="field"><label>${t('view.warehouse.qty.product', 'Товар')}</label><div class="muted">${product}</div></div>
    ${raw(numberField({
    name: 'quantity',
    label: t('view.warehouse.qty.quantity', 'Количество'),
    min: 1,
    required: true,
    placeholder: t('view.warehouse.qty.placeholder', 'Не более {max}', { max: String(max) }),
  }))}
    ${formButtons(confirmText, t('view.warehouse.qty.cancel', 'Отмена'))}
  </form>`;
  const dialog = openModal({ title: heading, body });
  const form = dialog.querySelector('#qty-form');
  form.querySelector('[name="quantity"]')?.focus();
  wireForm(form, {
    onCancel: () => closeModal(),
    onSubmit: () => submitForm(form, async (values) => {
      await action(dialogQuantity(values.quantity, max));
      closeModal();
    }),
  });
  return dialog;
}

const shopLabel = (index, id) => index.shopName(id) ?? `#${text(id)}`;

function openReserve(row, { index, redraw }) {
  const free = freeQuantity(row);
  if (free <= 0) {
    showToast(t('view.warehouse.reserve.none', 'Нет доступного остатка для резерва'), 'error');
    return;
  }
  quantityDialog({
    heading: t('view.warehouse.reserve.title', 'Резерв товара'),
    product: t('view.warehouse.reserve.product', '{product} — {shop} (доступно {free} шт)', {
      product: index.productName(row.product_id), shop: shopLabel(index, row.shop_id), free: String(free),
    }),
    max: free,
    confirmText: t('view.warehouse.reserve.confirm', 'Зарезервировать'),
    action: async (qty) => {
      await reserveStock(row.product_id, row.shop_id, qty);
      showToast(t('view.warehouse.toast.reserved', 'Резерв оформлен'), 'success');
      await redraw();
    },
  });
}

function openRelease(row, { index, redraw }) {
  const reserved = Number(row.reserved_quantity) || 0;
  quantityDialog({
    heading: t('view.warehouse.release.title', 'Снять резерв'),
    product: t('view.warehouse.release.product', '{product} — {shop} (в резерве {reserved} шт)', {
      product: index.productName(row.product_id), shop: shopLabel(index, row.shop_id), reserved: String(reserved),
    }),
    max: reserved,
    confirmText: t('view.warehouse.release.confirm', 'Снять резерв'),
    action: async (qty) => {
      await releaseStock(row.product_id, row.shop_id, qty);
      showToast(t('view.warehouse.toast.released', 'Резерв снят'), 'success');
      await redraw();
    },
  });
}

// ---------- Warehouses ----------

function openWarehouseForm(warehouse, redraw) {
  const isNew = !warehouse;
  const w = warehouse ?? {};
  const body = html`<form id="warehouse-form" class="catalog-form">
    ${raw(textField({ name: 'name', label: t('view.warehouse.form.name', 'Название'), value: w.name, required: true, placeholder: t('view.warehouse.form.namePlaceholder', 'Например, Центральный склад') }))}
    ${raw(textField({ name: 'address', label: t('view.warehouse.form.address', 'Адрес'), value: w.address, placeholder: t('view.warehouse.form.addressPlaceholder', 'Город, улица, дом') }))}
    ${raw(textField({ name: 'phone', label: t('view.warehouse.form.phone', 'Телефон'), value: w.phone, type: 'tel' }))}
    ${raw(textField({ name: 'responsible_phone', label: t('view.warehouse.form.responsiblePhone', 'Телефон ответственного'), value: w.responsible_phone, type: 'tel' }))}
    ${raw(checkboxField({ name: 'is_active', label: t('view.warehouse.form.active', 'Склад активен'), checked: w.is_active !== false }))}
    ${formButtons(isNew ? t('view.warehouse.form.create', 'Создать') : t('view.warehouse.form.save', 'Сохранить'), t('view.warehouse.form.cancel', 'Отмена'))}
  </form>`;
  const dialog = openModal({
    title: isNew ? t('view.warehouse.form.titleNew', 'Новый склад') : t('view.warehouse.form.titleEdit', 'Склад — {name}', { name: text(w.name) }),
    body,
  });
  const form = dialog.querySelector('#warehouse-form');
  form.querySelector('[name="name"]')?.focus();
  wireForm(form, {
    onCancel: () => closeModal(),
    onSubmit: () => submitForm(form, async (values) => {
      const input = warehouseInput(values);
      if (isNew) await createWarehouse(input);
      else await updateWarehouse(warehouse.id, input);
      showToast(isNew ? t('view.warehouse.toast.created', 'Склад создан') : t('view.warehouse.toast.updated', 'Склад обновлён'), 'success');
      closeModal();
      await redraw();
    }),
  });
}

function confirmWarehouseDelete(warehouse, redraw) {
  confirmDialog({
    title: t('view.warehouse.delete.title', 'Удаление склада'),
    text: t('view.warehouse.delete.text', 'Удалить склад «{name}»?', { name: text(warehouse.name) }),
    confirmText: t('view.warehouse.delete.confirm', 'Удалить'),
    cancelText: t('view.warehouse.delete.cancel', 'Отмена'),
    onConfirm: async () => {
      await deleteWarehouse(warehouse.id);
      showToast(t('view.warehouse.toast.deleted', 'Склад удалён'), 'success');
      await redraw();
    },
  });
}
