// The first run after sign-in: accept the licence, pick a business vertical and one of its
// profiles, apply it. runOnboarding loads what it needs and opens the flow; each step draws
// itself and each button has one handler. The multi-step dialog of the views is wizard.js;
// this flow draws its own panel, whose look the sign-in gate shares.
import { listProfiles, legalDocuments, legalAcceptConsent, applyProfile } from './api.js';
import { inSentence, t } from './i18n.js';
import { errorText } from './kit/text.js';
import { applyProfileToShell } from './shell.js';
import { profileDescription, profileName } from './kit/builtins.js';
import { languagePicker } from './lang-picker.js';
import { VERTICALS } from './views/settings-model.js';

const STEP_TITLES = [
  ['shell.onb.step.consent', 'Согласие с лицензией'],
  ['shell.onb.step.cluster', 'Вертикаль бизнеса'],
  ['shell.onb.step.profile', 'Профиль работы'],
  ['shell.onb.step.summary', 'Готово к запуску'],
];

// The verticals' titles and descriptions in the interface language.
const verticalTitle = (v) => t(`shell.onb.vertical.${v.id}.title`, v.title);
const verticalDescription = (v) => t(`shell.onb.vertical.${v.id}.description`, v.description);

const PROFILE_SWATCHES = Object.freeze({
  'retail/shop': '#4f8cff',
  'retail/furniture': '#e0a34c',
  'retail/home': '#22c1e0',
  'retail/woodworking': '#c4773a',
  'retail/atelier': '#9b7bff',
  'beauty/salon': '#ff6cb8',
  'beauty/barber': '#3b6ee8',
  'beauty/nails': '#e84a8a',
  'beauty/cosmetology': '#2ec9b4',
  'beauty/spa': '#b48cff',
  'services/autoservice': '#ff9f43',
  'services/tire': '#22d3ee',
  'services/detailing': '#34c98a',
  'services/moto': '#ffc24d',
  'services/station': '#5b8def',
  'furniture_franchise/korfa': '#c8964f',
});

/** The colour of a profile's swatch; unlisted profiles follow the accent. */
export const profileSwatch = (id) => PROFILE_SWATCHES[id] ?? 'var(--accent)';

const messageOf = errorText;

function h(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === false || v === null || v === undefined) continue;
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = String(v);
    else if (k === 'style') for (const [p, val] of Object.entries(v)) node.style.setProperty(p, val);
    else node.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

const btn = (variant, text, action, { disabled = false, extra = '' } = {}) =>
  h('button', { type: 'button', class: `btn ${variant}${extra ? ` ${extra}` : ''}`, 'data-onb': action, disabled }, text);

/** The profiles and the legal texts the flow shows; null when the profiles cannot be listed. */
async function loadFirstRun() {
  let profiles;
  try {
    profiles = await listProfiles();
  } catch {
    return null;
  }
  let docs = null;
  try {
    const reply = await legalDocuments();
    docs = reply && typeof reply === 'object' ? reply : null;
  } catch {
    docs = null;
  }
  return { profiles: Array.isArray(profiles) ? profiles : [], docs };
}

/**
 * Opens the flow in the container (the body by default). Resolves true once the chosen
 * profile is applied, false when the profile list cannot be loaded or, with `canDefer`, when
 * the user puts it off.
 */
export async function runOnboarding(container, options = {}) {
  const loaded = await loadFirstRun();
  if (!loaded) return false;
  const host = container && typeof container.append === 'function' ? container : document.body;
  return new Promise((resolve) => {
    new FirstRun({ ...loaded, canDefer: options?.canDefer === true, resolve }).open(host);
  });
}

function card(action, id, swatch, name, desc) {
  return h('button', { type: 'button', class: 'onb-card', 'data-onb': action, 'data-id': id },
    swatch ? h('span', { class: 'onb-swatch', style: { '--swatch': swatch } }) : null,
    h('span', { class: 'onb-name', text: name }),
    h('span', { class: 'onb-desc', text: desc ?? '' }));
}

