// The sign-in gate in front of the application: the owner's registration on a
// fresh installation, the login form, and joining by an invitation link. Also
// the top bar's session controls (user name, sign-out), and the message that stands in for
// all of it in a serve-mode tab without its key.
import {
  acceptInvite,
  currentUser,
  listUsers,
  login,
  logout,
  previewInvite,
  registerOwner,
  setupStatus,
} from './api.js';
import { initDeviceLocale, onLocaleChange, t } from './i18n.js';
import { accountName, errorText, onAction, renderIcon, roleLabel, text } from './kit.js';
import { languagePicker } from './lang-picker.js';

const MIN_LOGIN_LENGTH = 3;
const MIN_PASSWORD_LENGTH = 4;
// The back end refuses a shorter owner password; the form says so before asking it.
const MIN_OWNER_PASSWORD_LENGTH = 6;

const length = (text) => [...text].length;

/** The gate's own checks of a new account; the first failing one, or null. */
function checkNewAccount({ username, password, repeat }, minPassword = MIN_PASSWORD_LENGTH) {
  if (length(username.trim()) < MIN_LOGIN_LENGTH) return t('shell.gate.loginShort', 'Логин — не короче {n} символов.', { n: MIN_LOGIN_LENGTH });
  if (length(password) < minPassword) return t('shell.gate.passwordShort', 'Пароль — не короче {n} символов.', { n: minPassword });
  if (password !== repeat) return t('shell.gate.passwordsDiffer', 'Пароли не совпадают.');
  return null;
}

