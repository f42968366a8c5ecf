// The e-mail view's rules without a page: provider presets by mail domain, the provider tiles,
// the encryption choices, the log's date and link texts.
import { dayText, ltrText } from '../kit/numbers.js';
import { pad2 } from '../kit/text.js';

/** Encryption choices of the select, in order: value, option text, short label. */
export const ENCRYPTIONS = Object.freeze([
  Object.freeze({ value: 'ssl', option: ['view.email.enc.ssl', 'SSL/TLS (обычно порт 465)'], short: 'SSL/TLS' }),
  Object.freeze({ value: 'starttls', option: ['view.email.enc.starttls', 'STARTTLS (обычно порт 587)'], short: 'STARTTLS' }),
  Object.freeze({ value: 'none', option: ['view.email.enc.none', 'Без шифрования (порт 25)'], short: ['view.email.enc.noneShort', 'без шифрования'] }),
]);

const GOOGLE_NOTE = ['view.email.note.google', 'Пароль приложения создаётся в аккаунте Google: Безопасность → Пароли приложений.'];
const YANDEX_NOTE = ['view.email.note.yandex', 'Пароль приложения создаётся в Яндекс ID: Безопасность → Пароли приложений.'];
const MAILRU_NOTE = ['view.email.note.mailru', 'Нужен пароль для внешнего приложения: Настройки → Безопасность → Пароли для внешних приложений.'];
const OUTLOOK_NOTE = ['view.email.note.outlook', 'Подойдёт обычный пароль учётной записи; при включённой двухфакторной аутентификации — пароль приложения.'];

const preset = (provider, host, port, encryption, note) => Object.freeze({ provider, host, port, encryption, note });

/** Mail domain → the provider's SMTP server. */
export const PRESETS = Object.freeze({
  'gmail.com': preset('google', 'smtp.gmail.com', 465, 'ssl', GOOGLE_NOTE),
  'googlemail.com': preset('google', 'smtp.gmail.com', 465, 'ssl', GOOGLE_NOTE),
  'yandex.ru': preset('yandex', 'smtp.yandex.ru', 465, 'ssl', YANDEX_NOTE),
  'ya.ru': preset('yandex', 'smtp.yandex.ru', 465, 'ssl', YANDEX_NOTE),
  'yandex.com': preset('yandex', 'smtp.yandex.com', 465, 'ssl', YANDEX_NOTE),
  'mail.ru': preset('mailru', 'smtp.mail.ru', 465, 'ssl', MAILRU_NOTE),
  'inbox.ru': preset('mailru', 'smtp.mail.ru', 465, 'ssl', MAILRU_NOTE),
  'list.ru': preset('mailru', 'smtp.mail.ru', 465, 'ssl', MAILRU_NOTE),
  'bk.ru': preset('mailru', 'smtp.mail.ru', 465, 'ssl', MAILRU_NOTE),
  'internet.ru': preset('mailru', 'smtp.mail.ru', 465, 'ssl', MAILRU_NOTE),
  'outlook.com': preset('outlook', 'smtp-mail.outlook.com', 587, 'starttls', OUTLOOK_NOTE),
  'hotmail.com': preset('outlook', 'smtp-mail.outlook.com', 587, 'starttls', OUTLOOK_NOTE),
  'live.com': preset('outlook', 'smtp-mail.outlook.com', 587, 'starttls', OUTLOOK_NOTE),
  'msn.com': preset('outlook', 'smtp-mail.outlook.com', 587, 'starttls', OUTLOOK_NOTE),
});

const tile = (id, title, subtitle, domains, example, help, steps) =>
  Object.freeze({ id, title, subtitle, domains: Object.freeze(domains), example, help, steps: Object.freeze(steps) });

