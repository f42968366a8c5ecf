// The settings view: one strip of tabs over eight panels. Appearance and
// language are drawn here; the other tabs show their subsystem's settings, or a
// calm note while that subsystem is not part of this build.
import { translate, getLocale, listLocales, localeNativeName, setLocale } from '../i18n.js';
import {
  escapeHtml, errorText, isUnavailableError, showToast, showError, openModal, closeModal, submitForm, textField,
  emptyState,
} from '../kit.js';
import {
  currentUiSettings, currentThemePreference, setThemeMode, setAccentColor, normalizeAccent, setCompactMode,
  currentSkin, setSkin, themeChoices, applyUiSettings, ACCENT_PRESETS, SKINS,
} from '../theme.js';
import { currentProfile } from '../profile-state.js';
import { invokeCommand } from '../bridge.js';
import { isRedraw } from '../router.js';
import {
  setUiSettings, getOrgCompany, createCompany, updateCompany, setOrgCompany, clearOrgCompany, legalDocuments,
  listProfiles, pdfEngineStatus, listBackups, getNotifySettings,
} from '../api.js';
import {
  SETTINGS_TABS, verticalTitle, profileVertical, themePreview, activeThemeId, imageFileProblem, dataUrlProblem,
  isImageDataUrl,
} from './settings-model.js';

export const title = 'Настройки';

const t = (key, fallback, params) => translate(key, params ?? null, fallback);
const et = (key, fallback, params) => escapeHtml(t(key, fallback, params));

const loadingLine = () => `<div class="empty">${et('state.loading', 'Загрузка…')}</div>`;

// A tab whose subsystem this build does not carry yet shows a calm note
// rather than an error.
const isNotYetAvailable = isUnavailableError;

function pendingNote(panel) {
  panel.innerHTML = emptyState({
    icon: 'inbox',
    title: t('settings.pending', 'Раздел появится в следующей версии'),
    description: t('settings.pendingHint', 'Эти настройки станут доступны после обновления программы.'),
  });
}

function panelError(panel, key, fallback, err) {
  panel.innerHTML = `<div class="empty">${et(key, fallback, { error: errorText(err) })}</div>`;
}

// ---------- Saving ----------

/** Stores a whole settings record and applies it; an error toast and false on failure. */
export async function saveAndApplyUiSettings(settings) {
  try {
    await setUiSettings(settings);
  } catch (err) {
    showError(err);
    return false;
  }
  applyUiSettings(settings);
  return true;
}

// ---------- Appearance ----------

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

function section(key, headKey, headRu, hintHtml, body) {
  return `<section class="appearance-section" data-section="${key}">
    <h3 class="section-title">${et(headKey, headRu)}</h3>
    <p class="section-hint">${hintHtml}</p>
    ${body}
  </section>`;
}

function modeSection(pref) {
  const buttons = MODES.map(([mode, key, ru]) => {
    const on = mode === pref;
    return `<button type="button" class="seg-btn${on ? ' is-active' : ''}" data-mode-set="${mode}"
      aria-pressed="${on ? 'true' : 'false'}">${et(key, ru)}</button>`;
  }).join('');
  return section('mode', 'settings.appearance.mode.title', 'Схема интерфейса',
    et('settings.appearance.mode.hint',
      'Светлая — основная тема приложения. «Как в системе» следует за оформлением Windows и переключается автоматически.'),
    `<div class="seg" id="mode-seg" role="group">${buttons}</div>`);
}

function accentSection(stored) {
  const dots = (ACCENT_PRESETS ?? []).map((p) => {
    const color = presetColor(p);
    if (!color) return '';
    const name = p.name ?? p.id ?? color;
    const aria = t('settings.appearance.accent.dotAria', 'Акцент: {name}', { name });
    return `<button type="button" class="accent-dot${color === stored ? ' is-active' : ''}"
      data-accent-set="${escapeHtml(color)}" style="--dot: ${escapeHtml(color)}"
      title="${escapeHtml(name)}" aria-label="${escapeHtml(aria)}"></button>`;
  }).join('');
  return section('accent', 'settings.appearance.accent.title', 'Акцентный цвет',
    et('settings.appearance.accent.hint',
      'Цвет кнопок, ссылок и активных пунктов меню. Ручной выбор перекрывает палитру профиля.'),
    `<div class="accent-row">${dots}</div>
     <button type="button" class="btn small accent-clear" id="accent-clear"${stored ? '' : ' disabled'}>${et(
       'settings.appearance.accent.asProfile', 'Как в профиле')}</button>`);
}

