// Trade points as cards: the one page that creates, edits and deletes them.
import { listShops, createShop, updateShop, deleteShop } from '../api.js';
import {
  html, raw, mount, showToast, openModal, closeModal, confirmDialog, submitForm,
  textField, numberField, checkboxField, loadList, text,
  ltr,
  orDash, onAction,
} from '../kit.js';
import { t, byName, formatCoordinate, shopInput } from './catalog-model.js';
import { formButtons, wireForm } from './catalog-page.js';

export function shopCard(shop) {
  const prefix = text(shop.prefix);
  const hasCoordinates = shop.latitude !== undefined && shop.latitude !== null
    && shop.longitude !== undefined && shop.longitude !== null;
  const row = (label, value) => html`<dt>${label}</dt><dd>${orDash(value)}</dd>`;
  return html`<div class="shop-card">
    <div class="shop-card-top">
      <div class="shop-card-title"><h3>${shop.name}</h3>${prefix !== '' ? html`<span class="badge gray">${prefix}</span>` : ''}</div>
      <div class="row-actions">
        <button type="button" class="btn small" data-act="edit" data-edit="${shop.id}">${t('view.shops.card.edit', 'Изменить')}</button>
        <button type="button" class="btn small danger" data-act="delete" data-del="${shop.id}">${t('view.shops.card.delete', 'Удалить')}</button>
      </div>
    </div>
    <div class="meta">${shop.is_active
    ? html`<span class="badge green">${t('view.shops.card.active', 'активна')}</span>`
    : html`<span class="badge red">${t('view.shops.card.inactive', 'неактивна')}</span>`}</div>
    <dl class="kv">
      ${row(t('view.shops.card.address', 'Адрес'), shop.address)}
      ${row(t('view.shops.card.phone', 'Телефон'), ltr(shop.phone))}
      ${row(t('view.shops.card.responsible', 'Ответственный'), ltr(shop.responsible_phone))}
      ${row(t('view.shops.card.hours', 'Часы работы'), shop.opening_hours)}
      ${hasCoordinates
    ? row(t('view.shops.card.coordinates', 'Координаты'), `${formatCoordinate(shop.latitude)}, ${formatCoordinate(shop.longitude)}`)
    : ''}
    </dl>
  </div>`;
}

export async function render(container) {
  const loaded = await loadList(container, {
    className: 'catalog-view shops-view',
    columns: 4,
    load: () => listShops(),
    errorTitle: t('view.shops.load.title', 'Не удалось загрузить торговые точки'),
    errorHint: t('view.shops.load.hint', 'Проверьте соединение и попробуйте снова.'),
    retry: () => render(container),
  });
  if (!loaded) return;
  const shops = byName(loaded);
  const byId = new Map(shops.map((s) => [String(s.id), s]));
  const redraw = () => render(container);

  const root = mount(container, html`<div class="catalog-view shops-view">
    <div class="page-actions">
      <button type="button" id="add-shop" class="btn primary" data-act="add">${t('view.shops.page.add', '+ Точка')}</button>
    </div>
    ${shops.length
    ? html`<div class="grid">${shops.map(shopCard)}</div>`
    : html`<div class="empty">${t('view.shops.empty.title', 'Торговые точки не найдены.')}<br>${t('view.shops.empty.hint', 'Нажмите «+ Точка», чтобы добавить первую точку.')}</div>`}
  </div>`).firstElementChild;

  onAction(root, {
    add: () => openShopForm({ onSaved: redraw }),
    edit: (el) => { if (byId.has(el.dataset.edit)) openShopForm({ shop: byId.get(el.dataset.edit), onSaved: redraw }); },
    delete: (el) => { if (byId.has(el.dataset.del)) confirmShopDelete(byId.get(el.dataset.del), redraw); },
  });

}

function openShopForm({ shop = null, onSaved } = {}) {
  const s = shop ?? {};
  const isNew = !shop;
  const body = html`<form id="shop-form" class="catalog-form">
    ${raw(textField({ name: 'name', label: t('view.shops.form.name', 'Название'), value: s.name, required: true, placeholder: t('view.shops.form.namePlaceholder', 'Например, ТЦ «Центральный»') }))}
    ${raw(textField({ name: 'prefix', label: t('view.shops.form.prefix', 'Префикс'), value: s.prefix, placeholder: t('view.shops.form.prefixPlaceholder', 'Короткая метка (для номеров заказов)') }))}
    ${raw(textField({ name: 'address', label: t('view.shops.form.address', 'Адрес'), value: s.address, placeholder: t('view.shops.form.addressPlaceholder', 'Город, улица, дом') }))}
    ${raw(textField({ name: 'phone', label: t('view.shops.form.phone', 'Телефон'), value: s.phone, type: 'tel' }))}
    ${raw(textField({ name: 'responsible_phone', label: t('view.shops.form.responsiblePhone', 'Телефон ответственного'), value: s.responsible_phone, type: 'tel' }))}
    ${raw(textField({ name: 'opening_hours', label: t('view.shops.form.hours', 'Часы работы'), value: s.opening_hours, placeholder: t('view.shops.form.hoursPlaceholder', 'Ежедневно 9:00–21:00') }))}
    ${raw(numberField({ name: 'latitude', label: t('view.shops.form.latitude', 'Широта'), value: s.latitude, type: 'float', min: -90, max: 90, grouping: false }))}
    ${raw(numberField({ name: 'longitude', label: t('view.shops.form.longitude', 'Долгота'), value: s.longitude, type: 'float', min: -180, max: 180, grouping: false }))}
    ${raw(checkboxField({ name: 'is_active', label: t('view.shops.form.active', 'Точка активна'), checked: s.is_active !== false }))}
    ${formButtons(isNew ? t('view.shops.form.create', 'Создать') : t('view.shops.form.save', 'Сохранить'), t('view.shops.form.cancel', 'Отмена'))}
  </form>`;
  const dialog = openModal({
    title: isNew ? t('view.shops.form.titleNew', 'Новая торговая точка') : t('view.shops.form.titleEdit', 'Точка — {name}', { name: text(s.name) }),
    body,
  });
  const form = dialog.querySelector('#shop-form');
  form.querySelector('[name="name"]')?.focus();
  wireForm(form, {
    onCancel: () => closeModal(),
    onSubmit: () => submitForm(form, async (values) => {
      const input = shopInput(values, shop);
      if (isNew) await createShop(input);
      else await updateShop(shop.id, input);
      showToast(isNew ? t('view.shops.toast.created', 'Точка создана') : t('view.shops.toast.updated', 'Точка обновлена'), 'success');
      closeModal();
      await onSaved?.();
    }),
  });
  return dialog;
}

function confirmShopDelete(shop, onDeleted) {
  return confirmDialog({
    title: t('view.shops.delete.title', 'Удаление точки'),
    text: t('view.shops.delete.text', 'Удалить торговую точку «{name}»? Заказы и клиенты точки сохранятся, но сама точка исчезнет из списка.', { name: text(shop.name) }),
    confirmText: t('view.shops.delete.confirm', 'Удалить'),
    cancelText: t('view.shops.delete.cancel', 'Отмена'),
    onConfirm: async () => {
      await deleteShop(shop.id);
      showToast(t('view.shops.toast.deleted', 'Точка удалена'), 'success');
      await onDeleted?.();
    },
  });
}
