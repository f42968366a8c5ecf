// The notification tab's rules and the pushed notice composed in the interface's language.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { notifyForm, kindLabel, logDate } from '../../frontend/js/views/settings/notify-model.js';
import { composePush } from '../../frontend/js/push-notice.js';
import { setBundleLoader, setLocale } from '../../frontend/js/i18n.js';

test('the form sends numbers with their defaults, channels in order and a blank token as null', () => {
  const base = { enabled: true, channels: ['telegram', 'os'], taskDue: true, overdue: false, orderCreated: true };
  const cases = [
    [{ hours: '', minutes: '' }, 24, 15],
    [{ hours: '0', minutes: 'abc' }, 24, 15],
    [{ hours: '5000', minutes: '30' }, 5000, 30],
  ];
  for (const [v, hours, minutes] of cases) {
    const f = notifyForm({ ...base, ...v, token: '   ', email: ' a@b.c ', chat: ' 42 ' });
    assert.equal(f.remindHoursBefore, hours);
    assert.equal(f.checkIntervalMinutes, minutes);
    assert.deepEqual(f.channels, ['os', 'telegram']);
    assert.equal(f.telegramBotToken, null);
    assert.equal(f.emailRecipient, 'a@b.c');
    assert.equal(f.telegramChatId, '42');
    assert.equal(f.notifyOverdue, false);
  }
  assert.equal(notifyForm({ token: ' 1:x ' }).telegramBotToken, '1:x');
  assert.equal(kindLabel('test'), 'Проверка канала');
  assert.equal(kindLabel('other'), 'other');
  assert.equal(kindLabel(''), '—');
  assert.equal(logDate(''), '—');
  assert.equal(logDate('not a time'), 'not a time');
  assert.match(logDate('2025-03-10T12:05:00+00:00'), /^2025-03-1\d \d\d:\d5$/);
});

test('a pushed notice is composed in the interface language, not shown as the Russian sent', async () => {
  setBundleLoader((code) => import(`../../frontend/locales/${code}.js`));
  const order = {
    kind: 'order_created', entityType: 'order', entityId: 1, title: 'Новый заказ A/1', body: 'Заказ A/1\nКлиент: Анна',
    data: { number: 'A/1', client: 'Анна', shop: '', amount: 1500, prepayment: 0, createdAt: '2025-01-01T00:00:00+00:00' },
  };
  const task = { kind: 'task_overdue', title: 'Просрочена задача: X', body: '…', data: { task: 'Call', due: '2025-01-01T10:00:00+00:00' } };
  try {
    await setLocale('en', { persist: false, notify: false });
    const o = composePush(order);
    assert.equal(o.title, 'New order A/1');
    assert.match(o.body, /^Client: Анна\nAmount: 1,500\.00/);
    assert.doesNotMatch(o.body, /Клиент|Сумма|Точка|Предоплата/);
    const tk = composePush(task);
    assert.equal(tk.title, 'Task overdue: Call');
    assert.match(tk.body, /^Due: \d\d\/\d\d\/2025 \d\d:\d\d\nThe task is overdue/);
    // A notice of a kind not known here keeps what was sent.
    assert.deepEqual(composePush({ kind: 'other', title: 'T', body: 'B' }), { title: 'T', body: 'B' });
    // A row of the log of sent notices is composed the same way; one logged before the
    // values were kept (no data) shows the title it was sent with.
    await setLocale('de', { persist: false, notify: false });
    const logged = { id: 3, channel: 'email', status: 'sent', createdAt: '2025-01-01T00:00:00Z', ...order };
    assert.equal(composePush(logged).title, 'Neue Bestellung A/1');
    assert.equal(composePush({ ...logged, data: null }).title, 'Новый заказ A/1');
    await setLocale('ru', { persist: false, notify: false });
    assert.equal(composePush(order).title, 'Новый заказ A/1');
  } finally {
    await setLocale('ru', { persist: false, notify: false });
  }
});
