// The six roles every installation starts with. The back end gives them Russian names and
// descriptions; in another language a built-in role shows its translation, while a role the
// user made (or a built-in one whose description was changed) stays as it was written.
import { text } from './text.js';
import { t } from '../i18n.js';

const ROLES = new Map([
  ['Администратор', ['admin', 'Полный доступ ко всем разделам и настройкам']],
  ['Руководитель', ['head', 'Руководитель: продажи, команда, отчёты']],
  ['Старший менеджер', ['senior', 'Управление продажами, отчётами и каталогом']],
  ['Менеджер по продажам', ['sales', 'Работа с заявками, заказами и задачами']],
  ['Кладовщик', ['storekeeper', 'Склад: поступления, остатки, движение товаров']],
  ['Наблюдатель', ['observer', 'Просмотр данных без права изменения']],
]);

/**
 * { name, about } in the interface language for a built-in role's Russian name, or null for
 * any other name. A description given that is neither empty nor the built-in one means the
 * role was edited: null too.
 */
export function systemRoleTexts(name, description) {
  const shown = text(name).trim();
  const known = ROLES.get(shown);
  if (!known) return null;
  const [id, about] = known;
  if (description != null && text(description) !== '' && text(description) !== about) return null;
  return { name: t(`view.kit.role.${id}`, shown), about: t(`view.kit.role.${id}About`, about) };
}

/** A role's name in the interface language: a built-in role translated, any other as named. */
export const roleLabel = (name, description) => systemRoleTexts(name, description)?.name ?? text(name).trim();
