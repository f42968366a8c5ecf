// The appearance tab: colour scheme, accent, compact mode, skin, theme, logo,
// background and the print prompt after a new order.
import { html, attrs, mount, showToast, showError } from '../../kit.js';
import {
  currentUiSettings, currentThemePreference, setThemeMode, setAccentColor, normalizeAccent, setCompactMode,
  currentSkin, setSkin, themeChoices, ACCENT_PRESETS, SKINS,
} from '../../theme.js';
import { currentProfile } from '../../profile-state.js';
import {
  verticalTitle, profileVertical, themePreview, activeThemeId, imageFileProblem, dataUrlProblem, isImageDataUrl,
} from '../settings-model.js';
import { t } from '../../i18n.js';
import { bindPanel, saveAndApplyUiSettings } from './common.js';

const MODES = [
  ['light', 'settings.appearance.mode.light', 'Светлая'],
  ['dark', 'settings.appearance.mode.dark', 'Тёмная'],
  ['auto', 'settings.appearance.mode.auto', 'Как в системе'],
];

const MODE_TOASTS = {
  dark: ['settings.appearance.mode.toastDark', 'Тёмная схема'],
  auto: ['settings.appearance.mode.toastAuto', 'Схема: как в системе'],
  light: ['settings.appearance.mode.toastLight', 'Светлая схема'],
};

const presetColor = (p) => normalizeAccent(p?.color ?? p?.value ?? p?.hex ?? null);
const skinSwatch = (s) => {
  const sw = Array.isArray(s?.swatch) ? s.swatch : Array.isArray(s?.swatches) ? s.swatches : [s?.bg, s?.accent];
  return [sw[0] ?? '#0f1420', sw[1] ?? '#4f8cff'];
};

function section(key, headKey, headRu, hint, body) {
  return html`<section class="appearance-section" data-section="${key}">
    <h3 class="section-title">${t(headKey, headRu)}</h3>
    <p class="section-hint">${hint}</p>
    ${body}
  </section>`;
}

function modeSection(pref) {
  const buttons = MODES.map(([mode, key, ru]) => {
    const on = mode === pref;
    return html`<button type="button" class="${['seg-btn', on && 'is-active']}" data-act="mode" data-mode-set="${mode}"
      aria-pressed="${on ? 'true' : 'false'}">${t(key, ru)}</button>`;
  });
  return section('mode', 'settings.appearance.mode.title', 'Схема интерфейса',
    t('settings.appearance.mode.hint',
      'Светлая — основная тема приложения. «Как в системе» следует за оформлением Windows и переключается автоматически.'),
    html`<div class="seg" id="mode-seg" role="group">${buttons}</div>`);
}

function accentSection(stored) {
  const dots = (ACCENT_PRESETS ?? []).map((p) => {
    const color = presetColor(p);
    if (!color) return '';
    const name = p.id ? t(`settings.accent.${p.id}`, p.name ?? p.id) : (p.name ?? color);
    const aria = t('settings.appearance.accent.dotAria', 'Акцент: {name}', { name });
    return html`<button type="button" class="${['accent-dot', color === stored && 'is-active']}"
      data-act="accent" data-accent-set="${color}" style="--dot: ${color}"
      title="${name}" aria-label="${aria}"></button>`;
  });
  return section('accent', 'settings.appearance.accent.title', 'Акцентный цвет',
    t('settings.appearance.accent.hint',
      'Цвет кнопок, ссылок и активных пунктов меню. Ручной выбор перекрывает палитру профиля.'),
    html`<div class="accent-row">${dots}</div>
     <button type="button" class="btn small accent-clear" data-act="accent-clear" id="accent-clear"${attrs({ disabled: !stored })}>${t(
       'settings.appearance.accent.asProfile', 'Как в профиле')}</button>`);
}

function compactSection(on) {
  return section('compact', 'settings.appearance.compact.title', 'Компактный режим',
    t('settings.appearance.compact.hint', 'Уменьшенные контролы, отступы и кегль — больше данных на экране.'),
    html`<label class="checkbox-row"><input type="checkbox" id="compact-mode"${attrs({ checked: on })} />
      <span>${t('settings.appearance.compact.label', 'Включить компактный режим')}</span></label>`);
}