/** "setup" on a fresh installation or when the status cannot be read, else "login". */
function gateMode(status) {
  if (!status || typeof status !== 'object') return 'setup';
  return status.setup_complete === false || status.has_users === false ? 'setup' : 'login';
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function field(label, { type = 'text', placeholder = '', autocomplete = 'off', value = '' } = {}) {
  const wrap = el('div', 'field');
  const id = `auth-${Math.random().toString(36).slice(2, 9)}`;
  const labelEl = el('label', '', label);
  labelEl.htmlFor = id;
  const input = document.createElement('input');
  input.id = id;
  input.type = type;
  input.placeholder = placeholder;
  input.autocomplete = autocomplete;
  input.value = value;
  wrap.append(labelEl, input);
  return { wrap, input };
}

function button(text, primary = false, act = '') {
  const b = el('button', primary ? 'btn primary' : 'btn', text);
  b.type = 'button';
  if (act) b.dataset.act = act;
  return b;
}

class Gate {
  constructor(mode, resolve) {
    this.mode = mode;
    this.resolve = resolve;
    this.busy = false;
    this.preview = null;
    this.link = '';
    this.returnMode = 'login';
    this.overlay = el('div', 'onboarding auth-gate');
    const panel = el('div', 'onb-panel');
    this.panel = panel;
    panel.setAttribute('role', 'dialog');
    panel.setAttribute('aria-modal', 'true');
    panel.setAttribute('aria-label', t('shell.gate.aria', 'Вход в Tarvik CRM'));
    const header = el('div', 'onb-header');
    this.stepEl = el('div', 'onb-step');
    const end = el('div', 'onb-header-end');
    end.append(this.stepEl, languagePicker(() => this.redrawInLanguage()));
    header.append(el('div', 'onb-brand', 'Tarvik CRM'), end);
    this.bodyEl = el('div', 'onb-body');
    this.footerEl = el('div', 'onb-footer');
    panel.append(header, this.bodyEl, this.footerEl);
    // The buttons of every screen; each drawing sets what back and the main button do.
    onAction(panel, {
      back: () => {
        if (!this.busy) this.backAction?.();
      },
      main: () => this.trigger(),
      join: () => this.toJoin(),
    });
    this.overlay.appendChild(panel);
    document.body.appendChild(this.overlay);
    this.draw();
  }

  // The same screen in the language just picked, with what was typed into it.
  redrawInLanguage() {
    if (this.busy) return;
    const typed = [...this.bodyEl.querySelectorAll('input')].map((i) => i.value);
    this.panel.setAttribute('aria-label', t('shell.gate.aria', 'Вход в Tarvik CRM'));
    this.draw();
    [...this.bodyEl.querySelectorAll('input')].forEach((input, i) => {
      if (typed[i] !== undefined) input.value = typed[i];
    });
  }

  draw() {
    if (this.mode === 'setup') this.drawSetup();
    else if (this.mode === 'login') this.drawLogin();
    else if (this.preview) this.drawJoinAccount();
    else this.drawJoinLink();
  }

  // Common frame of every screen: heading, optional extras, fields, error line.
  // `aside` goes into the footer before the main button, where it stays in sight however
  // far the body scrolls.
  screen({ step, title, sub, before = [], fields, after = [], back, aside = [], main }) {
    this.bodyEl.replaceChildren();
    this.footerEl.replaceChildren();
    this.stepEl.textContent = step;
    const heading = el('div', 'auth-heading');
    heading.appendChild(el('h2', 'onb-title', title));
    if (sub) heading.appendChild(el('p', 'onb-sub', sub));
    const stack = el('div', 'auth-stack');
    for (const node of before) stack.appendChild(node);
    for (const f of fields) stack.appendChild(f.wrap);
    this.errorEl = el('div', 'onb-error');
    this.errorEl.hidden = true;
    this.errorEl.setAttribute('role', 'alert');
    this.bodyEl.append(heading, stack, this.errorEl, ...after);

    this.backAction = back;
    if (back) this.footerEl.appendChild(button(t('shell.gate.back', 'Назад'), false, 'back'));
    for (const node of aside) this.footerEl.appendChild(node);
    this.footerEl.appendChild(el('div', 'onb-spacer'));
    this.mainBtn = button(main.text, true, 'main');
    this.mainText = main.text;
    this.busyText = main.busy;
    this.mainAction = main.action;
    this.footerEl.appendChild(this.mainBtn);

    for (const f of fields) {
      f.input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          this.trigger();
        }
      });
    }
    const first = fields[0]?.input;
    if (first) setTimeout(() => first.focus(), 0);
  }

  trigger() {
    if (this.busy) return;
    Promise.resolve(this.mainAction()).catch((err) => this.fail(err));
  }

  showError(error) {
    this.errorEl.textContent = errorText(error);
    this.errorEl.hidden = false;
  }

  // Local checks passed: the back end is asked now.
  startBusy() {
    this.errorEl.hidden = true;
    this.busy = true;
    this.mainBtn.disabled = true;
    this.mainBtn.textContent = this.busyText;
  }

  fail(error) {
    this.busy = false;
    this.mainBtn.disabled = false;
    this.mainBtn.textContent = this.mainText;
    this.showError(error);
  }

  finish(user) {
    this.overlay.remove();
    const id = user && typeof user === 'object' ? user.id : undefined;
    this.resolve(id === undefined ? null : id);
  }

  // The way to the join screen, which returns to the screen it came from.
  joinButton() {
    return button(t('shell.gate.joinByInvite', 'Присоединиться по приглашению'), false, 'join');
  }

  toJoin() {
    if (this.busy) return;
    this.returnMode = this.mode;
    this.mode = 'join';
    this.draw();
  }

  drawSetup() {
    const name = field(t('shell.gate.name', 'Ваше имя'), { placeholder: t('shell.gate.namePlaceholder', 'Иван Петров'), autocomplete: 'name' });
    const user = field(t('shell.gate.login', 'Логин'), { placeholder: t('shell.gate.loginPlaceholder', 'Логин для входа'), autocomplete: 'username' });
    const mail = field(t('shell.gate.email', 'Почта'), { type: 'email', placeholder: t('shell.gate.emailPlaceholder', 'Почта (необязательно)'), autocomplete: 'email' });
    const pass = field(t('shell.gate.password', 'Пароль'), { type: 'password', placeholder: t('shell.gate.password', 'Пароль'), autocomplete: 'new-password' });
    const again = field(t('shell.gate.repeat', 'Повтор пароля'), { type: 'password', placeholder: t('shell.gate.repeatPlaceholder', 'Повторите пароль'), autocomplete: 'new-password' });
    const note = el(
      'div',
      'auth-note',
      t('shell.gate.rules', 'Логин — не короче {login} символов, пароль — не короче {password}.', {
        login: MIN_LOGIN_LENGTH, password: MIN_OWNER_PASSWORD_LENGTH,
      }),
    );
    // A new employee's device joins an existing organisation instead of founding one.
    const alt = el('div', 'auth-alt');
    alt.append(el('span', 'auth-alt-text', t('shell.gate.invitedQuestion', 'Вас пригласили в организацию, которая уже работает в Tarvik CRM?')), this.joinButton());
    this.screen({
      step: t('shell.gate.setup.step', 'Первый запуск'),
      title: t('shell.gate.setup.title', 'Создание учётной записи владельца'),
      sub: t('shell.gate.setup.sub', 'Это первый запуск на этом устройстве. Учётная запись владельца получает роль «Администратор» и полный доступ; позже вы сможете пригласить остальных сотрудников.'),
      fields: [name, user, mail, pass, again],
      after: [note],
      aside: [alt],
      main: {
        text: t('shell.gate.setup.submit', 'Создать аккаунт'),
        busy: t('shell.gate.setup.busy', 'Создаём…'),
        action: async () => {
          const problem = checkNewAccount({
            username: user.input.value,
            password: pass.input.value,
            repeat: again.input.value,
          }, MIN_OWNER_PASSWORD_LENGTH);
          if (problem) return this.showError(problem);
          this.startBusy();
          const owner = await registerOwner({
            username: user.input.value.trim(),
            full_name: name.input.value.trim(),
            email: mail.input.value.trim(),
            password: pass.input.value,
            is_active: true,
            is_superuser: true,
          });
          this.finish(owner);
        },
      },
    });
  }

  drawLogin() {
    const tabs = el('div', 'auth-tabs');
    const here = button(t('shell.gate.login.step', 'Вход'));
    here.className = 'btn is-active';
    tabs.append(here, this.joinButton());
    const user = field(t('shell.gate.login', 'Логин'), { placeholder: t('shell.gate.login', 'Логин'), autocomplete: 'username' });
    const pass = field(t('shell.gate.password', 'Пароль'), { type: 'password', placeholder: t('shell.gate.password', 'Пароль'), autocomplete: 'current-password' });
    this.screen({
      step: t('shell.gate.login.step', 'Вход'),
      title: t('shell.gate.login.title', 'Вход в систему'),
      sub: t('shell.gate.login.sub', 'Введите логин и пароль своей учётной записи.'),
      before: [tabs],
      fields: [user, pass],
      main: {
        text: t('shell.gate.login.submit', 'Войти'),
        busy: t('shell.gate.login.busy', 'Входим…'),
        action: async () => {
          const username = user.input.value.trim();
          const password = pass.input.value;
          if (!username || !password) return this.showError(t('shell.gate.login.empty', 'Заполните логин и пароль.'));
          this.startBusy();
          this.finish(await login(username, password));
        },
      },
    });
  }

  drawJoinLink() {
    const link = field(t('shell.gate.join.link', 'Ссылка-приглашение'), {
      placeholder: 'tarvik://connect?…&invite=…',
      autocomplete: 'off',
      value: this.link,
    });
    link.input.addEventListener('input', () => {
      this.link = link.input.value;
    });
    this.screen({
      step: t('shell.gate.join.step', 'Приглашение'),
      title: t('shell.gate.join.title', 'Присоединение по приглашению'),
      sub: t('shell.gate.join.sub', 'Вставьте ссылку-приглашение, которую прислал администратор. Устройство подключится к организации автоматически.'),
      fields: [link],
      back: () => {
        this.mode = this.returnMode ?? 'login';
        this.draw();
      },
      main: {
        text: t('shell.gate.join.check', 'Проверить ссылку'),
        busy: t('shell.gate.join.checking', 'Проверяем…'),
        action: async () => {
          const text = link.input.value.trim();
          if (!text) return this.showError(t('shell.gate.join.empty', 'Вставьте ссылку-приглашение.'));
          if (!/invite=/i.test(text)) return this.showError(t('shell.gate.join.noCode', 'В ссылке нет кода приглашения.'));
          this.startBusy();
          const reply = await previewInvite(text);
          this.link = text;
          if (!reply || reply.valid !== true) {
            return this.fail(reply?.reason || t('shell.gate.join.invalid', 'Приглашение недействительно.'));
          }
          this.busy = false;
          this.preview = reply;
          this.draw();
        },
      },
    });
  }

  drawJoinAccount() {
    const preview = this.preview;
    const summary = el('div', 'auth-summary');
    const row = (key, value) => {
      const r = el('div', 'auth-summary-row');
      r.append(el('span', 'auth-summary-key', key), el('span', 'auth-summary-val', value));
      summary.appendChild(r);
    };
    row(t('shell.gate.join.peer', 'Организация / узел'), preview.peer_name || '—');
    row(t('shell.gate.join.addr', 'Адрес'), preview.peer_addr || '—');
    row(t('shell.gate.join.role', 'Роль'), roleLabel(preview.role_name) || t('shell.gate.join.defaultRole', 'по умолчанию'));
    if (preview.email) row(t('shell.gate.join.for', 'Приглашение для'), preview.email);

    const name = field(t('shell.gate.name', 'Ваше имя'), { placeholder: t('shell.gate.namePlaceholder', 'Иван Петров'), autocomplete: 'name' });
    const user = field(t('shell.gate.login', 'Логин'), { placeholder: t('shell.gate.login', 'Логин'), autocomplete: 'username' });
    const pass = field(t('shell.gate.password', 'Пароль'), { type: 'password', placeholder: t('shell.gate.password', 'Пароль'), autocomplete: 'new-password' });
    const again = field(t('shell.gate.repeat', 'Повтор пароля'), { type: 'password', placeholder: t('shell.gate.repeatPlaceholder', 'Повторите пароль'), autocomplete: 'new-password' });
    this.screen({
      step: t('shell.gate.join.step', 'Приглашение'),
      title: t('shell.gate.join.title', 'Присоединение по приглашению'),
      sub: t('shell.gate.join.accountSub', 'Проверьте организацию и роль, затем создайте свою учётную запись на этом устройстве.'),
      before: [summary],
      fields: [name, user, pass, again],
      back: () => {
        this.preview = null;
        this.draw();
      },
      main: {
        text: t('shell.gate.join.submit', 'Присоединиться'),
        busy: t('shell.gate.join.busy', 'Присоединяемся…'),
        action: async () => {
          const problem = checkNewAccount({
            username: user.input.value,
            password: pass.input.value,
            repeat: again.input.value,
          });
          if (problem) return this.showError(problem);
          this.startBusy();
          const joined = await acceptInvite(this.link, {
            username: user.input.value.trim(),
            full_name: name.input.value.trim(),
            email: preview.email || '',
            password: pass.input.value,
            is_active: true,
            is_superuser: false,
          });
          this.finish(joined);
        },
      },
    });
  }
}