function compactSection(on) {
  return section('compact', 'settings.appearance.compact.title', 'Компактный режим',
    et('settings.appearance.compact.hint', 'Уменьшенные контролы, отступы и кегль — больше данных на экране.'),
    `<label class="checkbox-row"><input type="checkbox" id="compact-mode"${on ? ' checked' : ''} />
      <span>${et('settings.appearance.compact.label', 'Включить компактный режим')}</span></label>`);
}

function skinSection(current) {
  const cards = (SKINS ?? []).map((s) => {
    const [bg, accent] = skinSwatch(s);
    const on = s.id === current;
    const tip = t('settings.appearance.applySkin', 'Применить скин «{skin}»', { skin: s.name });
    return `<button type="button" class="skin-card${on ? ' is-active' : ''}" data-skin-set="${escapeHtml(s.id)}"
      title="${escapeHtml(tip)}" style="--sw-bg: ${escapeHtml(bg)}; --sw-accent: ${escapeHtml(accent)}">
      <span class="skin-preview" aria-hidden="true"><span class="skin-dot"></span><span class="skin-bar"></span>
        <span class="skin-line"></span><span class="skin-line skin-line--short"></span></span>
      <span class="skin-name">${on ? '✓ ' : ''}${escapeHtml(s.name)}</span>
      <span class="skin-hint">${escapeHtml(s.hint ?? '')}</span>
    </button>`;
  }).join('');
  return section('skin', 'settings.appearance.skin.title', 'Скин интерфейса',
    et('settings.appearance.skin.hint',
      'Целостное оформление всего приложения: фон, поверхности, акцент и свечения. Скин перекрывает палитру профиля, но ручной акцентный цвет остаётся главным.'),
    `<div class="skin-grid">${cards}</div>`);
}

function themeSection(vertical, choices, active) {
  const name = t(`settings.cluster.${vertical}`, verticalTitle(vertical) ?? vertical);
  const cards = choices.map((c) => {
    const { bg, accent } = themePreview(c.id);
    const on = c.id === active;
    const tip = t('settings.appearance.applyTheme', 'Применить тему «{theme}»', { theme: c.name });
    return `<button type="button" class="theme-card${on ? ' is-active' : ''}" data-theme-switch="${escapeHtml(c.id)}"
      title="${escapeHtml(tip)}" style="--pv-bg: ${escapeHtml(bg)}; --pv-accent: ${escapeHtml(accent)}">
      <span class="theme-preview" aria-hidden="true"><span class="theme-dot"></span><span class="theme-bar"></span></span>
      <span class="theme-name">${on ? '✓ ' : ''}${escapeHtml(c.name)}</span>
    </button>`;
  }).join('');
  const clear = active
    ? `<div class="theme-clear-row"><button type="button" class="btn small theme-clear" id="theme-clear">${et(
      'settings.appearance.theme.clear', 'Вернуть палитру профиля')}</button></div>`
    : '';
  return section('theme', 'settings.appearance.theme.title', 'Тема оформления',
    et('settings.appearance.theme.hint', 'Палитра перекрывает цвета выбранного профиля. Профиль: {name}.', { name }),
    `<div class="theme-grid">${cards}</div>${clear}`);
}

