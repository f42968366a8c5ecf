// The first run after sign-in: accept the licence, pick a business vertical and one of its
// profiles, apply it. The generic multi-step dialog of the views is wizard.js; this flow draws
// its own panel, which the sign-in gate shares.
import { listProfiles, legalDocuments, legalAcceptConsent, applyProfile } from './api.js';
import { t } from './i18n.js';
import { applyProfileToShell } from './shell.js';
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

const messageOf = (err) =>
  err && typeof err === 'object' && err.message !== undefined && err.message !== null ? String(err.message) : String(err);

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

/**
 * Opens the wizard in the container (the body by default). Resolves true once
 * the chosen profile is applied, false when the profile list cannot be loaded
 * or, with `canDefer`, when the user puts it off.
 */
export async function runOnboarding(container, options = {}) {
  const canDefer = options?.canDefer === true;
  let profiles;
  try {
    profiles = await listProfiles();
  } catch {
    return false;
  }
  if (!Array.isArray(profiles)) profiles = [];
  let docs = null;
  try {
    const reply = await legalDocuments();
    docs = reply && typeof reply === 'object' ? reply : null;
  } catch {
    docs = null;
  }

  const host = container && typeof container.append === 'function' ? container : document.body;
  const st = {
    step: 0,
    clusterId: null,
    meta: null,
    consentAccepted: Boolean(docs?.consent_current),
    applying: false,
    settled: false,
    saving: false,
  };

  return new Promise((resolve) => {
    const stepEl = h('div', { class: 'onb-step' });
    const body = h('div', { class: 'onb-body' });
    const footer = h('div', { class: 'onb-footer' });
    const panel = h('div', {
      class: 'onb-panel', role: 'dialog', 'aria-modal': 'true', 'aria-label': t('shell.onb.aria', 'Настройка под вашу вертикаль'),
    }, h('div', { class: 'onb-header' }, h('div', { class: 'onb-brand', text: 'Tarvik CRM' }), stepEl), body, footer);
    const overlay = h('div', { class: 'onboarding' }, panel);

    const settle = (value) => {
      if (st.settled) return;
      st.settled = true;
      resolve(value);
    };

    function showError(text) {
      footer.querySelector('.onb-error')?.remove();
      footer.append(h('div', { class: 'onb-error', role: 'alert', text }));
    }

    // Absent buttons (null) leave no trace in the footer.
    const setFooter = (...nodes) => footer.append(...nodes.filter(Boolean));
    const later = () => (canDefer ? btn('ghost', t('shell.onb.later', 'Позже'), 'later') : null);

    function heading(title, sub) {
      const nodes = [h('h2', { class: 'onb-title', text: title })];
      if (sub) nodes.push(h('p', { class: 'onb-sub', text: sub }));
      return nodes;
    }

    function draw(step) {
      st.step = step;
      stepEl.textContent = t('shell.onb.stepLine', 'Шаг {n} из {count} — {title}', {
        n: step + 1, count: STEP_TITLES.length, title: t(...STEP_TITLES[step]),
      });
      body.replaceChildren();
      footer.replaceChildren();
      [drawConsent, drawCluster, drawProfile, drawSummary][step]();
      body.scrollTop = 0;
      setTimeout(() => {
        const first = body.querySelector('button:not([disabled]), input:not([disabled])')
          ?? footer.querySelector('button:not([disabled])');
        first?.focus();
      }, 0);
    }

    const legalText = (which) => {
      const unavailable = t('shell.onb.eulaMissing', 'Текст лицензионного соглашения недоступен.');
      if (!docs) return unavailable;
      if (which === 'privacy') return String(docs.privacy ?? '');
      const eula = docs.eula === null || docs.eula === undefined ? '' : String(docs.eula);
      return eula === '' ? unavailable : eula;
    };

    function drawConsent() {
      const box = h('pre', { class: 'onb-legal', tabindex: '0', text: legalText('eula') });
      const check = h('input', { type: 'checkbox', id: 'onb-consent' });
      check.checked = st.consentAccepted;
      const next = btn('primary', t('shell.onb.continue', 'Продолжить'), 'next-consent', { disabled: !st.consentAccepted });
      check.addEventListener('change', () => {
        st.consentAccepted = check.checked;
        next.disabled = !st.consentAccepted;
      });
      body.append(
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
      setFooter(later(), h('div', { class: 'onb-spacer' }), next);
    }

    function card(action, id, swatch, name, desc, active) {
      return h('button', { type: 'button', class: `onb-card${active ? ' is-active' : ''}`, 'data-onb': action, 'data-id': id },
        swatch ? h('span', { class: 'onb-swatch', style: { '--swatch': swatch } }) : null,
        h('span', { class: 'onb-name', text: name }),
        h('span', { class: 'onb-desc', text: desc ?? '' }));
    }

    function drawCluster() {
      body.append(
        ...heading(t('shell.onb.cluster.title', 'С каким бизнесом будете работать?'),
          t('shell.onb.cluster.sub', 'Подберём названия разделов, статусы и тему интерфейса под вашу вертикаль. Это можно изменить позже в настройках профиля.')),
        h('div', { class: 'onb-grid' }, VERTICALS.map((v) => card('pick-cluster', v.id, null, verticalTitle(v), verticalDescription(v), false))),
      );
      // Shown on this step even when it cannot be used, so the user sees it is not an option yet.
      setFooter(
        btn('ghost', t('shell.onb.later', 'Позже'), 'later', { disabled: !canDefer }),
        h('div', { class: 'onb-spacer' }),
        btn('primary', t('shell.onb.next', 'Далее'), 'next-cluster', { disabled: true }),
      );
    }

    function drawProfile() {
      const vertical = VERTICALS.find((v) => v.id === st.clusterId);
      const list = profiles.filter((p) => p && p.cluster === st.clusterId);
      body.append(
        ...heading(t('shell.onb.profile.title', 'Какой у вас формат — {vertical}?', {
          vertical: (vertical ? verticalTitle(vertical) : String(st.clusterId)).toLowerCase(),
        }),
          t('shell.onb.profile.sub', 'Выберите наиболее близкий профиль. Названия разделов и термины подстроятся под него.')),
        h('div', { class: 'onb-grid' },
          list.map((p) => card('pick-profile', p.id, profileSwatch(p.id), p.name ?? p.id, p.description ?? '', false))),
      );
      setFooter(
        btn('ghost', t('shell.onb.back', 'Назад'), 'back'),
        later(),
        h('div', { class: 'onb-spacer' }),
        btn('primary', t('shell.onb.next', 'Далее'), 'next-profile', { disabled: !st.meta }),
      );
    }

    function drawSummary() {
      const m = st.meta ?? {};
      body.append(
        ...heading(t('shell.onb.summary.title', 'Почти готово')),
        h('div', { class: 'onb-summary-head' },
          h('span', { class: 'onb-dot', style: { '--swatch': profileSwatch(m.id) } }),
          h('span', { class: 'onb-summary-name', text: m.name ?? m.id ?? '' })),
        h('p', { class: 'onb-summary-desc', text: m.description ?? '' }),
        h('p', { class: 'onb-note', text: t('shell.onb.summary.note', 'Что изменится после применения профиля:') }),
        h('ul', { class: 'onb-list' },
          h('li', { text: t('shell.onb.summary.labels', 'Названия разделов, сущностей и групп меню под выбранную вертикаль') }),
          h('li', { text: t('shell.onb.summary.statuses', 'Статусы заказов и набор доступных PDF-документов') }),
          h('li', { text: t('shell.onb.summary.palette', 'Акцентный цвет и палитра интерфейса') })),
      );
      setFooter(btn('ghost', t('shell.onb.back', 'Назад'), 'back'), later(), h('div', { class: 'onb-spacer' }),
        btn('primary', t('shell.onb.apply', 'Применить'), 'apply'));
    }

    function mark(action, id) {
      for (const c of body.querySelectorAll(`[data-onb="${action}"]`)) {
        c.classList.toggle('is-active', c.getAttribute('data-id') === id);
      }
    }

    const enable = (action) => {
      const b = footer.querySelector(`[data-onb="${action}"]`);
      if (b) b.disabled = false;
    };

    async function leaveConsent() {
      if (!st.consentAccepted || st.saving) return;
      if (!docs || !docs.consent_current) {
        st.saving = true;
        try {
          await legalAcceptConsent();
          if (docs) docs.consent_current = true;
        } catch (err) {
          showError(t('shell.onb.consentFailed', 'Не удалось сохранить согласие: {error}', { error: messageOf(err) }));
          return;
        } finally {
          st.saving = false;
        }
      }
      draw(1);
    }

    async function apply() {
      if (!st.meta) return;
      st.applying = true;
      body.replaceChildren();
      footer.replaceChildren(h('div', { class: 'onb-spacer' }),
        btn('primary', t('shell.onb.applying', 'Применяем настройки…'), 'applying', { disabled: true }));
      let profile;
      try {
        profile = await applyProfile(st.meta.id);
        applyProfileToShell(profile);
      } catch (err) {
        st.applying = false;
        draw(3);
        showError(t('shell.onb.applyFailed', 'Не удалось применить профиль: {error}', { error: messageOf(err) }));
        return;
      }
      body.replaceChildren(h('div', { class: 'onb-ok', text: t('shell.onb.done', 'Готово, открываем систему…') }));
      footer.replaceChildren();
      setTimeout(() => {
        overlay.remove();
        settle(true);
      }, 700);
    }

    const actions = {
      'show-eula': (el) => {
        body.querySelector('.onb-legal').textContent = legalText('eula');
        el.classList.add('is-active');
        body.querySelector('[data-onb="show-privacy"]')?.classList.remove('is-active');
      },
      'show-privacy': (el) => {
        body.querySelector('.onb-legal').textContent = legalText('privacy');
        el.classList.add('is-active');
        body.querySelector('[data-onb="show-eula"]')?.classList.remove('is-active');
      },
      'next-consent': () => leaveConsent(),
      'pick-cluster': (el) => {
        // A profile chosen under another cluster stays chosen.
        const id = el.getAttribute('data-id');
        st.clusterId = id;
        mark('pick-cluster', id);
        enable('next-cluster');
      },
      'next-cluster': () => {
        if (st.clusterId) draw(2);
      },
      'pick-profile': (el) => {
        const id = el.getAttribute('data-id');
        const found = profiles.find((p) => p && String(p.id) === id);
        if (!found) return;
        st.meta = found;
        mark('pick-profile', id);
        enable('next-profile');
      },
      'next-profile': () => {
        if (st.meta) draw(3);
      },
      back: () => {
        if (st.step === 3) draw(2);
        else if (st.step === 2) draw(1);
      },
      apply: () => apply(),
      later: () => {
        if (!canDefer) return;
        overlay.remove();
        settle(false);
      },
    };

    panel.addEventListener('click', (event) => {
      const target = event.target instanceof Element ? event.target.closest('[data-onb]') : null;
      if (!target || !panel.contains(target) || st.applying || target.disabled) return;
      const act = actions[target.getAttribute('data-onb')];
      if (!act) return;
      Promise.resolve()
        .then(() => act(target))
        .catch((err) => showError(messageOf(err)));
    });

    host.append(overlay);
    draw(0);
  });
}

