// Order and other statuses: the built-in labels and colours, and a profile's own.
import { currentProfile } from '../profile-state.js';
import { t, getLocale } from '../i18n.js';
import { own } from './text.js';

export const ORDER_STATUS_LABELS = Object.freeze({
  pending: 'Ожидает',
  in_stock: 'На складе',
  delivery: 'Доставка',
  completed: 'Выполнен',
  warranty: 'Гарантия',
  overdue: 'Просрочен',
  cancelled: 'Отменён',
  returned: 'Возврат',
  new: 'Новый',
  confirmed: 'Подтверждён',
  in_progress: 'В работе',
  assembled: 'Собран',
  delivered: 'Доставлен',
  paid: 'Оплачен',
});

export const ORDER_STATUS_COLORS = Object.freeze({
  pending: 'amber',
  in_stock: 'blue',
  delivery: 'amber',
  completed: 'green',
  warranty: 'purple',
  overdue: 'red',
  cancelled: 'red',
  returned: 'red',
  new: 'blue',
  confirmed: 'blue',
  in_progress: 'amber',
  assembled: 'purple',
  delivered: 'green',
  paid: 'green',
});

const BUILT_IN = { order: { labels: ORDER_STATUS_LABELS, colors: ORDER_STATUS_COLORS } };

function profileStatus(status, kind) {
  const entry = currentProfile()?.statuses?.[kind]?.[status];
  return entry && typeof entry === 'object' ? entry : null;
}

// A profile's own words come in Russian only: another language keeps the built-in
// translation and shows the profile's word only for a status it alone knows.
export function statusLabel(status, kind = 'order') {
  const custom = profileStatus(status, kind)?.label;
  const labels = BUILT_IN[kind]?.labels;
  const builtIn = own(labels, status);
  if (typeof custom === 'string' && custom !== '' && (getLocale() === 'ru' || !builtIn)) return custom;
  if (builtIn) return t(`view.kit.status.${kind}.${status}`, labels[status]);
  if (status === undefined || status === null || status === '') return '—';
  return String(status);
}

export function statusColor(status, kind = 'order') {
  const custom = profileStatus(status, kind)?.color;
  if (typeof custom === 'string' && custom !== '') return custom;
  const colors = BUILT_IN[kind]?.colors;
  return own(colors, status) ? colors[status] : 'gray';
}
