// Rules of the notification settings tab, without the page: the form object a save sends,
// the event names of the log and its dates.
import { t } from '../../i18n.js';
import { parseIsoDateTime } from '../../kit/format.js';
import { pad2 } from '../../kit/text.js';

export const CHANNELS = [
  { id: 'os', key: 'settings.notify.ch.os', ru: 'Рабочий стол', hintKey: 'settings.notify.ch.osHint', hintRu: 'Уведомление внутри приложения' },
  { id: 'email', key: 'settings.notify.ch.email', ru: 'E-mail', hintKey: 'settings.notify.ch.emailHint', hintRu: 'Через настроенный SMTP (раздел «{section}»)' },
  { id: 'telegram', key: 'settings.notify.ch.telegram', ru: 'Telegram', hintKey: 'settings.notify.ch.telegramHint', hintRu: 'Бот и chat_id задаются ниже' },
];

const positive = (value, fallback) => {
  const n = Number(String(value ?? '').trim());
  return String(value ?? '').trim() === '' || !Number.isFinite(n) || n === 0 ? fallback : Math.trunc(n);
};
const trimmed = (v) => String(v ?? '').trim();

/** The settings a save sends, from the form's values (ticked channels in their fixed order). */
export function notifyForm(values) {
  const token = trimmed(values.token);
  return {
    enabled: Boolean(values.enabled),
    channels: CHANNELS.map((c) => c.id).filter((id) => (values.channels ?? []).includes(id)),
    remindHoursBefore: positive(values.hours, 24),
    checkIntervalMinutes: positive(values.minutes, 15),
    notifyTaskDue: Boolean(values.taskDue),
    notifyOverdue: Boolean(values.overdue),
    notifyOrderCreated: Boolean(values.orderCreated),
    emailRecipient: trimmed(values.email),
    telegramChatId: trimmed(values.chat),
    telegramBotToken: token === '' ? null : token,
    telegramApiUrl: trimmed(values.apiUrl),
  };
}

export function kindLabel(kind) {
  switch (kind) {
    case 'task_due': return t('settings.notify.kind.taskDue', 'Срок задачи');
    case 'task_overdue': return t('settings.notify.kind.taskOverdue', 'Просроченная задача');
    case 'order_created': return t('settings.notify.kind.orderCreated', 'Новый заказ');
    case 'test': return t('settings.notify.kind.test', 'Проверка канала');
    default: return kind ? String(kind) : '—';
  }
}

/** A log time in local time as "YYYY-MM-DD HH:MM"; another text as it is, none as "—". */
export function logDate(value) {
  const text = String(value ?? '').trim();
  if (!text) return '—';
  const date = parseIsoDateTime(text.replace(' ', 'T'));
  if (!date) return text;
  return `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())} ${pad2(date.getHours())}:${pad2(date.getMinutes())}`;
}
