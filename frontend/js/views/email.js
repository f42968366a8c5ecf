// The e-mail view: the mailbox connected from a provider tile, saved and checked, a test mail,
// an e-mail prepared from an order, a lead or a client and sent, and the last sent e-mails.
import {
  getEmailSettings, setEmailSettings, verifyEmailConnection, sendTestEmail, emailDraftFor, sendEmail, listEmailLogs,
  openUrl,
} from '../api.js';
import { html, raw, mount, onAction, attrs, text, asList, formatNumber, showToast, errorText, confirmDialog, numberInputAttrs, checkField, parseNumber } from '../kit.js';
import { t } from '../i18n.js';
import {
  ENCRYPTIONS, TILES, presetFor, tileForAddress, tilePreset, mailDomain, encryptionShort, logTime, portValue,
} from './email-model.js';

// A text to translate as [key, Russian], or a brand name or domain that stays as it is.
const tr = (x, params) => (typeof x === 'string' ? x : t(x[0], x[1], params));

const ENTITIES = [
  ['order', () => t('view.email.entity.order', 'Заказ')],
  ['lead', () => t('view.email.entity.lead', 'Лид')],
  ['client', () => t('view.email.entity.client', 'Клиент')],
];
const entityLabel = (type) => ENTITIES.find(([v]) => v === type)?.[1]() ?? null;

const rejection = (err) => errorText(err) || t('view.email.unknownError', 'неизвестная ошибка');

function field(label, control) {
  return html`<div class="field"><label>${label}</label>${control}</div>`;
}