function heading(title, sub) {
  const nodes = [h('h2', { class: 'onb-title', text: title })];
  if (sub) nodes.push(h('p', { class: 'onb-sub', text: sub }));
  return nodes;
}

class FirstRun {
  constructor({ profiles, docs, canDefer, resolve }) {
    this.profiles = profiles;
    this.docs = docs;
    this.canDefer = canDefer;
    this.resolve = resolve;
    this.step = 0;
    this.clusterId = null;
    this.meta = null;
    this.consentAccepted = Boolean(docs?.consent_current);
    this.applying = false;
    this.settled = false;
    this.saving = false;
    this.stepEl = h('div', { class: 'onb-step' });
    this.body = h('div', { class: 'onb-body' });
    this.footer = h('div', { class: 'onb-footer' });
    this.panel = h('div', {
      class: 'onb-panel', role: 'dialog', 'aria-modal': 'true', 'aria-label': t('shell.onb.aria', 'Настройка под вашу вертикаль'),
    }, h('div', { class: 'onb-header' }, h('div', { class: 'onb-brand', text: 'Tarvik CRM' }),
      h('div', { class: 'onb-header-end' }, this.stepEl, languagePicker(() => this.redrawInLanguage()))), this.body, this.footer);
    this.overlay = h('div', { class: 'onboarding' }, this.panel);
    this.panel.addEventListener('click', (event) => this.onClick(event));
  }

  // The step in the language just picked; what was chosen so far stays chosen.
  redrawInLanguage() {
    if (this.applying) return;
    this.panel.setAttribute('aria-label', t('shell.onb.aria', 'Настройка под вашу вертикаль'));
    this.draw(this.step);
    if (this.step === 1 && this.clusterId) {
      this.mark('pick-cluster', this.clusterId);
      this.enable('next-cluster');
    }
    if (this.step === 2 && this.meta) {
      this.mark('pick-profile', String(this.meta.id));
      this.enable('next-profile');
    }
  }

  open(host) {
    host.append(this.overlay);
    this.draw(0);
  }

  settle(value) {
    if (this.settled) return;
    this.settled = true;
    this.resolve(value);
  }

  showError(text) {
    this.footer.querySelector('.onb-error')?.remove();
    this.footer.append(h('div', { class: 'onb-error', role: 'alert', text }));
  }

  // Absent buttons (null) leave no trace in the footer.
  setFooter(...nodes) {
    this.footer.append(...nodes.filter(Boolean));
  }

  later() {
    return this.canDefer ? btn('ghost', t('shell.onb.later', 'Позже'), 'later') : null;
  }

  draw(step) {
    this.step = step;
    this.stepEl.textContent = t('shell.onb.stepLine', 'Шаг {n} из {count} — {title}', {
      n: step + 1, count: STEP_TITLES.length, title: t(...STEP_TITLES[step]),
    });
    this.body.replaceChildren();
    this.footer.replaceChildren();
    [() => this.drawConsent(), () => this.drawCluster(), () => this.drawProfile(), () => this.drawSummary()][step]();
    this.body.scrollTop = 0;
    setTimeout(() => {
      const first = this.body.querySelector('button:not([disabled]), input:not([disabled])')
        ?? this.footer.querySelector('button:not([disabled])');
      first?.focus();
    }, 0);
  }

  legalText(which) {
    const unavailable = t('shell.onb.eulaMissing', 'Текст лицензионного соглашения недоступен.');
    if (!this.docs) return unavailable;
    if (which === 'privacy') return String(this.docs.privacy ?? '');
    const eula = this.docs.eula === null || this.docs.eula === undefined ? '' : String(this.docs.eula);
    return eula === '' ? unavailable : eula;
  }