/** The provider tiles in order; texts as [key, Russian], brand names and domains as they are. */
export const TILES = Object.freeze([
  tile('google', 'Google', 'gmail.com', ['gmail.com', 'googlemail.com'],
    'name@gmail.com', { url: 'https://myaccount.google.com/apppasswords', label: ['view.email.help.google', 'Открыть «Пароли приложений» Google'] }, [
      ['view.email.step.google1', 'Включите двухэтапную аутентификацию в аккаунте Google.'],
      ['view.email.step.google2', 'Откройте страницу «Пароли приложений» (кнопка ниже).'],
      ['view.email.step.google3', 'Создайте пароль для приложения (название — например «Tarvik CRM») и скопируйте 16 символов.'],
      ['view.email.step.paste', 'Вставьте его в поле «Пароль приложения» на этой странице.'],
    ]),
  tile('yandex', ['view.email.tile.yandex', 'Яндекс'], 'yandex.ru, ya.ru', ['yandex.ru', 'ya.ru', 'yandex.com'],
    'name@yandex.ru', { url: 'https://id.yandex.ru/security/app-passwords', label: ['view.email.help.yandex', 'Открыть «Пароли приложений» Яндекс ID'] }, [
      ['view.email.step.yandex1', 'Откройте Яндекс ID → «Безопасность» → «Пароли приложений».'],
      ['view.email.step.yandex2', 'Создайте пароль для «Почты» и скопируйте его.'],
      ['view.email.step.paste', 'Вставьте его в поле «Пароль приложения» на этой странице.'],
    ]),
  tile('mailru', 'Mail.ru', 'mail.ru, inbox.ru, list.ru, bk.ru',
    ['mail.ru', 'inbox.ru', 'list.ru', 'bk.ru', 'internet.ru'],
    'name@mail.ru', { url: 'https://account.mail.ru/user/2-step-auth/passwords/', label: ['view.email.help.mailru', 'Открыть «Пароли для внешних приложений» Mail.ru'] }, [
      ['view.email.step.mailru1', 'Откройте настройки аккаунта Mail.ru → «Безопасность».'],
      ['view.email.step.mailru2', 'Создайте «Пароль для внешнего приложения» и скопируйте его.'],
      ['view.email.step.paste', 'Вставьте его в поле «Пароль приложения» на этой странице.'],
    ]),
  tile('outlook', 'Outlook', 'outlook.com, hotmail.com',
    ['outlook.com', 'hotmail.com', 'live.com', 'msn.com'],
    'name@outlook.com', { url: 'https://account.microsoft.com/security', label: ['view.email.help.outlook', 'Открыть «Безопасность» учётной записи Microsoft'] }, [
      ['view.email.step.outlook1', 'Обычно подходит обычный пароль учётной записи Microsoft.'],
      ['view.email.step.outlook2', 'Если включена двухфакторная аутентификация — создайте пароль приложения.'],
      ['view.email.step.outlook3', 'Важно: администратор организации может запретить SMTP-отправку для ящика.'],
    ]),
  tile('other', ['view.email.tile.other', 'Другое'], ['view.email.tile.otherSub', 'свой сервер'], [], '', null, [
    ['view.email.step.other1', 'Укажите SMTP-сервер, порт и тип шифрования в блоке «Дополнительно».'],
    ['view.email.step.other2', 'Логином обычно служит полный адрес почты, пароль — обычный или пароль приложения.'],
  ]),
]);

/** The part after the last "@", trimmed and lower-cased; '' without one. */
export function mailDomain(address) {
  const s = String(address ?? '');
  const at = s.lastIndexOf('@');
  return at < 0 ? '' : s.slice(at + 1).trim().toLowerCase();
}

/** The preset of an address's domain, or null. */
export const presetFor = (address) => PRESETS[mailDomain(address)] ?? null;

/** The tile whose domains hold the address's domain, or null. */
export function tileForAddress(address) {
  const domain = mailDomain(address);
  return domain ? TILES.find((t) => t.domains.includes(domain)) ?? null : null;
}

/** The preset of a tile's first domain. */
export const tilePreset = (tileEntry) => (tileEntry?.domains.length ? PRESETS[tileEntry.domains[0]] : null);

/** The short label of a mode. */
export const encryptionShort = (mode) => (ENCRYPTIONS.find((e) => e.value === mode) ?? ENCRYPTIONS[0]).short;

/** The day as the interface language writes it and "HH:MM", in local time; "—" for nothing, the text itself when it is not a time. */
export function logTime(value) {
  if (value === null || value === undefined || value === '') return '—';
  const d = new Date(String(value));
  if (Number.isNaN(d.getTime())) return String(value);
  return ltrText(`${dayText(d.getFullYear(), d.getMonth() + 1, d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`);
}

/** The port field's value: the number, or null when the field is empty. */
export function portValue(text) {
  const s = String(text ?? '').trim();
  if (s === '') return null;
  const n = Number(s);
  return Number.isInteger(n) && n >= 0 && n <= 65535 ? n : null;
}