/** The signed-in user's id: at once for an existing session, else after the gate. */
export async function runSignInGate() {
  let id = null;
  try {
    id = await currentUser();
  } catch {
    id = null;
  }
  if (id !== null && id !== undefined) return id;
  let status = null;
  try {
    status = await setupStatus();
  } catch {
    status = null;
  }
  return new Promise((resolve) => {
    new Gate(gateMode(status), resolve);
  });
}

// --- a serve-mode tab without its key ------------------------------------------

let keyNotice = null;

/**
 * Puts the message to open the printed address in place of the whole page (the frame, the gate,
 * any toast stay hidden under it). "changed" adds that the program may have been restarted. Its
 * language is this device's or the browser's: the back end cannot be asked.
 */
export async function showKeyRefused(reason) {
  if (!keyNotice) {
    keyNotice = el('div', 'onboarding auth-gate key-refused');
    keyNotice.setAttribute('role', 'alert');
    document.body.dataset.keyRefused = '1';
    document.body.appendChild(keyNotice);
    try {
      await initDeviceLocale();
    } catch {
      /* the Russian fallbacks stay */
    }
  }
  const panel = el('div', 'onb-panel');
  const header = el('div', 'onb-header');
  header.appendChild(el('div', 'onb-brand', 'Tarvik CRM'));
  const body = el('div', 'onb-body');
  body.appendChild(el('h2', 'onb-title', t('shell.keyless.open', 'Откройте адрес, который программа показала при запуске.')));
  if (reason === 'changed') {
    body.appendChild(el('p', 'onb-sub', t('shell.keyless.restarted', 'Возможно, программу перезапустили, и адрес изменился.')));
  }
  panel.append(header, body);
  keyNotice.replaceChildren(panel);
}