const skinName = (s) => t(`settings.skin.${s.id}.name`, s.name);
const skinHint = (s) => t(`settings.skin.${s.id}.hint`, s.hint ?? '');

function skinSection(current) {
  const cards = (SKINS ?? []).map((s) => {
    const [bg, accent] = skinSwatch(s);
    const on = s.id === current;
    const tip = t('settings.appearance.applySkin', 'Применить скин «{skin}»', { skin: skinName(s) });
    return html`<button type="button" class="${['skin-card', on && 'is-active']}" data-act="skin" data-skin-set="${s.id}"
      title="${tip}" style="--sw-bg: ${bg}; --sw-accent: ${accent}">
      <span class="skin-preview" aria-hidden="true"><span class="skin-dot"></span><span class="skin-bar"></span>
        <span class="skin-line"></span><span class="skin-line skin-line--short"></span></span>
      <span class="skin-name">${on ? '✓ ' : ''}${skinName(s)}</span>
      <span class="skin-hint">${skinHint(s)}</span>
    </button>`;
  });
  return section('skin', 'settings.appearance.skin.title', 'Скин интерфейса',
    t('settings.appearance.skin.hint',
      'Целостное оформление всего приложения: фон, поверхности, акцент и свечения. Скин перекрывает палитру профиля, но ручной акцентный цвет остаётся главным.'),
    html`<div class="skin-grid">${cards}</div>`);
}

const themeName = (c) => t(`settings.theme.${c.id}`, c.name);

function themeSection(vertical, choices, active) {
  const name = t(`settings.cluster.${vertical}`, verticalTitle(vertical) ?? vertical);
  const cards = choices.map((c) => {
    const { bg, accent } = themePreview(c.id);
    const on = c.id === active;
    const tip = t('settings.appearance.applyTheme', 'Применить тему «{theme}»', { theme: themeName(c) });
    return html`<button type="button" class="${['theme-card', on && 'is-active']}" data-act="theme" data-theme-switch="${c.id}"
      title="${tip}" style="--pv-bg: ${bg}; --pv-accent: ${accent}">
      <span class="theme-preview" aria-hidden="true"><span class="theme-dot"></span><span class="theme-bar"></span></span>
      <span class="theme-name">${on ? '✓ ' : ''}${themeName(c)}</span>
    </button>`;
  });
  const clear = active
    ? html`<div class="theme-clear-row"><button type="button" class="btn small theme-clear" data-act="theme-clear" id="theme-clear">${t(
      'settings.appearance.theme.clear', 'Вернуть палитру профиля')}</button></div>`
    : '';
  return section('theme', 'settings.appearance.theme.title', 'Тема оформления',
    t('settings.appearance.theme.hint', 'Палитра перекрывает цвета выбранного профиля. Профиль: {name}.', { name }),
    html`<div class="theme-grid">${cards}</div>${clear}`);
}

function logoSection(hasLogo) {
  return section('logo', 'settings.appearance.logo.title', 'Логотип',
    t('settings.appearance.logo.hint', 'Показывается в верхней части боковой панели. PNG/JPG/SVG, до ~3 МБ.'),
    html`<div class="image-row">
      <img id="logo-preview" class="logo-preview" src="/logo.svg" alt="${t('settings.appearance.logo.alt', 'Логотип')}" />
      <label class="btn primary upload-btn">${t('settings.appearance.upload', 'Загрузить')}
        <input type="file" id="logo-file" accept="image/*" hidden /></label>
      <button type="button" class="btn" data-act="logo-reset" id="logo-reset"${attrs({ disabled: !hasLogo })}>${t(
        'settings.appearance.reset', 'Сбросить')}</button>
      <span id="logo-state" class="muted">${hasLogo
        ? t('settings.appearance.logo.custom', 'Пользовательский логотип')
        : t('settings.appearance.logo.default', 'Стандартный логотип')}</span>
    </div>`);
}

