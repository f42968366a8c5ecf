// The notification settings tab: switch, channels, reminder timing, recipients and the bot,
// the channel tests, a reminder run on demand and the newest entries of the delivery log.
import { html, raw, attrs, mount, errorText, listView, text, numberInputAttrs, parseNumber } from '../../kit.js';
import {
  getNotifySettings, setNotifySettings, testNotifyChannel, testTelegram, runTaskReminders, listNotificationLogs,
} from '../../api.js';
import { t } from '../../i18n.js';
import { composePush } from '../../push-notice.js';
import { loadingLine, panelError, bindPanel } from './common.js';
import { CHANNELS, notifyForm, kindLabel, logDate } from './notify-model.js';

const TOKEN_EXAMPLE = '123456789:AAE…';

// The hints name the e-mail section as the sidebar shows it in the interface's language.
const emailSection = () => t('nav.view.email', 'Email (SMTP)');

const tokenPlaceholder = (hasToken) => (hasToken
  ? t('settings.notify.tokenSavedPh', 'токен сохранён — оставьте пустым, чтобы не менять')
  : TOKEN_EXAMPLE);

const check = (name, label, checked, value) => html`<label class="checkbox-row">
    <input type="checkbox" name="${name}"${attrs({ value, checked: Boolean(checked) })}><span>${label}</span></label>`;

// A channel of the log by its name on the screen; one this version does not know, as it came.
function channelLabel(id) {
  const known = CHANNELS.find((c) => c.id === id);
  return known ? t(known.key, known.ru) : text(id);
}

function drawLog(target, rows) {
  listView(target, {
    className: 'notify-log',
    rows,
    columns: [
      { title: t('settings.notify.colDate', 'Дата'), cell: (r) => html`<span dir="ltr">${logDate(r.createdAt)}</span>` },
      { title: t('settings.notify.colChannel', 'Канал'), cell: (r) => channelLabel(r.channel) },
      { title: t('settings.notify.colKind', 'Событие'), cell: (r) => kindLabel(r.kind) },
      // What went out, composed from the notice's kept values in the interface's language (the
      // messages themselves go out in Russian); a row logged before they were kept shows its
      // title as it was sent.
      { title: t('settings.notify.colTitle', 'Заголовок'), cell: (r) => {
        const shown = composePush(r);
        return html`<span class="sent-text"${attrs({ title: shown.body })}>${shown.title || '—'}</span>`;
      } },
      { title: t('settings.notify.colTarget', 'Получатель'), cell: (r) => r.target || '—' },
      {
        title: t('settings.notify.colStatus', 'Статус'),
        cell: (r) => (r.status === 'sent'
          ? html`<span class="badge green">${t('settings.notify.status.sent', 'Отправлено')}</span>`
          : html`<span class="badge red"${attrs({ title: r.error ?? '' })}>${t('settings.notify.status.error', 'Ошибка')}</span>`),
      },
    ],
    empty: { none: html`<span class="muted">${t('settings.notify.logEmpty', 'Пока нет отправленных уведомлений.')}</span>` },
  });
}