function connectCard(s) {
  const configured = s.configured === true;
  const who = text(s.from) || text(s.username);
  const hint = configured
    ? t('view.email.connected', 'Почта подключена: {who}. Можно отправлять письма.', { who })
    : t('view.email.connectHint', 'Введите адрес почты и пароль приложения — сервер, порт и шифрование подставим автоматически.');
  const port = Number(s.port) > 0 ? String(s.port) : '';
  const mode = ENCRYPTIONS.some((e) => e.value === s.encryption) ? s.encryption : 'ssl';
  return html`<section class="card email-card" data-card="connect">
    <h3 class="section-title">${t('view.email.connectTitle', 'Подключение почты')}</h3>
    <p class="section-hint">${hint}</p>
    <div class="email-tiles">${TILES.map((tile) => html`<button type="button" class="email-tile" data-act="tile" data-tile="${tile.id}">
      <b>${tr(tile.title)}</b><span class="muted">${tr(tile.subtitle)}</span></button>`)}</div>
    <div class="email-help" hidden></div>
    <div class="form-grid">
      ${field(t('view.email.user', 'E-mail (адрес отправителя)'), html`<input type="email" id="smtp-user" autocomplete="off" value="${text(s.username) || text(s.from)}" placeholder="name@example.ru">`)}
      ${field(t('view.email.password', 'Пароль приложения'), html`<input type="password" id="smtp-pass" autocomplete="new-password" value="" placeholder="${s.hasPassword
        ? t('view.email.passwordStored', '•••••••• (сохранён — можно не вводить)')
        : t('view.email.password', 'Пароль приложения')}">`)}
    </div>
    <p class="section-hint" id="smtp-secret-hint">${t('view.email.secretHint', 'Смена SMTP-сервера, порта или логина удаляет сохранённый пароль, если при сохранении не введён новый.')}</p>
    ${s.hasPassword ? html`<div class="form-actions"><button type="button" class="btn small" data-act="clear-password">${t('view.email.clearPassword', 'Удалить сохранённый пароль')}</button></div>` : ''}
    <p class="section-hint" id="smtp-hint"></p>
    <details class="email-more"${attrs({ open: !configured })}>
      <summary>${t('view.email.more', 'Дополнительно: SMTP-сервер, порт, шифрование, From')}</summary>
      <div class="form-grid">
        ${field(t('view.email.host', 'SMTP-сервер (хост)'), html`<input type="text" id="smtp-host" value="${text(s.host)}" placeholder="smtp.example.ru">`)}
        ${field(t('view.email.port', 'Порт'), html`<input${raw(numberInputAttrs({ id: 'smtp-port', type: 'int', min: 1, max: 65535, value: port, placeholder: '465' }))}>`)}
        ${field(t('view.email.encryption', 'Шифрование'), html`<select id="smtp-enc">${ENCRYPTIONS.map((e) =>
          html`<option value="${e.value}"${attrs({ selected: e.value === mode })}>${tr(e.option)}</option>`)}</select>`)}
        ${field(t('view.email.from', 'Адрес отправителя (From)'), html`<input type="text" id="smtp-from" value="${text(s.from)}" placeholder="${t('view.email.fromPh', 'совпадает с E-mail')}">`)}
      </div>
    </details>
    <div class="toolbar email-toolbar">
      <button type="button" class="btn primary" data-act="save">${t('view.email.save', 'Сохранить и проверить')}</button>
      <input type="email" id="smtp-test-to" placeholder="${t('view.email.testToPh', 'получатель теста (e-mail)')}">
      <button type="button" class="btn" data-act="test">${t('view.email.test', 'Отправить тестовое')}</button>
    </div>
    <p class="email-result" id="smtp-result" hidden></p>
  </section>`;
}

function composeCard() {
  return html`<section class="card email-card" data-card="compose">
    <h3 class="section-title">${t('view.email.composeTitle', 'Отправка по шаблону')}</h3>
    <p class="muted">${t('view.email.composeHint', 'Сформируйте письмо по данным заказа, лида или клиента, при необходимости отредактируйте тему и текст — и отправьте.')}</p>
    <div class="toolbar">
      <select id="draft-type">${ENTITIES.map(([v, label]) => html`<option value="${v}">${label()}</option>`)}</select>
      <input${raw(numberInputAttrs({ id: 'draft-id', type: 'int', min: 1, placeholder: t('view.email.draftIdPh', 'ID записи') }))}>
      <button type="button" class="btn" data-act="draft">${t('view.email.draft', 'Сформировать шаблон')}</button>
    </div>
    <p class="email-meta" id="draft-meta" hidden></p>
    <div class="form-grid email-compose">
      ${field(t('view.email.to', 'Кому (e-mail)'), html`<input type="text" id="mail-to">`)}
      ${field(t('view.email.subject', 'Тема'), html`<input type="text" id="mail-subject" placeholder="${t('view.email.subjectPh', 'Тема письма')}">`)}
      ${field(t('view.email.body', 'Текст письма'), html`<textarea id="mail-body" rows="7" placeholder="${t('view.email.bodyPh', 'Текст письма…')}"></textarea>`)}
    </div>
    <div class="toolbar">
      <button type="button" class="btn primary" data-act="send">${t('view.email.send', 'Отправить письмо')}</button>
      <span class="muted" id="mail-status"></span>
    </div>
    <p class="email-result" id="mail-result" hidden></p>
  </section>`;
}

function logRows(entries) {
  if (!entries.length) return html`<tr><td colspan="5" class="empty">${t('view.email.logEmpty', 'Пока нет отправленных писем.')}</td></tr>`;
  return entries.map((e) => {
    const type = text(e.entityType);
    const link = (entityLabel(type) ?? (type || '—')) + (e.entityId !== null && e.entityId !== undefined ? ` #${e.entityId}` : '');
    const badge = e.status === 'sent'
      ? html`<span class="badge green">${t('view.email.sent', 'Отправлено')}</span>`
      : html`<span class="badge red" title="${text(e.error)}">${t('view.email.failed', 'Ошибка')}</span>`;
    return html`<tr><td><span dir="ltr">${logTime(e.createdAt)}</span></td><td><bdi>${text(e.recipient)}</bdi></td><td>${text(e.subject)}</td><td>${link}</td><td>${badge}</td></tr>`;
  });
}