function logoSection(hasLogo) {
  return section('logo', 'settings.appearance.logo.title', 'Логотип',
    et('settings.appearance.logo.hint', 'Показывается в верхней части боковой панели. PNG/JPG/SVG, до ~3 МБ.'),
    `<div class="image-row">
      <img id="logo-preview" class="logo-preview" src="/logo.svg" alt="${et('settings.appearance.logo.alt', 'Логотип')}" />
      <label class="btn primary upload-btn">${et('settings.appearance.upload', 'Загрузить')}
        <input type="file" id="logo-file" accept="image/*" hidden /></label>
      <button type="button" class="btn" id="logo-reset"${hasLogo ? '' : ' disabled'}>${et(
        'settings.appearance.reset', 'Сбросить')}</button>
      <span id="logo-state" class="muted">${hasLogo
        ? et('settings.appearance.logo.custom', 'Пользовательский логотип')
        : et('settings.appearance.logo.default', 'Стандартный логотип')}</span>
    </div>`);
}

function wallSection(hasWall) {
  const inner = hasWall
    ? `<img id="wall-preview" alt="${et('settings.appearance.wall.alt', 'Фон')}" />`
    : `<span class="muted">${et('settings.appearance.wall.none', 'без фона')}</span>`;
  return section('background', 'settings.appearance.wall.title', 'Фон рабочей области',
    et('settings.appearance.wall.hint',
      'Изображение-подложка под интерфейсом (с затемнением для читаемости). PNG/JPG, до ~3 МБ.'),
    `<div class="image-row">
      <div class="wall-box" id="wall-box">${inner}</div>
      <label class="btn primary upload-btn">${et('settings.appearance.upload', 'Загрузить')}
        <input type="file" id="wall-file" accept="image/*" hidden /></label>
      <button type="button" class="btn" id="wall-reset"${hasWall ? '' : ' disabled'}>${et(
        'settings.appearance.wall.remove', 'Убрать фон')}</button>
      <span id="wall-state" class="muted">${hasWall
        ? et('settings.appearance.wall.custom', 'Пользовательский фон')
        : et('settings.appearance.wall.unset', 'Фон не задан')}</span>
    </div>`);
}

function printSection(on) {
  return section('print', 'settings.appearance.print.title', 'Создание заказа',
    et('settings.appearance.print.hint',
      'Окно печати предлагается сразу после создания заказа: можно отметить формы и распечатать их, не открывая карточку повторно.'),
    `<label class="checkbox-row"><input type="checkbox" id="print-after-create"${on ? ' checked' : ''} />
      <span>${et('settings.appearance.print.label', 'Показывать окно печати после создания заказа')}</span></label>`);
}

// Each redraw of a tab replaces its handlers, so a panel never reacts twice.
const panelHandlers = new WeakMap();

