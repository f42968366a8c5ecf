// The catalogue: products in a searchable table with a category filter, the product
// form, the categories dialog and the CSV export.
import {
  listProducts, createProduct, updateProduct, deleteProduct,
  listCategories, createCategory, updateCategory, deleteCategory, exportCsv,
} from '../api.js';
import {
  html, raw, mount, errorText, showToast, showError, openModal, closeModal, confirmDialog, submitForm,
  textField, selectField, moneyField, numberField, textAreaField, checkboxField, formatMoney, listView,
  loadList, text, asList, onAction,
} from '../kit.js';
import {
  t, categoryOptions, productCategoryOptions, productInput, categoryInput, productSearchText,
} from './catalog-model.js';
import { formButtons, wireForm } from './catalog-page.js';
import { openSavedFile } from '../open-file.js';

const dash = html`<span class="muted">—</span>`;

export async function render(container) {
  const data = await loadList(container, {
    className: 'catalog-view products-view',
    columns: 8,
    load: () => Promise.all([listProducts(), listCategories()]),
    errorTitle: t('view.products.load.title', 'Не удалось загрузить товары'),
    errorHint: t('view.products.load.hint', 'Проверьте соединение и попробуйте снова.'),
    retry: () => render(container),
  });
  if (!data) return;
  const products = asList(data[0]);
  const categories = asList(data[1]);
  const categoryNames = new Map(categories.map((c) => [String(c.id), text(c.name)]));
  const redraw = () => render(container);
  const ctx = { categories, redraw };
  const chosenCategory = () => container.querySelector('#cat-filter')?.value ?? '';

  listView(container, {
    className: 'catalog-view products-view',
    actions: html`
      <button type="button" id="export-csv" class="btn" data-act="export" title="${t('view.products.page.exportTitle', 'Выгрузить товары в CSV')}">${t('view.products.page.export', 'Экспорт CSV')}</button>
      <button type="button" id="manage-categories" class="btn" data-act="categories">${t('view.products.page.categories', 'Категории')}</button>
      <button type="button" id="add-product" class="btn primary" data-act="add">${t('view.products.page.add', '+ Товар')}</button>`,
    search: {
      id: 'q',
      placeholder: t('view.products.toolbar.search', 'Поиск по названию, артикулу, описанию…'),
      label: t('view.products.toolbar.searchLabel', 'Поиск товаров'),
    },
    filters: categories.length ? [{
      key: 'category',
      id: 'cat-filter',
      label: t('view.products.toolbar.category', 'Категория'),
      all: t('view.products.toolbar.allCategories', 'Все категории'),
      options: categoryOptions(categories),
      match: (p, value) => String(p.category_id) === value,
    }] : [],
    count: { id: 'count' },
    columns: [
      { title: t('view.products.table.article', 'Артикул'), className: 'mono', cell: (p) => p.article },
      { title: t('view.products.table.name', 'Название'), className: 'strong', cell: (p) => p.name },
      { title: t('view.products.table.category', 'Категория'), cell: (p) => categoryNames.get(String(p.category_id)) || dash },
      { title: t('view.products.table.price', 'Цена'), className: 'num nowrap', headClass: 'num', cell: (p) => formatMoney(p.base_price) },
      {
        title: t('view.products.table.cost', 'Себестоимость'),
        className: 'num nowrap muted',
        headClass: 'num',
        cell: (p) => (p.cost_price === undefined || p.cost_price === null ? '—' : formatMoney(p.cost_price)),
      },
      { title: t('view.products.table.unit', 'Ед.'), cell: (p) => text(p.unit) || dash },
      {
        title: t('view.products.table.status', 'Статус'),
        cell: (p) => (p.is_active
          ? html`<span class="badge green">${t('view.products.table.active', 'активен')}</span>`
          : html`<span class="badge red">${t('view.products.table.inactive', 'неактивен')}</span>`),
      },
    ],
    rowActions: () => [
      { act: 'edit', label: t('view.products.table.edit', 'Изменить') },
      { act: 'delete', label: t('view.products.table.delete', 'Удалить'), tone: 'danger' },
    ],
    rows: products,
    text: productSearchText,
    empty: {
      none: {
        icon: 'goods',
        tone: 'brand',
        title: t('view.products.empty.title', 'Пока нет товаров'),
        description: t('view.products.empty.description', 'Добавьте первый товар в справочник, чтобы использовать его в предзаказах.'),
        primaryAction: { label: t('view.products.empty.add', 'Добавить товар'), dataset: { act: 'add', emptyAdd: '1' } },
      },
      filtered: () => ({
        icon: 'search',
        tone: 'neutral',
        title: chosenCategory() !== ''
          ? t('view.products.filtered.inCategory', 'В этой категории пока нет товаров')
          : t('view.products.filtered.title', 'Ничего не найдено'),
        description: t('view.products.filtered.description', 'Измените условия поиска или сбросьте фильтр, чтобы увидеть весь справочник.'),
        primaryAction: { label: t('view.products.filtered.reset', 'Сбросить фильтры'), dataset: { act: 'reset', emptyReset: '1' } },
      }),
    },
    on: {
      export: () => exportProducts(),
      categories: () => openCategoriesDialog(categories, redraw),
      add: () => openProductForm(null, ctx),
      edit: (product) => product && openProductForm(product, ctx),
      delete: (product) => product && confirmProductDelete(product, redraw),
    },
  });
}