// --- session controls --------------------------------------------------------

async function signOut() {
  if (!globalThis.confirm(t('shell.gate.signOutConfirm', 'Выйти из учётной записи?'))) return;
  try {
    await logout();
  } catch {
    /* the reload still ends this page's session view */
  }
  globalThis.location.reload();
}

// The signed-in account, kept so a change of language names it again without asking.
let sessionUser = null;
let namesFollowLocale = false;

function drawSessionName() {
  const nameEl = document.getElementById('topbar-user');
  if (!nameEl || !sessionUser) return;
  nameEl.textContent = accountName(sessionUser) || text(sessionUser.username);
}

export async function refreshSessionControls() {
  const actions = document.querySelector('.topbar-actions');
  let signout = document.getElementById('signout-btn');
  if (!signout && actions) {
    signout = el('button', 'icon-btn');
    signout.id = 'signout-btn';
    signout.type = 'button';
    signout.title = t('shell.gate.signOut', 'Выйти из учётной записи');
    signout.setAttribute('aria-label', t('shell.gate.signOut', 'Выйти из учётной записи'));
    signout.dataset.act = 'signout';
    signout.innerHTML = renderIcon('logout', { size: 18 });
    onAction(signout, { signout: () => signOut() });
    actions.appendChild(signout);
  }

  let user = null;
  try {
    const id = await currentUser();
    if (id !== null && id !== undefined) {
      const users = await listUsers();
      user = (Array.isArray(users) ? users : []).find((u) => String(u?.id) === String(id)) ?? null;
    }
  } catch {
    user = null;
  }
  const fullName = accountName(user);
  const username = typeof user?.username === 'string' ? user.username.trim() : '';
  const name = fullName || username;

  let nameEl = document.getElementById('topbar-user');
  if (!name) {
    nameEl?.remove();
    return;
  }
  if (!nameEl) {
    nameEl = el('span', 'topbar-user');
    nameEl.id = 'topbar-user';
    if (signout?.parentElement) signout.parentElement.insertBefore(nameEl, signout);
    else actions?.appendChild(nameEl);
  }
  nameEl.textContent = name;
  sessionUser = user;
  if (!namesFollowLocale) {
    namesFollowLocale = true;
    onLocaleChange(drawSessionName);
  }
  nameEl.title = user?.username ? t('shell.gate.signedInAs', 'Вы вошли как @{username}', { username: user.username }) : name;
}