function bindPanel(panel, handlers) {
  const old = panelHandlers.get(panel);
  if (old) for (const [type, fn] of Object.entries(old)) panel.removeEventListener(type, fn);
  for (const [type, fn] of Object.entries(handlers)) panel.addEventListener(type, fn);
  panelHandlers.set(panel, handlers);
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

async function appearanceClick(panel, event) {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;
  const hit = (sel) => {
    const el = target.closest(sel);
    return el && panel.contains(el) && !el.disabled ? el : null;
  };
  let el;
  if ((el = hit('[data-mode-set]'))) {
    const mode = setThemeMode(el.getAttribute('data-mode-set'));
    for (const b of panel.querySelectorAll('[data-mode-set]')) {
      const on = b.getAttribute('data-mode-set') === mode;
      b.classList.toggle('is-active', on);
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
    }
    const [key, ru] = MODE_TOASTS[mode] ?? MODE_TOASTS.light;
    showToast(t(key, ru));
  } else if ((el = hit('[data-accent-set]'))) {
    const stored = setAccentColor(el.getAttribute('data-accent-set'));
    for (const d of panel.querySelectorAll('[data-accent-set]')) {
      d.classList.toggle('is-active', d.getAttribute('data-accent-set') === stored);
    }
    const clear = panel.querySelector('#accent-clear');
    if (clear) clear.disabled = !stored;
    showToast(t('settings.appearance.accent.updated', 'Акцентный цвет обновлён'));
  } else if ((el = hit('#accent-clear'))) {
    setAccentColor(null);
    for (const d of panel.querySelectorAll('[data-accent-set]')) d.classList.remove('is-active');
    el.disabled = true;
    showToast(t('settings.appearance.accent.reset', 'Акцент вернулся к палитре профиля'));
  } else if ((el = hit('[data-skin-set]'))) {
    const id = setSkin(el.getAttribute('data-skin-set'), currentUiSettings());
    for (const card of panel.querySelectorAll('[data-skin-set]')) {
      const on = card.getAttribute('data-skin-set') === id;
      card.classList.toggle('is-active', on);
      const skin = (SKINS ?? []).find((s) => s.id === card.getAttribute('data-skin-set'));
      const nameEl = card.querySelector('.skin-name');
      if (nameEl && skin) nameEl.textContent = `${on ? '✓ ' : ''}${skin.name}`;
    }
    const name = (SKINS ?? []).find((s) => s.id === id)?.name ?? id;
    showToast(t('settings.appearance.skin.applied', 'Скин «{name}» применён', { name }));
  } else if ((el = hit('[data-theme-switch]'))) {
    const id = el.getAttribute('data-theme-switch');
    if (await saveAndApplyUiSettings({ ...currentUiSettings(), theme: id })) {
      renderAppearanceTab(panel);
      showToast(t('settings.appearance.theme.applied', 'Тема применена'));
    }
  } else if ((el = hit('#theme-clear'))) {
    if (await saveAndApplyUiSettings({ ...currentUiSettings(), theme: null })) {
      renderAppearanceTab(panel);
      showToast(t('settings.appearance.theme.reverted', 'Возвращена палитра профиля'));
    }
  } else if ((el = hit('#logo-reset'))) {
    if (await saveAndApplyUiSettings({ ...currentUiSettings(), logo: null })) {
      renderAppearanceTab(panel);
      showToast(t('settings.appearance.logo.reset', 'Логотип сброшен'));
    }
  } else if ((el = hit('#wall-reset'))) {
    if (await saveAndApplyUiSettings({ ...currentUiSettings(), background: null })) {
      renderAppearanceTab(panel);
      showToast(t('settings.appearance.wall.removed', 'Фон убран'));
    }
  }
}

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

/** Draws the appearance tab from the current theme state. */
export function renderAppearanceTab(panel) {
  const s = currentUiSettings() ?? {};
  const stored = normalizeAccent(s.accent_color ?? null);
  const vertical = profileVertical(currentProfile());
  const choices = themeChoices(vertical) ?? [];
  const active = activeThemeId(s.theme, choices);
  const logo = isImageDataUrl(s.logo) ? s.logo : null;
  const wall = isImageDataUrl(s.background) ? s.background : null;
  panel.innerHTML = [
    modeSection(currentThemePreference()),
    accentSection(stored),
    compactSection(Boolean(s.compact_mode)),
    skinSection(currentSkin()),
    themeSection(vertical, choices, active),
    logoSection(Boolean(logo)),
    wallSection(Boolean(wall)),
    printSection(s.print_after_create !== false),
  ].join('');
  // Image data URLs go in as properties, never through markup.
  if (logo) panel.querySelector('#logo-preview').src = logo;
  if (wall) panel.querySelector('#wall-preview').src = wall;
  const report = (err) => showError(err);
  bindPanel(panel, {
    click: (e) => appearanceClick(panel, e).catch(report),
    change: (e) => appearanceChange(panel, e).catch(report),
  });
}

// ---------- Language ----------

/** Draws the language cards; a click on another language switches to it. */
export function renderLanguageTab(panel) {
  const current = getLocale();
  const cards = listLocales().map((l) => {
    const on = l.code === current;
    const meta = l.dir === 'rtl' ? `${l.name} · RTL` : l.name;
    return `<button type="button" class="lang-card${on ? ' is-active' : ''}" data-lang-set="${escapeHtml(l.code)}"
      aria-pressed="${on ? 'true' : 'false'}">
      <span class="lang-native">${escapeHtml(l.native)}</span>
      <span class="lang-meta">${escapeHtml(meta)}</span>
      <span class="lang-check">${on ? '✓' : ''}</span>
    </button>`;
  }).join('');
  panel.innerHTML = `<section class="appearance-section" data-section="language">
    <h3 class="section-title">${et('settings.lang.title', 'Язык интерфейса')}</h3>
    <p class="section-hint">${et('settings.lang.hint', 'Выберите язык — он сохранится для вашего аккаунта и применится сразу.')}</p>
    <div class="lang-grid">${cards}</div>
    <p class="lang-current">${et('settings.lang.label', 'Текущий язык')}: <b>${escapeHtml(localeNativeName(current))}</b></p>
  </section>`;
  bindPanel(panel, {
    click: (event) => {
      const target = event.target instanceof Element ? event.target : null;
      const card = target?.closest('[data-lang-set]');
      if (!card || !panel.contains(card)) return;
      const code = card.getAttribute('data-lang-set');
      if (code === getLocale()) return;
      Promise.resolve(setLocale(code))
        .then(() => {
          renderLanguageTab(panel);
          showToast(t('settings.lang.applied', 'Язык интерфейса изменён'));
        })
        .catch((err) => showError(err));
    },
  });
}

// ---------- Requisites ----------

function requisitesFields(org) {
  const o = org && typeof org === 'object' ? org : {};
  const field = (name, labelKey, labelRu, phKey, phRu, required = false) => textField({
    name,
    label: t(labelKey, labelRu),
    value: o[name] ?? '',
    placeholder: phKey ? t(phKey, phRu) : phRu,
    required,
  });
  return `<div class="form-grid">
    ${field('name', 'settings.req.name', 'Название организации', 'settings.req.namePh', 'Полное наименование (юрлицо или ИП)', true)}
    ${field('inn', 'settings.req.inn', 'ИНН', 'settings.req.innPh', '10 или 12 цифр')}
    ${field('kpp', 'settings.req.kpp', 'КПП', 'settings.req.kppPh', '9 цифр (для ИП — пусто)')}
    ${field('ogrn', 'settings.req.ogrn', 'ОГРН / ОГРНИП', 'settings.req.ogrnPh', '13 или 15 цифр')}
    ${field('legal_address', 'settings.req.legal', 'Юридический адрес', 'settings.req.legalPh', 'Город, улица, дом')}
    ${field('actual_address', 'settings.req.actual', 'Фактический адрес', 'settings.req.actualPh', 'Если совпадает с юр. — оставьте пустым')}
    ${field('phone', 'settings.req.phone', 'Телефон', null, '+7 …')}
    ${field('email', 'settings.req.email', 'Email', null, 'info@company.ru')}
  </div>`;
}

const textOrNull = (v) => (v === null || v === undefined || v === '' ? null : String(v));
const textOrEmpty = (v) => (v === null || v === undefined ? '' : String(v));

/** Creates or updates the own organisation from the requisites form's values. */
export async function saveRequisites(org, values) {
  const input = {
    name: textOrEmpty(values.name).trim(),
    phone: textOrNull(values.phone),
    email: textOrNull(values.email),
    inn: textOrNull(values.inn),
    kpp: textOrNull(values.kpp),
    ogrn: textOrNull(values.ogrn),
    legal_address: textOrEmpty(values.legal_address),
    actual_address: textOrEmpty(values.actual_address),
    website: org ? org.website ?? null : null,
    note: org ? org.note ?? '' : '',
    shop_id: org ? org.shop_id ?? null : null,
  };
  if (org && org.id !== undefined && org.id !== null) return updateCompany(org.id, input);
  const company = await createCompany(input);
  await setOrgCompany(company.id);
  return company;
}

export async function renderRequisitesTab(panel) {
  panel.innerHTML = loadingLine();
  let org;
  try {
    org = await getOrgCompany();
  } catch (err) {
    if (isNotYetAvailable(err)) pendingNote(panel);
    else panelError(panel, 'settings.req.loadError', 'Ошибка загрузки реквизитов: {error}', err);
    return;
  }
  const hint = org
    ? et('settings.req.hintExisting', 'Реквизиты попадают в шапку PDF-документов. Сохранение обновит компанию «{name}».',
      { name: org.name ?? '' })
    : et('settings.req.hintNew',
      'Реквизиты ещё не заданы. Заполните форму — организация будет создана и помечена как «моя», её реквизиты попадут в шапку PDF-документов.');
  panel.innerHTML = `<section class="appearance-section" data-section="requisites">
    <h3 class="section-title">${et('settings.tab.requisites', 'Мои реквизиты')}</h3>
    <p class="section-hint">${hint}</p>
    <form id="requisites-form">
      ${requisitesFields(org)}
      <div class="form-actions">
        ${org ? `<button type="button" class="btn" id="req-clear">${et('settings.req.clear', 'Снять отметку')}</button>` : ''}
        <button type="submit" class="btn primary">${org
          ? et('action.save', 'Сохранить')
          : et('settings.req.saveNew', 'Сохранить реквизиты')}</button>
      </div>
    </form>
  </section>`;
  const form = panel.querySelector('#requisites-form');
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    submitForm(form, async (values) => {
      await saveRequisites(org, values);
      showToast(t('settings.req.saved', 'Реквизиты сохранены'), 'success');
      await renderRequisitesTab(panel);
    });
  });
  panel.querySelector('#req-clear')?.addEventListener('click', async () => {
    try {
      await clearOrgCompany();
      showToast(t('settings.req.cleared', 'Отметка «моя организация» снята'), 'success');
      await renderRequisitesTab(panel);
    } catch (err) {
      showError(err);
    }
  });
}