async function exportProducts() {
  try {
    const path = await exportCsv('products', null);
    showToast(t('view.products.toast.exported', 'CSV сохранён: {path}', { path: text(path) }), 'success');
    await openSavedFile(path);
  } catch (err) {
    showToast(errorText(err), 'error');
  }
}

function openProductForm(product, { categories, redraw }) {
  const isNew = !product;
  const p = product ?? {};
  const body = html`<form id="product-form" class="catalog-form">
    ${raw(textField({ name: 'name', label: t('view.products.form.name', 'Название'), value: p.name, required: true, placeholder: t('view.products.form.namePlaceholder', 'Например, Диван «Комфорт»') }))}
    ${raw(textField({ name: 'article', label: t('view.products.form.article', 'Артикул'), value: p.article, required: true, placeholder: t('view.products.form.articlePlaceholder', 'Уникальный код товара') }))}
    ${raw(selectField({
    name: 'category_id',
    label: t('view.products.form.category', 'Категория'),
    value: p.category_id ?? '',
    options: productCategoryOptions(categories, product),
    emptyLabel: t('view.products.form.noCategory', '— без категории —'),
  }))}
    ${raw(moneyField({ name: 'base_price', label: t('view.products.form.price', 'Цена'), value: p.base_price }))}
    ${raw(moneyField({ name: 'cost_price', label: t('view.products.form.cost', 'Себестоимость'), value: p.cost_price }))}
    ${raw(textField({ name: 'unit', label: t('view.products.form.unit', 'Единица измерения'), value: p.unit, placeholder: t('view.products.form.unitPlaceholder', 'шт, м², компл…') }))}
    ${raw(textAreaField({ name: 'description', label: t('view.products.form.description', 'Описание'), value: p.description, rows: 3 }))}
    ${raw(checkboxField({ name: 'is_active', label: t('view.products.form.active', 'Товар активен'), checked: p.is_active !== false }))}
    ${formButtons(isNew ? t('view.products.form.create', 'Создать') : t('view.products.form.save', 'Сохранить'), t('view.products.form.cancel', 'Отмена'))}
  </form>`;
  const dialog = openModal({
    title: isNew ? t('view.products.form.titleNew', 'Новый товар') : t('view.products.form.titleEdit', 'Товар — {name}', { name: text(p.name) }),
    body,
  });
  const form = dialog.querySelector('#product-form');
  form.querySelector('[name="name"]')?.focus();
  wireForm(form, {
    onCancel: () => closeModal(),
    onSubmit: () => submitForm(form, async (values) => {
      const input = productInput(values, product);
      if (isNew) await createProduct(input);
      else await updateProduct(product.id, input);
      showToast(isNew ? t('view.products.toast.created', 'Товар создан') : t('view.products.toast.updated', 'Товар обновлён'), 'success');
      closeModal();
      await redraw();
    }),
  });
  return dialog;
}

function confirmProductDelete(product, redraw) {
  confirmDialog({
    title: t('view.products.delete.title', 'Удаление товара'),
    text: t('view.products.delete.text', 'Удалить товар «{name}» ({article})? Позиции в заказах сохранятся, но товар исчезнет из справочника.', {
      name: text(product.name), article: text(product.article),
    }),
    confirmText: t('view.products.delete.confirm', 'Удалить'),
    cancelText: t('view.products.delete.cancel', 'Отмена'),
    onConfirm: async () => {
      await deleteProduct(product.id);
      showToast(t('view.products.toast.deleted', 'Товар удалён'), 'success');
      await redraw();
    },
  });
}

// ---------- Categories dialog ----------

