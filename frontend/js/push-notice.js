// A pushed notice (notify://push) as the window shows it, composed from the notice's own values
// in the interface's language; the back end's Russian title and body are what the e-mail and
// Telegram channels send, and stand only for a notice of a kind not known here.
import { t } from './i18n.js';
import { formatMoney, formatDateTime } from './kit/format.js';

function dataOf(payload) {
  const d = payload?.data;
  return d && typeof d === 'object' && !Array.isArray(d) ? d : null;
}

/**
 * A pushed notice as the window shows it: composed from its values where its kind is known,
 * so it reads in the interface's language; otherwise its own title and body.
 */
export function composePush(payload) {
  const d = dataOf(payload);
  const kind = payload?.kind;
  if (d && kind === 'order_created') {
    const lines = [];
    if (d.client) lines.push(t('notify.push.client', 'Клиент: {name}', { name: d.client }));
    if (d.shop) lines.push(t('notify.push.shop', 'Точка: {name}', { name: d.shop }));
    lines.push(t('notify.push.amount', 'Сумма: {amount}', { amount: formatMoney(d.amount) }));
    if (Number(d.prepayment) > 0) lines.push(t('notify.push.prepayment', 'Предоплата: {amount}', { amount: formatMoney(d.prepayment) }));
    return { title: t('notify.push.orderTitle', 'Новый заказ {number}', { number: d.number ?? '' }), body: lines.join('\n') };
  }
  if (d && (kind === 'task_due' || kind === 'task_overdue')) {
    const overdue = kind === 'task_overdue';
    return {
      title: overdue
        ? t('notify.push.overdueTitle', 'Просрочена задача: {task}', { task: d.task ?? '' })
        : t('notify.push.dueTitle', 'Скоро срок задачи: {task}', { task: d.task ?? '' }),
      body: [
        t('notify.push.due', 'Срок: {due}', { due: formatDateTime(d.due) }),
        overdue
          ? t('notify.push.overdueHint', 'Задача просрочена — проверьте срок выполнения.')
          : t('notify.push.dueHint', 'Срок подходит — запланируйте выполнение.'),
      ].join('\n'),
    };
  }
  if (d && kind === 'test') return { title: t('notify.push.testTitle', 'Проверка уведомлений'), body: '' };
  return { title: payload?.title == null ? '' : String(payload.title), body: payload?.body == null ? '' : String(payload.body) };
}