const DEFER_KEY = 'requisites_prompt_deferred';

function deferPrompt() {
  try {
    localStorage.setItem(DEFER_KEY, '1');
  } catch {
    // Without storage the prompt simply comes again next time.
  }
}

/** The start-up prompt for the own organisation's requisites. */
export function openRequisitesModal({ org = null, onSaved } = {}) {
  const body = `<p class="section-hint">${et('settings.req.modalHint',
    'Реквизиты организации попадают в шапку документов (PDF): накладные, счета, бланки. Заполните их сейчас — в любой момент это можно сделать в «Настройки → Мои реквизиты».')}</p>
    <form id="requisites-form">
      ${requisitesFields(org)}
      <div class="form-actions">
        <button type="button" class="btn" id="req-later">${et('settings.req.later', 'Позже')}</button>
        <button type="submit" class="btn primary">${et('action.save', 'Сохранить')}</button>
      </div>
    </form>`;
  const dialog = openModal({
    title: t('settings.tab.requisites', 'Мои реквизиты'),
    body,
    wide: true,
    onClose: deferPrompt,
  });
  const form = dialog.querySelector('#requisites-form');
  dialog.querySelector('#req-later').addEventListener('click', () => {
    deferPrompt();
    closeModal();
  });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    submitForm(form, async (values) => {
      await saveRequisites(org, values);
      showToast(t('settings.req.saved', 'Реквизиты сохранены'), 'success');
      closeModal();
      if (typeof onSaved === 'function') onSaved();
    });
  });
  setTimeout(() => form.querySelector('[name="name"]')?.focus(), 0);
  return dialog;
}