  drawConsent() {
    const box = h('pre', { class: 'onb-legal', tabindex: '0', text: this.legalText('eula') });
    const check = h('input', { type: 'checkbox', id: 'onb-consent' });
    check.checked = this.consentAccepted;
    const next = btn('primary', t('shell.onb.continue', 'Продолжить'), 'next-consent', { disabled: !this.consentAccepted });
    check.addEventListener('change', () => {
      this.consentAccepted = check.checked;
      next.disabled = !this.consentAccepted;
    });
    this.body.append(
      ...heading(t('shell.onb.consent.title', 'Лицензионное соглашение'),
        t('shell.onb.consent.sub', 'Ознакомьтесь с условиями использования программы и политикой обработки персональных данных. Без принятия лицензии продолжить нельзя.')),
      h('div', { class: 'onb-tabs' },
        btn('ghost', t('shell.onb.consent.eula', 'Соглашение'), 'show-eula', { extra: 'is-active' }),
        btn('ghost', t('shell.onb.consent.privacy', 'Политика ПДн'), 'show-privacy')),
      box,
      h('label', { class: 'onb-check' }, check, h('span', {
        text: t('shell.onb.consent.accept', 'Я принимаю условия Лицензионного соглашения и подтверждаю ознакомление с Политикой обработки персональных данных.'),
      })),
    );
    this.setFooter(this.later(), h('div', { class: 'onb-spacer' }), next);
  }

  drawCluster() {
    this.body.append(
      ...heading(t('shell.onb.cluster.title', 'С каким бизнесом будете работать?'),
        t('shell.onb.cluster.sub', 'Подберём названия разделов, статусы и тему интерфейса под вашу вертикаль. Это можно изменить позже в настройках профиля.')),
      h('div', { class: 'onb-grid' }, VERTICALS.map((v) => card('pick-cluster', v.id, null, verticalTitle(v), verticalDescription(v)))),
    );
    // Shown on this step even when it cannot be used, so the user sees it is not an option yet.
    this.setFooter(
      btn('ghost', t('shell.onb.later', 'Позже'), 'later', { disabled: !this.canDefer }),
      h('div', { class: 'onb-spacer' }),
      btn('primary', t('shell.onb.next', 'Далее'), 'next-cluster', { disabled: true }),
    );
  }

  drawProfile() {
    const vertical = VERTICALS.find((v) => v.id === this.clusterId);
    const list = this.profiles.filter((p) => p && p.cluster === this.clusterId);
    this.body.append(
      ...heading(t('shell.onb.profile.title', 'Какой у вас формат — {vertical}?', {
        vertical: inSentence(vertical ? verticalTitle(vertical) : String(this.clusterId)),
      }),
      t('shell.onb.profile.sub', 'Выберите наиболее близкий профиль. Названия разделов и термины подстроятся под него.')),
      h('div', { class: 'onb-grid' },
        list.map((p) => card('pick-profile', p.id, profileSwatch(p.id), profileName(p), profileDescription(p)))),
    );
    this.setFooter(
      btn('ghost', t('shell.onb.back', 'Назад'), 'back'),
      this.later(),
      h('div', { class: 'onb-spacer' }),
      btn('primary', t('shell.onb.next', 'Далее'), 'next-profile', { disabled: !this.meta }),
    );
  }

  drawSummary() {
    const m = this.meta ?? {};
    this.body.append(
      ...heading(t('shell.onb.summary.title', 'Почти готово')),
      h('div', { class: 'onb-summary-head' },
        h('span', { class: 'onb-dot', style: { '--swatch': profileSwatch(m.id) } }),
        h('span', { class: 'onb-summary-name', text: profileName(m) })),
      h('p', { class: 'onb-summary-desc', text: profileDescription(m) }),
      h('p', { class: 'onb-note', text: t('shell.onb.summary.note', 'Что изменится после применения профиля:') }),
      h('ul', { class: 'onb-list' },
        h('li', { text: t('shell.onb.summary.labels', 'Названия разделов, сущностей и групп меню под выбранную вертикаль') }),
        h('li', { text: t('shell.onb.summary.statuses', 'Статусы заказов и набор доступных PDF-документов') }),
        h('li', { text: t('shell.onb.summary.palette', 'Акцентный цвет и палитра интерфейса') })),
    );
    this.setFooter(btn('ghost', t('shell.onb.back', 'Назад'), 'back'), this.later(), h('div', { class: 'onb-spacer' }),
      btn('primary', t('shell.onb.apply', 'Применить'), 'apply'));
  }