function wallSection(hasWall) {
  const inner = hasWall
    ? html`<img id="wall-preview" alt="${t('settings.appearance.wall.alt', 'Фон')}" />`
    : html`<span class="muted">${t('settings.appearance.wall.none', 'без фона')}</span>`;
  return section('background', 'settings.appearance.wall.title', 'Фон рабочей области',
    t('settings.appearance.wall.hint',
      'Изображение-подложка под интерфейсом (с затемнением для читаемости). PNG/JPG, до ~3 МБ.'),
    html`<div class="image-row">
      <div class="wall-box" id="wall-box">${inner}</div>
      <label class="btn primary upload-btn">${t('settings.appearance.upload', 'Загрузить')}
        <input type="file" id="wall-file" accept="image/*" hidden /></label>
      <button type="button" class="btn" data-act="wall-reset" id="wall-reset"${attrs({ disabled: !hasWall })}>${t(
        'settings.appearance.wall.remove', 'Убрать фон')}</button>
      <span id="wall-state" class="muted">${hasWall
        ? t('settings.appearance.wall.custom', 'Пользовательский фон')
        : t('settings.appearance.wall.unset', 'Фон не задан')}</span>
    </div>`);
}

function printSection(on) {
  return section('print', 'settings.appearance.print.title', 'Создание заказа',
    t('settings.appearance.print.hint',
      'Окно печати предлагается сразу после создания заказа: можно отметить формы и распечатать их, не открывая карточку повторно.'),
    html`<label class="checkbox-row"><input type="checkbox" id="print-after-create"${attrs({ checked: on })} />
      <span>${t('settings.appearance.print.label', 'Показывать окно печати после создания заказа')}</span></label>`);
}

function readAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error ?? new Error('read failed'));
    reader.readAsDataURL(file);
  });
}

const IMAGE_FIELDS = {
  'logo-file': { field: 'logo', toast: ['settings.appearance.logo.updated', 'Логотип обновлён'] },
  'wall-file': { field: 'background', toast: ['settings.appearance.wall.updated', 'Фон обновлён'] },
};

async function uploadImage(panel, input) {
  const target = IMAGE_FIELDS[input.id];
  const file = input.files && input.files[0];
  // Cleared at once so choosing the same file again fires another change.
  input.value = '';
  const problem = imageFileProblem(file);
  if (problem) {
    showToast(t(problem[0], problem[1]), 'error');
    return;
  }
  let url;
  try {
    url = await readAsDataUrl(file);
  } catch {
    showError({ message: t('settings.appearance.errReadImage', 'Не удалось прочитать файл изображения') });
    return;
  }
  const urlProblem = dataUrlProblem(url);
  if (urlProblem) {
    showToast(t(urlProblem[0], urlProblem[1]), 'error');
    return;
  }
  if (await saveAndApplyUiSettings({ ...currentUiSettings(), [target.field]: url })) {
    renderAppearanceTab(panel);
    showToast(t(target.toast[0], target.toast[1]), 'success');
  }
}