// ---------- About ----------

async function appVersion() {
  try {
    const v = await invokeCommand('plugin:app|version', {});
    return v === null || v === undefined || v === '' ? '—' : String(v);
  } catch {
    return '—';
  }
}

function consentDate(text) {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return String(text);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

export function showLegalText(heading, text) {
  const footer = document.createElement('div');
  const close = document.createElement('button');
  close.type = 'button';
  close.className = 'btn primary';
  close.textContent = t('settings.about.close', 'Закрыть');
  close.addEventListener('click', () => closeModal());
  footer.append(close);
  return openModal({
    title: heading,
    body: `<pre class="legal-text">${escapeHtml(text ?? '')}</pre>`,
    footer,
    wide: true,
  });
}

export async function renderAboutTab(panel) {
  panel.innerHTML = loadingLine();
  const version = await appVersion();
  const head = `<h3 class="section-title">${et('settings.tab.about', 'О программе')}</h3>`;
  let docs;
  try {
    docs = await legalDocuments();
  } catch (err) {
    if (!isNotYetAvailable(err)) {
      panelError(panel, 'settings.about.loadError', 'Ошибка загрузки документов: {error}', err);
      return;
    }
    panel.innerHTML = `<section class="appearance-section" data-section="about">${head}
      <p class="section-hint" id="about-version">${et('settings.about.version', 'Tarvik CRM Desktop, версия {version}.', { version })}</p>
      <div class="about-pending"></div></section>`;
    pendingNote(panel.querySelector('.about-pending'));
    return;
  }
  const d = docs && typeof docs === 'object' ? docs : {};
  const req = d.requisites && typeof d.requisites === 'object' ? d.requisites : {};
  const cell = (v) => escapeHtml(v === null || v === undefined || v === '' ? '—' : v);
  const rows = [
    ['settings.about.rights', 'Правообладатель', req.org_name],
    ['settings.req.inn', 'ИНН', req.org_inn],
    ['settings.req.ogrn', 'ОГРН / ОГРНИП', req.org_ogrnip],
    ['settings.about.address', 'Адрес', req.org_address],
    ['settings.req.email', 'Email', req.org_email],
  ].map(([k, ru, v]) => `<tr><th>${et(k, ru)}</th><td>${cell(v)}</td></tr>`).join('');
  let consent;
  if (typeof d.consent_accepted_at === 'string' && d.consent_accepted_at !== '') {
    const params = { date: consentDate(d.consent_accepted_at), version: d.version ?? '' };
    consent = d.consent_current
      ? t('settings.about.consentCurrent', 'Лицензия принята {date} (редакция от {version}).', params)
      : t('settings.about.consentOld', 'Принята предыдущая редакция ({date}); действующая редакция — от {version}.', params);
  } else {
    consent = t('settings.about.consentNone', 'Согласие с лицензией ещё не подтверждено.');
  }
  const stub = !req.org_name
    ? `<p class="section-hint">${et('settings.about.stubHint',
      'В документах используются реквизиты-заглушки. Заполните «Настройки → Мои реквизиты», чтобы подставить реальные.')}</p>`
    : '';
  panel.innerHTML = `<section class="appearance-section" data-section="about">${head}
    <p class="section-hint" id="about-version">${et('settings.about.hint',
      'Tarvik CRM Desktop, версия {version}. Редакция юридических документов — от {revision}.',
      { version, revision: d.version ?? '' })}</p>
    <table class="kv-table">${rows}</table>
    <div class="about-actions">
      <button type="button" class="btn primary" data-legal="eula">${et('settings.about.eula', 'Лицензионное соглашение')}</button>
      <button type="button" class="btn" data-legal="privacy">${et('settings.about.privacy', 'Политика обработки ПДн')}</button>
    </div>
    <p class="about-consent">${escapeHtml(consent)}</p>
    ${stub}
  </section>`;
  bindPanel(panel, {
    click: (event) => {
      const btn = event.target instanceof Element ? event.target.closest('[data-legal]') : null;
      if (!btn || !panel.contains(btn)) return;
      if (btn.getAttribute('data-legal') === 'eula') {
        showLegalText(t('settings.about.eula', 'Лицензионное соглашение'), d.eula);
      } else {
        showLegalText(t('settings.about.privacyFull', 'Политика обработки персональных данных'), d.privacy);
      }
    },
  });
}

// ---------- Tabs of subsystems not in this build ----------

async function probeTab(panel, probe, failure, loading) {
  panel.innerHTML = loading ?? loadingLine();
  try {
    await probe();
  } catch (err) {
    if (!isNotYetAvailable(err)) {
      failure(err);
      return;
    }
  }
  pendingNote(panel);
}

export function renderPrintTab(panel) {
  return probeTab(panel, pdfEngineStatus,
    (err) => panelError(panel, 'state.loadError', 'Ошибка загрузки: {error}', err));
}

export function renderBackupsTab(panel) {
  return probeTab(panel, listBackups,
    (err) => panelError(panel, 'settings.backups.loadError', 'Ошибка загрузки резервных копий: {error}', err));
}

export function renderNotifyTab(panel) {
  return probeTab(panel, getNotifySettings,
    (err) => panelError(panel, 'settings.notify.loadError', 'Не удалось загрузить настройки уведомлений: {error}', err));
}

// onApplied (in the options) is called by the profile tab of the profiles
// subsystem after it applies a profile; this stand-in never applies one.
export function renderProfileTab(panel) {
  return probeTab(panel, listProfiles,
    (err) => { panel.innerHTML = `<div class="empty">${escapeHtml(`Не удалось загрузить профили: ${errorText(err)}`)}</div>`; },
    '<div class="empty">Загрузка профилей…</div>');
}

// ---------- The frame ----------

// A redraw of the view (a change of language, a sync update) opens this tab again;
// arriving from another view opens the first one.
let shownTab = SETTINGS_TABS[0].key;

function showTab(container, key) {
  shownTab = key;
  for (const b of container.querySelectorAll('#settings-seg [data-tab]')) {
    const on = b.getAttribute('data-tab') === key;
    b.classList.toggle('is-active', on);
    b.setAttribute('aria-selected', on ? 'true' : 'false');
    b.tabIndex = on ? 0 : -1;
  }
  for (const tab of SETTINGS_TABS) {
    const p = container.querySelector(`#${tab.panelId}`);
    if (p) p.hidden = tab.key !== key;
  }
}

function wireStrip(container) {
  const strip = container.querySelector('#settings-seg');
  strip.addEventListener('click', (event) => {
    const btn = event.target instanceof Element ? event.target.closest('[data-tab]') : null;
    if (btn && strip.contains(btn)) showTab(container, btn.getAttribute('data-tab'));
  });
  // Arrow keys walk the strip like any tab list.
  strip.addEventListener('keydown', (event) => {
    if (event.key !== 'ArrowRight' && event.key !== 'ArrowLeft') return;
    const buttons = [...strip.querySelectorAll('[data-tab]')];
    const i = buttons.indexOf(document.activeElement);
    if (i < 0) return;
    event.preventDefault();
    const next = buttons[(i + (event.key === 'ArrowRight' ? 1 : buttons.length - 1)) % buttons.length];
    next.focus();
    showTab(container, next.getAttribute('data-tab'));
  });
}

// A tab renderer that throws still leaves a message in its own panel and lets
// the remaining panels fill.
async function fill(panel, fn) {
  if (!panel) return;
  try {
    await fn(panel);
  } catch (err) {
    panelError(panel, 'state.loadError', 'Ошибка загрузки: {error}', err);
  }
}

export async function render(container) {
  const open = isRedraw() && SETTINGS_TABS.some((tab) => tab.key === shownTab) ? shownTab : SETTINGS_TABS[0].key;
  shownTab = open;
  const buttons = SETTINGS_TABS.map((tab) => {
    const on = tab.key === open;
    return `<button type="button" class="seg-btn${on ? ' is-active' : ''}"
    role="tab" data-tab="${tab.key}" id="tab-${tab.key}" aria-controls="${tab.panelId}"
    aria-selected="${on ? 'true' : 'false'}" tabindex="${on ? 0 : -1}">${et(tab.titleKey, tab.title)}</button>`;
  }).join('');
  const panels = SETTINGS_TABS.map((tab) => `<div class="view-panel" id="${tab.panelId}" role="tabpanel"
    aria-labelledby="tab-${tab.key}"${tab.key === open ? '' : ' hidden'}></div>`).join('');
  container.innerHTML = `<div class="settings-view">
    <div class="seg settings-seg" id="settings-seg" role="tablist">${buttons}</div>
    ${panels}
  </div>`;
  wireStrip(container);
  const panel = (key) => container.querySelector(`#panel-${key}`);

  await fill(panel('appearance'), renderAppearanceTab);
  await fill(panel('requisites'), renderRequisitesTab);
  await fill(panel('print'), renderPrintTab);
  await fill(panel('backups'), renderBackupsTab);
  await fill(panel('about'), renderAboutTab);
  await fill(panel('language'), renderLanguageTab);
  await fill(panel('notify'), renderNotifyTab);
  // The theme list depends on the profile's vertical, so applying a profile redraws appearance.
  fill(panel('profile'), (p) => renderProfileTab(p, {
    onApplied: () => fill(panel('appearance'), renderAppearanceTab),
  }));
}