/** The wide dialog of categories: a list, a form and a delete confirmation in one body. */
function openCategoriesDialog(initial, redraw) {
  let categories = asList(initial).slice();
  let changed = false;
  const finish = () => {
    if (changed) redraw();
  };
  const dialog = openModal({ title: t('view.products.categories.title', 'Категории товаров'), body: '', wide: true, onClose: finish });
  const titleEl = dialog.querySelector('.modal-title');
  const bodyEl = dialog.querySelector('.modal-body');
  const show = (heading, content) => {
    titleEl.textContent = heading;
    return mount(bodyEl, content);
  };

  const reload = async () => {
    changed = true;
    try {
      categories = asList(await listCategories());
    } catch (err) {
      showError(err);
    }
    showList();
  };

  function showList() {
    const labels = new Map(categoryOptions(categories).map((o) => [String(o.value), o.label]));
    const table = categories.length
      ? html`<div class="table-wrap"><table class="data data-table">
          <thead><tr>
            <th>${t('view.products.categories.name', 'Название')}</th>
            <th>${t('view.products.categories.sort', 'Сортировка')}</th>
            <th class="col-actions"></th>
          </tr></thead>
          <tbody>${categories.map((c) => html`<tr>
            <td>${labels.get(String(c.id))}</td>
            <td class="muted">${text(c.sort_order)}</td>
            <td class="col-actions"><div class="row-actions">
              <button type="button" class="btn small" data-act="edit-category" data-edit-cat="${c.id}">${t('view.products.categories.edit', 'Изменить')}</button>
              <button type="button" class="btn small danger" data-act="delete-category" data-del-cat="${c.id}">${t('view.products.categories.delete', 'Удалить')}</button>
            </div></td>
          </tr>`)}</tbody>
        </table></div>`
      : html`<div class="empty">${t('view.products.categories.none', 'Категорий пока нет.')}<br>${t('view.products.categories.noneHint', 'Создайте первую, чтобы группировать товары.')}</div>`;
    show(t('view.products.categories.title', 'Категории товаров'), html`<div class="categories-list">${table}
      <div class="form-actions">
        <button type="button" class="btn primary" data-act="new">${t('view.products.categories.add', '+ Добавить категорию')}</button>
        <button type="button" class="btn" data-act="done">${t('view.products.categories.done', 'Готово')}</button>
      </div></div>`);
  }

  function showForm(category) {
    const isNew = !category;
    const c = category ?? {};
    const parents = categoryOptions(categories).filter((o) => isNew || String(o.value) !== String(c.id));
    const root = show(
      isNew ? t('view.products.categories.titleNew', 'Новая категория') : t('view.products.categories.titleEdit', 'Категория — {name}', { name: text(c.name) }),
      html`<form id="category-form" class="catalog-form">
        ${raw(textField({ name: 'name', label: t('view.products.categories.name', 'Название'), value: c.name, required: true, placeholder: t('view.products.categories.namePlaceholder', 'Например, Мебель') }))}
        ${raw(numberField({ name: 'sort_order', label: t('view.products.categories.sort', 'Сортировка'), value: c.sort_order ?? 0 }))}
        ${raw(selectField({
    name: 'parent_id',
    label: t('view.products.categories.parent', 'Родительская категория'),
    value: c.parent_id ?? '',
    options: parents,
    emptyLabel: t('view.products.categories.noParent', '— нет родителя —'),
  }))}
        <div class="form-actions">
          <button type="button" class="btn" data-act="back">${t('view.products.categories.back', '← Назад')}</button>
          <button type="submit" class="btn primary">${isNew ? t('view.products.categories.create', 'Создать') : t('view.products.categories.save', 'Сохранить')}</button>
        </div>
      </form>`,
    );
    const form = root.querySelector('#category-form');
    form.querySelector('[name="name"]')?.focus();
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      submitForm(form, async (values) => {
        const input = categoryInput(values);
        if (isNew) await createCategory(input);
        else await updateCategory(c.id, input);
        showToast(isNew
          ? t('view.products.toast.categoryCreated', 'Категория создана')
          : t('view.products.toast.categoryUpdated', 'Категория обновлена'), 'success');
        await reload();
      });
    });
  }

  function showDelete(category) {
    show(t('view.products.categories.deleteTitle', 'Удаление категории'), html`<div>
      <div class="confirm-body">${t('view.products.categories.deleteText', 'Удалить категорию «{name}»? Товары, привязанные к ней, сохранятся, но категория исчезнет из справочника и фильтра.', { name: text(category.name) })}</div>
      <div class="form-actions">
        <button type="button" class="btn" data-act="back">${t('view.products.categories.back', '← Назад')}</button>
        <button type="button" class="btn danger" data-act="confirm-del" data-id="${category.id}">${t('view.products.categories.delete', 'Удалить')}</button>
      </div></div>`);
  }

  const find = (id) => categories.find((c) => String(c.id) === String(id));
  onAction(bodyEl, {
    new: () => showForm(null),
    done: () => {
      closeModal();
      finish();
    },
    back: () => showList(),
    'confirm-del': async (el) => {
      el.disabled = true;
      try {
        await deleteCategory(Number(el.dataset.id));
      } catch (err) {
        showError(err);
        el.disabled = false;
        return;
      }
      showToast(t('view.products.toast.categoryDeleted', 'Категория удалена'), 'success');
      await reload();
    },
    'edit-category': (el) => { if (find(el.dataset.editCat)) showForm(find(el.dataset.editCat)); },
    'delete-category': (el) => { if (find(el.dataset.delCat)) showDelete(find(el.dataset.delCat)); },
  });


  showList();
  return dialog;
}