function logCard(entries) {
  return html`<section class="card email-card" data-card="log">
    <h3 class="section-title">${t('view.email.logTitle', 'Лог отправки')}</h3>
    <div class="table-wrap"><table class="data data-table email-log"><thead><tr>
      <th>${t('view.email.col.date', 'Дата')}</th><th>${t('view.email.col.recipient', 'Получатель')}</th>
      <th>${t('view.email.col.subject', 'Тема')}</th><th>${t('view.email.col.link', 'Связь')}</th>
      <th>${t('view.email.col.status', 'Статус')}</th>
    </tr></thead><tbody>${logRows(entries)}</tbody></table></div>
  </section>`;
}

export async function render(container) {
  const [settings, logs] = await Promise.all([
    getEmailSettings().catch(() => ({})),
    listEmailLogs(50).catch(() => []),
  ]);
  const s = settings && typeof settings === 'object' ? settings : {};
  const root = mount(container, html`<div class="email-view">
    <div class="email-intro">
      <h2 class="section-title">${t('view.email.heading', 'Email-интеграция (SMTP)')}</h2>
      <p class="section-hint">${t('view.email.intro', 'Выберите почтовый сервис (Google, Яндекс, Mail.ru, Outlook или свой сервер), укажите адрес и пароль приложения — остальные параметры сервер подставит автоматически. Пароль хранится локально и при повторном открытии раздела не показывается. Подключённый ящик используется для отправки писем из CRM, включая приглашения на синхронизацию.')}</p>
    </div>
    ${connectCard(s)}${composeCard()}${logCard(asList(logs))}
  </div>`).firstElementChild;

  const $ = (id) => root.querySelector(`#${id}`);
  const user = $('smtp-user');
  const pass = $('smtp-pass');
  const hint = $('smtp-hint');
  const host = $('smtp-host');
  const port = $('smtp-port');
  const enc = $('smtp-enc');
  const from = $('smtp-from');
  const testTo = $('smtp-test-to');
  const more = root.querySelector('.email-more');
  const help = root.querySelector('.email-help');
  let autoFilled = false;
  let activeTile = null;

  const setLine = (el, message, ok) => {
    el.textContent = message || '';
    el.hidden = !message;
    el.classList.toggle('ok', Boolean(ok));
    el.classList.toggle('bad', !ok);
  };
  const setHint = (message, bad = false) => {
    hint.textContent = message;
    hint.classList.toggle('bad', bad);
  };
  const fill = (preset) => {
    host.value = preset.host;
    port.value = String(preset.port);
    enc.value = preset.encryption;
    autoFilled = true;
  };

  function selectTile(tile, { fillServer }) {
    activeTile = tile;
    for (const b of root.querySelectorAll('.email-tile')) b.classList.toggle('active', b.dataset.tile === tile.id);
    const preset = tilePreset(tile);
    help.hidden = false;
    mount(help, html`<h4>${t('view.email.helpTitle', '{title} — как подключить', { title: tr(tile.title) })}</h4>
      <ol>${tile.steps.map((step) => html`<li>${tr(step)}</li>`)}</ol>
      ${preset ? html`<p class="muted">${t('view.email.helpServer', 'Сервер: {host}:{port} · {mode}', { host: preset.host, port: preset.port, mode: tr(encryptionShort(preset.encryption)) })}</p>` : ''}
      ${tile.help ? html`<button type="button" class="btn small" data-act="help">${tr(tile.help.label)}</button>` : ''}`);
    if (!fillServer) return;
    if (preset) {
      fill(preset);
      if (!user.value.trim()) user.placeholder = tile.example;
      user.focus();
    } else {
      autoFilled = false;
      more.open = true;
      setHint(t('view.email.ownServer', 'Свой сервер: укажите хост, порт и шифрование в блоке «Дополнительно».'));
      host.focus();
    }
  }

  function onAddress() {
    const address = user.value;
    const preset = presetFor(address);
    if (preset && (autoFilled || !host.value.trim())) {
      fill(preset);
      setHint(t('view.email.autoHint', 'Сервер определён автоматически: {host}:{port} ({mode}). {note}', {
        host: preset.host, port: preset.port, mode: tr(encryptionShort(preset.encryption)), note: tr(preset.note),
      }));
    } else if (!preset) {
      setHint(address.includes('@')
        ? t('view.email.unknownDomain', 'Домен «{domain}» не распознан — укажите SMTP-сервер вручную в блоке «Дополнительно».', { domain: mailDomain(address) })
        : '', true);
    }
    const tile = tileForAddress(address);
    if (tile && tile !== activeTile) selectTile(tile, { fillServer: false });
  }

  if (s.configured === true) {
    setHint(t('view.email.savedHint', 'Параметры сервера взяты из сохранённых настроек — при необходимости измените их в блоке «Дополнительно».'));
    const tile = tileForAddress(text(s.username) || text(s.from));
    if (tile) selectTile(tile, { fillServer: false });
  } else {
    onAddress();
  }
  user.addEventListener('input', onAddress);
  for (const el of [host, port, enc]) {
    for (const type of ['input', 'change']) el.addEventListener(type, () => { autoFilled = false; setHint(''); });
  }

  const smtpResult = $('smtp-result');
  const mailResult = $('mail-result');
  const meta = $('draft-meta');
  const draftType = $('draft-type');
  const draftId = $('draft-id');
  const to = $('mail-to');
  const subject = $('mail-subject');
  const body = $('mail-body');
  const status = $('mail-status');

  async function reloadLog() {
    try {
      const entries = asList(await listEmailLogs(50));
      mount(root.querySelector('.email-log tbody'), html`${logRows(entries)}`);
    } catch { /* a failed reload leaves the table as it was */ }
  }

  async function busy(button, work) {
    button.disabled = true;
    try { await work(); } finally { button.disabled = false; }
  }

  onAction(root, {
    tile: (el) => {
      const tile = TILES.find((x) => x.id === el.dataset.tile);
      if (tile) selectTile(tile, { fillServer: true });
    },
    help: async () => {
      try { await openUrl(activeTile.help.url); } catch (err) { showToast(rejection(err), 'error', 5000); }
    },
    'clear-password': () => confirmDialog({
      title: t('view.email.clearPassword', 'Удалить сохранённый пароль'),
      text: t('view.email.clearPasswordText', 'Сохранённый пароль почты будет удалён; отправка снова потребует его ввести.'),
      confirmText: t('view.email.clearPasswordConfirm', 'Удалить'),
      onConfirm: async () => {
        await setEmailSettings({ host: text(s.host), port: Number(s.port) > 0 ? Number(s.port) : null, encryption: text(s.encryption),
          username: text(s.username), from: text(s.from), clearPassword: true });
        showToast(t('view.email.passwordCleared', 'Пароль удалён'), 'success');
        render(container);
      },
    }),
    save: (button) => busy(button, async () => {
      const email = user.value.trim();
      if (!email || !email.includes('@')) { showToast(t('view.email.needMailbox', 'Укажите e-mail почтового ящика'), 'error', 5000); return; }
      if (!host.value.trim()) {
        const preset = presetFor(email);
        if (preset) fill(preset);
      }
      const server = host.value.trim();
      if (!server) { showToast(t('view.email.needHost', 'Домен не распознан — укажите SMTP-сервер в блоке «Дополнительно»'), 'error', 5000); return; }
      const sender = from.value.trim() || email;
      try {
        if (!checkField(port)) return;
        await setEmailSettings({ host: server, port: portValue(parseNumber(port.value) ?? ''), encryption: enc.value, username: email, password: pass.value, from: sender });
      } catch (err) {
        setLine(smtpResult, rejection(err), false);
        showToast(rejection(err), 'error', 5000);
        return;
      }
      from.value = sender;
      pass.value = '';
      if (!testTo.value.trim()) testTo.value = sender;
      setLine(smtpResult, t('view.email.savedChecking', 'Настройки сохранены — проверяем соединение с сервером…'), true);
      showToast(t('view.email.savedToast', 'Настройки почты сохранены'), 'success');
      try {
        const r = await verifyEmailConnection();
        if (r?.ok === true) setLine(smtpResult, t('view.email.verified', 'SMTP-сервер отвечает — настройки сохранены. Для полной проверки отправьте тестовое письмо.'), true);
        else setLine(smtpResult, text(r?.error) || t('view.email.verifyFailed', 'Не удалось соединиться с SMTP-сервером.'), false);
      } catch (err) {
        setLine(smtpResult, rejection(err), false);
      }
    }),
    test: (button) => busy(button, async () => {
      const recipient = testTo.value.trim();
      if (!recipient) { showToast(t('view.email.needTestTo', 'Укажите получателя тестового письма'), 'error', 5000); return; }
      setLine(smtpResult, t('view.email.testSending', 'Отправляем тестовое письмо…'), true);
      try {
        const r = await sendTestEmail(recipient);
        if (r?.ok === true) {
          setLine(smtpResult, t('view.email.testSent', 'Тестовое письмо отправлено (запись в логе #{id}).', { id: formatNumber(r.logId) }), true);
          showToast(t('view.email.testSentToast', 'Тестовое письмо отправлено'), 'success');
        } else {
          setLine(smtpResult, text(r?.error) || t('view.email.sendFailed', 'Не удалось отправить письмо.'), false);
          showToast(t('view.email.sendError', 'Ошибка отправки: {error}', { error: text(r?.error) || t('view.email.unknownError', 'неизвестная ошибка') }), 'error', 5000);
        }
        await reloadLog();
      } catch (err) {
        setLine(smtpResult, rejection(err), false);
        showToast(rejection(err), 'error', 5000);
      }
    }),
    draft: (button) => {
      const id = parseNumber(draftId.value);
      if (!draftId.value || !Number.isInteger(id) || id < 1) {
        showToast(t('view.email.needDraftId', 'Укажите ID записи (заказа, лида или клиента)'), 'error', 5000);
        return undefined;
      }
      return busy(button, async () => {
        setLine(mailResult, '', true);
        status.textContent = '';
        meta.hidden = true;
        const label = entityLabel(draftType.value);
        try {
          const d = await emailDraftFor(draftType.value, id);
          to.value = text(d?.recipient);
          subject.value = text(d?.subject);
          body.value = text(d?.body);
          setLine(meta, d?.recipientLabel
            ? `${label} #${id}: ${d.recipientLabel} <${text(d.recipient)}>`
            : t('view.email.draftMade', '{entity} #{id}: шаблон сформирован', { entity: label, id }), true);
        } catch (err) {
          setLine(meta, rejection(err), false);
        }
      });
    },
    send: (button) => {
      const recipient = to.value.trim();
      const topic = subject.value.trim();
      if (!recipient) { showToast(t('view.email.needTo', 'Укажите адрес получателя'), 'error', 5000); return undefined; }
      if (!topic) { showToast(t('view.email.needSubject', 'Укажите тему письма'), 'error', 5000); return undefined; }
      return busy(button, async () => {
        status.textContent = t('view.email.sending', 'Отправляем…');
        setLine(mailResult, '', true);
        const id = parseNumber(draftId.value);
        try {
          const r = await sendEmail({ recipient, subject: topic, body: body.value, entityType: draftType.value,
            entityId: Number.isInteger(id) && id > 0 ? id : null });
          if (r?.ok === true) {
            setLine(mailResult, t('view.email.mailSent', 'Письмо отправлено.'), true);
            showToast(t('view.email.mailSentToast', 'Письмо отправлено'), 'success');
          } else {
            setLine(mailResult, text(r?.error) || t('view.email.sendFailed', 'Не удалось отправить письмо.'), false);
            showToast(t('view.email.sendError', 'Ошибка отправки: {error}', { error: text(r?.error) || t('view.email.unknownError', 'неизвестная ошибка') }), 'error', 5000);
          }
          await reloadLog();
        } catch (err) {
          setLine(mailResult, rejection(err), false);
          showToast(rejection(err), 'error', 5000);
        } finally {
          status.textContent = '';
        }
      });
    },
  });
}