// The tab's buttons by their data-act; each is given the button.
const appearanceActions = (panel) => ({
  mode: (el) => {
    const mode = setThemeMode(el.getAttribute('data-mode-set'));
    for (const b of panel.querySelectorAll('[data-mode-set]')) {
      const on = b.getAttribute('data-mode-set') === mode;
      b.classList.toggle('is-active', on);
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
    }
    const [key, ru] = MODE_TOASTS[mode] ?? MODE_TOASTS.light;
    showToast(t(key, ru));
  },
  accent: (el) => {
    const stored = setAccentColor(el.getAttribute('data-accent-set'));
    for (const d of panel.querySelectorAll('[data-accent-set]')) {
      d.classList.toggle('is-active', d.getAttribute('data-accent-set') === stored);
    }
    const clear = panel.querySelector('#accent-clear');
    if (clear) clear.disabled = !stored;
    showToast(t('settings.appearance.accent.updated', 'Акцентный цвет обновлён'));
  },
  'accent-clear': (el) => {
    setAccentColor(null);
    for (const d of panel.querySelectorAll('[data-accent-set]')) d.classList.remove('is-active');
    el.disabled = true;
    showToast(t('settings.appearance.accent.reset', 'Акцент вернулся к палитре профиля'));
  },
  skin: (el) => {
    const id = setSkin(el.getAttribute('data-skin-set'), currentUiSettings());
    for (const card of panel.querySelectorAll('[data-skin-set]')) {
      const on = card.getAttribute('data-skin-set') === id;
      card.classList.toggle('is-active', on);
      const skin = (SKINS ?? []).find((s) => s.id === card.getAttribute('data-skin-set'));
      const nameEl = card.querySelector('.skin-name');
      if (nameEl && skin) nameEl.textContent = `${on ? '✓ ' : ''}${skinName(skin)}`;
    }
    const applied = (SKINS ?? []).find((s) => s.id === id);
    const name = applied ? skinName(applied) : id;
    showToast(t('settings.appearance.skin.applied', 'Скин «{name}» применён', { name }));
  },
  theme: async (el) => {
    const id = el.getAttribute('data-theme-switch');
    if (await saveAndApplyUiSettings({ ...currentUiSettings(), theme: id })) {
      renderAppearanceTab(panel);
      showToast(t('settings.appearance.theme.applied', 'Тема применена'));
    }
  },
  'theme-clear': async () => {
    if (await saveAndApplyUiSettings({ ...currentUiSettings(), theme: null })) {
      renderAppearanceTab(panel);
      showToast(t('settings.appearance.theme.reverted', 'Возвращена палитра профиля'));
    }
  },
  'logo-reset': async () => {
    if (await saveAndApplyUiSettings({ ...currentUiSettings(), logo: null })) {
      renderAppearanceTab(panel);
      showToast(t('settings.appearance.logo.reset', 'Логотип сброшен'));
    }
  },
  'wall-reset': async () => {
    if (await saveAndApplyUiSettings({ ...currentUiSettings(), background: null })) {
      renderAppearanceTab(panel);
      showToast(t('settings.appearance.wall.removed', 'Фон убран'));
    }
  },
});

async function appearanceChange(panel, event) {
  const el = event.target;
  if (!(el instanceof HTMLInputElement)) return;
  if (el.id === 'compact-mode') {
    const on = setCompactMode(el.checked);
    showToast(on
      ? t('settings.appearance.compact.on', 'Компактный режим включён')
      : t('settings.appearance.compact.off', 'Компактный режим выключен'));
  } else if (el.id === 'print-after-create') {
    const on = el.checked;
    if (await saveAndApplyUiSettings({ ...currentUiSettings(), print_after_create: on })) {
      showToast(on
        ? t('settings.appearance.print.on', 'Окно печати включено')
        : t('settings.appearance.print.off', 'Окно печати выключено'));
    } else {
      el.checked = !on;
    }
  } else if (IMAGE_FIELDS[el.id]) {
    await uploadImage(panel, el);
  }
}

// Per panel: whether the installation's own look (theme, logo, background, the print offer) is
// offered, which needs the settings right; the user's own look is open to everybody.
const installationLook = new WeakMap();

/** Draws the appearance tab from the current theme state. */
export function renderAppearanceTab(panel, mayChangeInstallation = installationLook.get(panel) ?? true) {
  installationLook.set(panel, mayChangeInstallation);
  const s = currentUiSettings() ?? {};
  const stored = normalizeAccent(s.accent_color ?? null);
  const vertical = profileVertical(currentProfile());
  const choices = themeChoices(vertical) ?? [];
  const active = activeThemeId(s.theme, choices);
  const logo = isImageDataUrl(s.logo) ? s.logo : null;
  const wall = isImageDataUrl(s.background) ? s.background : null;
  mount(panel, html`${[
    modeSection(currentThemePreference()),
    accentSection(stored),
    compactSection(Boolean(s.compact_mode)),
    skinSection(currentSkin()),
    ...(mayChangeInstallation ? [
      themeSection(vertical, choices, active),
      logoSection(Boolean(logo)),
      wallSection(Boolean(wall)),
      printSection(s.print_after_create !== false),
    ] : []),
  ]}`);
  // Image data URLs go in as properties, never through markup.
  if (logo && mayChangeInstallation) panel.querySelector('#logo-preview').src = logo;
  if (wall && mayChangeInstallation) panel.querySelector('#wall-preview').src = wall;
  const report = (err) => showError(err);
  const actions = Object.entries(appearanceActions(panel))
    .map(([act, run]) => [act, (el) => Promise.resolve().then(() => run(el)).catch(report)]);
  bindPanel(panel, Object.fromEntries(actions), {
    change: (e) => appearanceChange(panel, e).catch(report),
  });
}