export async function renderNotifyTab(panel) {
  mount(panel, loadingLine());
  let s;
  try {
    s = await getNotifySettings();
  } catch (err) {
    panelError(panel, 'settings.notify.loadError', 'Не удалось загрузить настройки уведомлений: {error}', err);
    return;
  }
  let logs = [];
  try {
    logs = await listNotificationLogs(50);
  } catch {
    logs = [];
  }
  const channels = Array.isArray(s.channels) ? s.channels : [];
  mount(panel, html`<form class="notify-settings" id="notify-form" novalidate>
    <section class="appearance-section" data-section="notify">
      <h3 class="section-title">${t('settings.tab.notify', 'Уведомления')}</h3>
      <p class="section-hint">${t('settings.notify.hint', 'Задачи и записи календаря напоминают о сроке заранее, отдельно сообщается о просроченных задачах и о каждом новом заказе. Каналы доставки можно включать по отдельности.')}</p>
      ${check('enabled', t('settings.notify.enable', 'Включить уведомления'), s.enabled !== false)}
      ${CHANNELS.map((c) => html`<label class="checkbox-row">
        <input type="checkbox" name="channel" value="${c.id}"${attrs({ checked: channels.includes(c.id) })}>
        <span>${t(c.key, c.ru)} — <span class="muted">${t(c.hintKey, c.hintRu, { section: emailSection() })}</span></span></label>`)}
      <p class="section-hint" id="notify-smtp-hint"${attrs({ hidden: s.hasSmtp === true })}>${t('settings.notify.emailNotSetup', 'Почта ещё не подключена — откройте раздел «{section}» и заполните SMTP, иначе канал e-mail не сработает.', { section: emailSection() })}</p>
    </section>
    <section class="appearance-section">
      <h3 class="section-title">${t('settings.notify.when', 'Когда напоминать')}</h3>
      <div class="form-grid">
        <div class="field"><label>${t('settings.notify.remindLabel', 'За сколько часов до срока (1–720)')}
          <input${raw(numberInputAttrs({ name: 'hours', type: 'int', min: 1, max: 720, value: s.remindHoursBefore ?? 24 }))}></label></div>
        <div class="field"><label>${t('settings.notify.intervalLabel', 'Проверять каждые N минут (1–1440)')}
          <input${raw(numberInputAttrs({ name: 'minutes', type: 'int', min: 1, max: 1440, value: s.checkIntervalMinutes ?? 15 }))}></label></div>
      </div>
      ${check('taskDue', t('settings.notify.taskDue', 'Скоро срок задачи'), s.notifyTaskDue !== false)}
      ${check('overdue', t('settings.notify.overdue', 'Задача просрочена'), s.notifyOverdue !== false)}
      ${check('orderCreated', t('settings.notify.orderCreated', 'Создан новый заказ'), s.notifyOrderCreated !== false)}
    </section>
    <section class="appearance-section">
      <h3 class="section-title">${t('settings.notify.recipients', 'Адреса получателя')}</h3>
      <div class="form-grid">
        <div class="field"><label>${t('settings.notify.emailLabel', 'E-mail получателя (пусто — отправить самому себе)')}
          <input type="email" name="email" value="${s.emailRecipient ?? ''}" placeholder="manager@example.com"></label></div>
        <div class="field"><label>${t('settings.notify.tokenLabel', 'Telegram: токен бота')}
          <input type="password" name="token" autocomplete="off" value="" placeholder="${tokenPlaceholder(s.hasToken === true)}"></label></div>
        <div class="field"><label>${t('settings.notify.chatLabel', 'Telegram: chat_id')}
          <input type="text" name="chat" value="${s.telegramChatId ?? ''}" placeholder="${t('settings.notify.chatPh', 'например, 123456789')}"></label></div>
        <div class="field"><label>${t('settings.notify.apiUrlLabel', 'Telegram: адрес сервера Bot API (пусто — официальный)')}
          <input type="url" name="apiUrl" value="${s.telegramApiUrl ?? ''}" placeholder="https://api.telegram.org"></label></div>
      </div>
      <p class="section-hint">${t('settings.notify.telegramHint', 'Токен бота создаётся у @BotFather; chat_id можно узнать у @userinfobot.')}</p>
      <p class="section-hint" id="notify-token-hint">${t('settings.notify.tokenFollowsServer', 'Смена адреса сервера Bot API удаляет сохранённый токен, если при сохранении не введён новый.')}</p>
    </section>
    <div class="toolbar form-actions">
      <button type="submit" class="btn primary" id="notify-save">${t('action.save', 'Сохранить')}</button>
      <select name="testChannel" id="notify-test-channel" aria-label="${t('settings.notify.testPick', 'Канал для проверки')}">
        ${CHANNELS.map((c) => html`<option value="${c.id}">${t(c.key, c.ru)}</option>`)}
      </select>
      <button type="button" class="btn" data-act="test-channel">${t('settings.notify.testChannel', 'Проверить канал')}</button>
      <button type="button" class="btn" data-act="test-telegram">${t('settings.notify.testTelegram', 'Проверить Telegram')}</button>
      <button type="button" class="btn" data-act="run">${t('settings.notify.run', 'Разослать напоминания сейчас')}</button>
      <button type="button" class="btn danger small" data-act="clear-token"${attrs({ hidden: s.hasToken !== true })}>${t('settings.notify.clearToken', 'Удалить токен')}</button>
    </div>
    <p class="notify-result" id="notify-result" role="status" hidden></p>
    <section class="appearance-section">
      <h3 class="section-title">${t('settings.notify.log', 'Журнал отправок')}</h3>
      <div id="notify-log"></div>
    </section>
  </form>`);

  const form = panel.querySelector('#notify-form');
  const logBox = panel.querySelector('#notify-log');
  const result = panel.querySelector('#notify-result');
  const field = (name) => form.elements.namedItem(name);
  drawLog(logBox, Array.isArray(logs) ? logs : []);

  const say = (message, failed = false) => {
    result.hidden = false;
    result.textContent = message;
    result.classList.toggle('error-text', failed);
    result.style.color = failed ? 'var(--red-text)' : '';
  };
  const reloadLog = async () => {
    try {
      drawLog(logBox, await listNotificationLogs(50));
    } catch {
      /* the table keeps its rows */
    }
  };
  const showToken = (hasToken) => {
    field('token').value = '';
    field('token').placeholder = tokenPlaceholder(hasToken);
    panel.querySelector('[data-act="clear-token"]').hidden = !hasToken;
  };
  const values = () => notifyForm({
    enabled: field('enabled').checked,
    channels: [...form.querySelectorAll('input[name="channel"]:checked')].map((i) => i.value),
    hours: parseNumber(field('hours').value) ?? '',
    minutes: parseNumber(field('minutes').value) ?? '',
    taskDue: field('taskDue').checked,
    overdue: field('overdue').checked,
    orderCreated: field('orderCreated').checked,
    email: field('email').value,
    chat: field('chat').value,
    token: field('token').value,
    apiUrl: field('apiUrl').value,
  });
  const saved = (view) => {
    showToken(view?.hasToken === true);
    panel.querySelector('#notify-smtp-hint').hidden = view?.hasSmtp === true;
  };

  const save = async () => {
    try {
      saved(await setNotifySettings(values()));
      say(t('settings.notify.saved', 'Настройки сохранены.'));
    } catch (err) {
      say(t('settings.notify.saveError', 'Не удалось сохранить: {error}', { error: errorText(err) }), true);
    }
  };
  const actions = {
    'test-channel': async () => {
      const id = field('testChannel').value;
      const channel = channelLabel(id);
      try {
        const r = await testNotifyChannel(id);
        if (r?.ok) say(t('settings.notify.testOk', 'Канал «{channel}» проверен — сообщение отправлено.', { channel }));
        else say(t('settings.notify.testFail', 'Канал «{channel}»: {error}', { channel, error: r?.error || t('settings.notify.sendFail', 'не удалось отправить') }), true);
        await reloadLog();
      } catch (err) {
        say(errorText(err), true);
      }
    },
    'test-telegram': async () => {
      const token = field('token').value.trim() || null;
      const chat = field('chat').value.trim() || null;
      try {
        const r = await testTelegram(token, chat);
        if (r?.ok) say(t('settings.notify.tgOk', 'Telegram: сообщение отправлено.'));
        else say(t('settings.notify.tgFail', 'Telegram: {error}', { error: r?.error || t('settings.notify.sendFail', 'не удалось отправить') }), true);
        await reloadLog();
      } catch (err) {
        say(errorText(err), true);
      }
    },
    run: async () => {
      try {
        const count = await runTaskReminders();
        say(t('settings.notify.runResult', 'Отправлено напоминаний: {count}.', { count }));
        await reloadLog();
      } catch (err) {
        say(errorText(err), true);
      }
    },
    'clear-token': async () => {
      try {
        saved(await setNotifySettings({ ...values(), telegramBotToken: null, clearTelegramToken: true }));
        say(t('settings.notify.tokenCleared', 'Токен удалён.'));
      } catch (err) {
        say(t('settings.notify.saveError', 'Не удалось сохранить: {error}', { error: errorText(err) }), true);
      }
    },
  };
  // A button is held down until its command has answered.
  const held = Object.entries(actions).map(([act, run]) => [act, (button, e) => {
    if (!form.contains(button)) return;
    e.preventDefault();
    button.disabled = true;
    Promise.resolve(run()).finally(() => { button.disabled = false; });
  }]);
  bindPanel(panel, Object.fromEntries(held), {
    submit: (e) => {
      if (e.target !== form) return;
      e.preventDefault();
      save();
    },
  });
}