  mark(action, id) {
    for (const c of this.body.querySelectorAll(`[data-onb="${action}"]`)) {
      c.classList.toggle('is-active', c.getAttribute('data-id') === id);
    }
  }

  enable(action) {
    const b = this.footer.querySelector(`[data-onb="${action}"]`);
    if (b) b.disabled = false;
  }

  showLegal(el, which, other) {
    this.body.querySelector('.onb-legal').textContent = this.legalText(which);
    el.classList.add('is-active');
    this.body.querySelector(`[data-onb="${other}"]`)?.classList.remove('is-active');
  }

  async leaveConsent() {
    if (!this.consentAccepted || this.saving) return;
    if (!this.docs || !this.docs.consent_current) {
      this.saving = true;
      try {
        await legalAcceptConsent();
        if (this.docs) this.docs.consent_current = true;
      } catch (err) {
        this.showError(t('shell.onb.consentFailed', 'Не удалось сохранить согласие: {error}', { error: messageOf(err) }));
        return;
      } finally {
        this.saving = false;
      }
    }
    this.draw(1);
  }

  async apply() {
    if (!this.meta) return;
    this.applying = true;
    this.body.replaceChildren();
    this.footer.replaceChildren(h('div', { class: 'onb-spacer' }),
      btn('primary', t('shell.onb.applying', 'Применяем настройки…'), 'applying', { disabled: true }));
    try {
      applyProfileToShell(await applyProfile(this.meta.id));
    } catch (err) {
      this.applying = false;
      this.draw(3);
      this.showError(t('shell.onb.applyFailed', 'Не удалось применить профиль: {error}', { error: messageOf(err) }));
      return;
    }
    this.body.replaceChildren(h('div', { class: 'onb-ok', text: t('shell.onb.done', 'Готово, открываем систему…') }));
    this.footer.replaceChildren();
    setTimeout(() => {
      this.overlay.remove();
      this.settle(true);
    }, 700);
  }

  // A profile chosen under another cluster stays chosen.
  pickCluster(el) {
    this.clusterId = el.getAttribute('data-id');
    this.mark('pick-cluster', this.clusterId);
    this.enable('next-cluster');
  }

  pickProfile(el) {
    const id = el.getAttribute('data-id');
    const found = this.profiles.find((p) => p && String(p.id) === id);
    if (!found) return;
    this.meta = found;
    this.mark('pick-profile', id);
    this.enable('next-profile');
  }

  putOff() {
    if (!this.canDefer) return;
    this.overlay.remove();
    this.settle(false);
  }

  handler(action) {
    switch (action) {
      case 'show-eula': return (el) => this.showLegal(el, 'eula', 'show-privacy');
      case 'show-privacy': return (el) => this.showLegal(el, 'privacy', 'show-eula');
      case 'next-consent': return () => this.leaveConsent();
      case 'pick-cluster': return (el) => this.pickCluster(el);
      case 'next-cluster': return () => this.clusterId && this.draw(2);
      case 'pick-profile': return (el) => this.pickProfile(el);
      case 'next-profile': return () => this.meta && this.draw(3);
      case 'back': return () => this.step > 1 && this.draw(this.step - 1);
      case 'apply': return () => this.apply();
      case 'later': return () => this.putOff();
      default: return null;
    }
  }

  onClick(event) {
    const target = event.target instanceof Element ? event.target.closest('[data-onb]') : null;
    if (!target || !this.panel.contains(target) || this.applying || target.disabled) return;
    const act = this.handler(target.getAttribute('data-onb'));
    if (!act) return;
    Promise.resolve()
      .then(() => act(target))
      .catch((err) => this.showError(messageOf(err)));
  }
}
