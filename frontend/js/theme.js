// The page's copy of the interface settings and how each one reaches the
// document: colour scheme, skin, theme, manual accent, compact mode,
// workspace background, logo, and the profile's palette and vertical.
import { getUiSettings, setUiSettings } from './api.js';
import { t } from './i18n.js';
import { renderIcon } from './kit.js';

// A preset's name reads in the interface language whenever it is asked for.
export const ACCENT_PRESETS = Object.freeze(
  [
    { id: 'indigo', name: 'Индиго', color: '#6366f1' },
    { id: 'blue', name: 'Синий Apple', color: '#0a84ff' },
    { id: 'teal', name: 'Бирюза', color: '#14b8a6' },
    { id: 'violet', name: 'Аметист', color: '#8b5cf6' },
    { id: 'rose', name: 'Роза', color: '#f43f5e' },
    { id: 'amber', name: 'Янтарь', color: '#f59e0b' },
  ].map(({ id, name, color }) => Object.freeze({ id, color, get name() { return t(`shell.accent.${id}`, name); } })),
);

export const SKINS = Object.freeze(
  [
    { id: 'aurora', name: 'Аврора', hint: 'Северное сияние: изумруд и бирюза на глубоком фоне', swatch: ['#071a1f', '#2dd4bf'] },
    { id: 'midnight', name: 'Полночь', hint: 'Классический тёмный: графит и индиго', swatch: ['#0b0f1a', '#6366f1'] },
    { id: 'sunrise', name: 'Рассвет', hint: 'Тёплый: янтарь и коралл на кремовом', swatch: ['#fff7ed', '#f97316'] },
    { id: 'ocean', name: 'Океан', hint: 'Глубина: синий и аквамарин', swatch: ['#04121f', '#0ea5e9'] },
    { id: 'forest', name: 'Лес', hint: 'Природный: хвоя и мох', swatch: ['#0a1410', '#22c55e'] },
    { id: 'royal', name: 'Королевский', hint: 'Премиум: фиолет и золото', swatch: ['#120a24', '#a855f7'] },
    { id: 'mono', name: 'Монохром', hint: 'Минимализм: графит и сталь', swatch: ['#0e1116', '#94a3b8'] },
  ].map((s) => Object.freeze({ ...s, swatch: Object.freeze(s.swatch) })),
);

const DEFAULT_SKIN = 'aurora';

const THEME_LISTS = {
  tarvium: ['Тарвиум', 'Оникс', 'Кобальт', 'Платина'],
  retail: ['Стандарт', 'Шторм', 'Индиго', 'Уголь'],
  beauty: ['Роза', 'Лаванда', 'Золото', 'Тиль'],
  services: ['Циан', 'Петроль', 'Индиго', 'Графит'],
};

const MODES = ['light', 'dark', 'auto'];
const VERTICALS = ['retail', 'beauty', 'services', 'furniture_franchise', 'tarvium'];
const ACCENT_PROPS = [
  '--accent', '--accent-hover', '--accent-strong', '--accent-light',
  '--accent-rgb', '--accent-solid', '--accent-text', '--accent-fg',
];
const DARK_QUERY = '(prefers-color-scheme: dark)';

// --- pure rules ------------------------------------------------------------

export function normalizeAccent(value) {
  if (typeof value !== 'string') return null;
  const text = value.trim().toLowerCase();
  if (!text) return null;
  const preset = ACCENT_PRESETS.find((p) => p.id === text);
  if (preset) return preset.color;
  return /^#[0-9a-f]{6}$/.test(text) ? text : null;
}

const isImageData = (v) => typeof v === 'string' && v.startsWith('data:image/');

/** The settings record as the page keeps it: unknown fields pass through unchanged. */
export function normalizeUiSettings(record) {
  const src = record && typeof record === 'object' ? record : {};
  return {
    ...src,
    theme_mode: MODES.includes(src.theme_mode) ? src.theme_mode : 'light',
    accent_color: normalizeAccent(src.accent_color),
    compact_mode: Boolean(src.compact_mode),
    logo: isImageData(src.logo) ? src.logo : null,
    background: isImageData(src.background) ? src.background : null,
  };
}

/** The theme id written to the body: every vertical's list shares the tarvium look. */
export function appliedThemeId(theme) {
  if (typeof theme !== 'string') return 'tarvium-1';
  if (/^tarvium-[0-4]$/.test(theme)) return theme;
  const m = /^(?:retail|beauty|services)-([0-4])$/.exec(theme);
  return m ? `tarvium-${m[1]}` : 'tarvium-1';
}

export function resolveScheme(mode, prefersDark) {
  return mode === 'dark' || (mode === 'auto' && prefersDark) ? 'dark' : 'light';
}

export function themeChoices(vertical) {
  const key = Object.prototype.hasOwnProperty.call(THEME_LISTS, vertical) ? vertical : 'tarvium';
  return THEME_LISTS[key].map((name, i) => ({ id: `${key}-${i}`, name: t(`shell.theme.${key}-${i}`, name) }));
}

/** The vertical a profile belongs to, limited to the known ones. */
export function verticalKey(profile) {
  if (!profile || typeof profile !== 'object') return 'tarvium';
  let id = '';
  if (typeof profile.id === 'string' && profile.id !== '') id = profile.id;
  else if (profile.cluster && profile.subtype) id = `${profile.cluster}/${profile.subtype}`;
  else if (profile.cluster) id = String(profile.cluster);
  let key = id.split('/')[0];
  if (key === 'korfa') key = 'furniture_franchise';
  return VERTICALS.includes(key) ? key : 'tarvium';
}

function channels(hex) {
  const v = Number.parseInt(hex.slice(1), 16);
  return [(v >> 16) & 255, (v >> 8) & 255, v & 255];
}

const toHex = (rgb) => `#${rgb.map((c) => c.toString(16).padStart(2, '0')).join('')}`;

function mix(x, y, t) {
  const a = channels(x);
  const b = channels(y);
  return toHex(a.map((c, i) => Math.floor(c + (b[i] - c) * t + 0.5)));
}

function luminance(hex) {
  const [r, g, b] = channels(hex).map((c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function darken(hex, target) {
  if (luminance(hex) <= target) return hex;
  let lo = 0;
  let hi = 0.95;
  for (let i = 0; i < 18; i += 1) {
    const m = (lo + hi) / 2;
    if (luminance(mix(hex, '#000000', m)) <= target) hi = m;
    else lo = m;
  }
  return mix(hex, '#000000', hi);
}

/** The eight accent tokens derived from one colour for a scheme. */
export function accentFamily(accent, scheme) {
  const dark = scheme === 'dark';
  const [r, g, b] = channels(accent);
  const strong = dark ? mix(accent, '#ffffff', 0.25) : mix(accent, '#000000', 0.28);
  return {
    '--accent': accent,
    '--accent-hover': mix(accent, '#000000', 0.15),
    '--accent-strong': strong,
    '--accent-light': dark ? `rgba(${r}, ${g}, ${b}, 0.16)` : mix(accent, '#ffffff', 0.9),
    '--accent-rgb': `${r}, ${g}, ${b}`,
    '--accent-solid': darken(accent, 0.175),
    '--accent-text': dark ? strong : darken(accent, 0.135),
    '--accent-fg': '#ffffff',
  };
}

// --- state -----------------------------------------------------------------

let settings = {};
let skin = DEFAULT_SKIN;
let watchingScheme = false;

const body = () => globalThis.document?.body ?? null;
const root = () => globalThis.document?.documentElement ?? null;

function prefersDark() {
  try {
    return Boolean(globalThis.matchMedia?.(DARK_QUERY).matches);
  } catch {
    return false;
  }
}

function saveInBackground() {
  setUiSettings({ ...settings }).catch(() => {
    /* the look stays; the next start shows what was stored */
  });
}

function resolvedScheme() {
  return resolveScheme(currentThemePreference(), prefersDark());
}

function applyScheme() {
  const b = body();
  if (!b) return;
  const mode = currentThemePreference();
  b.setAttribute('data-theme-mode', resolveScheme(mode, prefersDark()));
  b.setAttribute('data-theme-preference', mode);
  updateThemeToggle();
}

function applyAccent() {
  const b = body();
  if (!b) return;
  const accent = normalizeAccent(settings.accent_color);
  if (!accent) {
    for (const p of ACCENT_PROPS) b.style.removeProperty(p);
    b.classList.remove('has-accent');
    return;
  }
  for (const [prop, value] of Object.entries(accentFamily(accent, resolvedScheme()))) b.style.setProperty(prop, value);
  b.classList.add('has-accent');
}

function applyWallpaper() {
  const b = body();
  const r = root();
  if (!b || !r) return;
  if (isImageData(settings.background)) {
    r.style.setProperty('--wallpaper', `url("${settings.background.replace(/"/g, '%22')}")`);
    b.classList.add('has-wallpaper');
  } else {
    r.style.removeProperty('--wallpaper');
    b.classList.remove('has-wallpaper');
  }
}

function applyLogo() {
  const src = isImageData(settings.logo) ? settings.logo : '/logo.svg';
  for (const img of globalThis.document?.querySelectorAll('.brand-logo') ?? []) {
    if (img.getAttribute('src') !== src) img.setAttribute('src', src);
  }
}

function watchScheme() {
  if (watchingScheme) return;
  watchingScheme = true;
  try {
    const query = globalThis.matchMedia?.(DARK_QUERY);
    query?.addEventListener?.('change', () => {
      if (currentThemePreference() !== 'auto') return;
      applyScheme();
      applyAccent();
    });
  } catch {
    /* no media queries: the chosen scheme stays */
  }
}

export async function fetchUiSettings() {
  try {
    const reply = await getUiSettings();
    settings = reply && typeof reply === 'object' ? { ...reply } : {};
  } catch {
    settings = {};
  }
  return { ...settings };
}

export function applyUiSettings(record) {
  settings = normalizeUiSettings(record);
  applyScheme();
  applyAccent();
  body()?.classList.toggle('compact-mode', settings.compact_mode);
  body()?.setAttribute('data-theme', appliedThemeId(settings.theme));
  applyWallpaper();
  applyLogo();
  watchScheme();
  return { ...settings };
}

export const currentUiSettings = () => ({ ...settings });

/** Reads the interface settings again and applies them; a failed read applies the defaults. */
export async function reloadInterfaceSettings() {
  const record = await fetchUiSettings();
  applyUiSettings(record);
  applySkin(record.skin);
}

export function currentThemePreference() {
  if (MODES.includes(settings.theme_mode)) return settings.theme_mode;
  const pref = body()?.getAttribute('data-theme-preference');
  return MODES.includes(pref) ? pref : 'light';
}

export function setThemeMode(mode) {
  if (!MODES.includes(mode)) return currentThemePreference();
  settings = { ...settings, theme_mode: mode };
  applyScheme();
  applyAccent();
  saveInBackground();
  return mode;
}

export function setAccentColor(value) {
  const accent = normalizeAccent(value);
  settings = { ...settings, accent_color: accent };
  applyAccent();
  saveInBackground();
  return accent;
}

export function setCompactMode(flag) {
  const on = Boolean(flag);
  settings = { ...settings, compact_mode: on };
  body()?.classList.toggle('compact-mode', on);
  saveInBackground();
  return on;
}

export function applySkin(id) {
  skin = SKINS.some((s) => s.id === id) ? id : DEFAULT_SKIN;
  body()?.setAttribute('data-skin', skin);
  return skin;
}

export const currentSkin = () => skin;

/** Applies a skin and stores it; the copy held here is what gets saved. */
export function setSkin(id, record) {
  const applied = applySkin(id);
  const base = record && typeof record === 'object' ? { ...settings, ...record } : settings;
  settings = { ...base, skin: applied };
  saveInBackground();
  return applied;
}

const COLOUR_VALUE = /^#[0-9a-fA-F]{3,8}$/;
const STYLE_VARIABLE = /^--[A-Za-z0-9_-]+$/;

/** A colour as a profile may give it: "#" and 3 to 8 hex digits. */
export const isColourValue = (value) => typeof value === 'string' && COLOUR_VALUE.test(value);

/** The palette entries of a profile that may be set: style variables with colour values. */
export function paletteEntries(profile) {
  const palette = profile && typeof profile === 'object' ? profile.palette : null;
  if (!palette || typeof palette !== 'object' || Array.isArray(palette)) return [];
  return Object.entries(palette).filter(([key, value]) => STYLE_VARIABLE.test(key) && isColourValue(value));
}

// Every variable a profile has set so far: a later profile only overrides, never clears.
const paletteVars = new Map();
const PALETTE_STYLE_ID = 'profile-palette';

// The scheme and skin rules redefine the same variables on the body, so the
// palette is also written as body rules whose id test outranks them; the accent
// the user picked, written on the body itself, still wins. The presets' palettes
// are dark, so over the light scheme only their accent colours are laid, which
// keeps light backgrounds and text readable.
function drawPalette() {
  const doc = globalThis.document;
  if (!doc?.head) return;
  let el = doc.getElementById(PALETTE_STYLE_ID);
  if (!el) {
    el = doc.createElement('style');
    el.id = PALETTE_STYLE_ID;
    doc.head.append(el);
  }
  // The buttons and highlights read the whole accent family, so it is derived from the
  // palette's accent; the variables the palette names itself keep their own values.
  const accent = normalizeAccent(paletteVars.get('--accent') ?? null);
  const scheme = (name, entries) => {
    const merged = { ...(accent ? accentFamily(accent, name) : {}), ...Object.fromEntries(entries) };
    return Object.entries(merged).map(([key, value]) => `${key}: ${value};`).join(' ');
  };
  const all = [...paletteVars];
  const accents = all.filter(([key]) => key.startsWith('--accent'));
  const rules = [];
  if (all.length) rules.push(`body[data-theme-mode="dark"]:not(#${PALETTE_STYLE_ID}) { ${scheme('dark', all)} }`);
  if (accents.length || accent) {
    rules.push(`body:not([data-theme-mode="dark"]):not(#${PALETTE_STYLE_ID}) { ${scheme('light', accents)} }`);
  }
  el.textContent = rules.join('\n');
}

/** Sets the profile's palette variables; those it does not name keep their values. */
export function applyProfilePalette(profile) {
  const entries = paletteEntries(profile);
  if (!entries.length) return;
  const r = root();
  for (const [key, value] of entries) {
    r?.style.setProperty(key, value);
    paletteVars.set(key, value);
  }
  drawPalette();
}

/** Marks the body with the profile's vertical, for the backdrop rules. */
export function applyProfileCluster(profile) {
  body()?.setAttribute('data-cluster', verticalKey(profile));
}

// --- the top bar's scheme toggle ----------------------------------------------

const MODE_LABELS = { light: 'Светлая', dark: 'Тёмная', auto: 'Как в системе' };
const modeLabel = (mode) => t(`shell.themeMode.${mode}`, MODE_LABELS[mode]);
const MODE_ICONS = { light: 'sun', dark: 'moon', auto: 'monitor' };
const NEXT_MODE = { light: 'dark', dark: 'auto', auto: 'light' };

export function updateThemeToggle() {
  const button = globalThis.document?.getElementById('theme-toggle');
  if (!button) return;
  const mode = currentThemePreference();
  if (button.dataset.mode !== mode) {
    button.innerHTML = renderIcon(MODE_ICONS[mode], { size: 18 });
    button.dataset.mode = mode;
  }
  button.title = t('shell.themeMode.title', 'Тема: {mode} (нажмите, чтобы сменить)', { mode: modeLabel(mode) });
  button.setAttribute('aria-label', t('shell.themeMode.aria', 'Тема оформления: {mode}', { mode: modeLabel(mode) }));
}

/** The scheme toggle button; the shell places it first among the top bar actions. */
export function createThemeToggle() {
  const doc = globalThis.document;
  let button = doc.getElementById('theme-toggle');
  if (button) return button;
  button = doc.createElement('button');
  button.id = 'theme-toggle';
  button.type = 'button';
  button.className = 'icon-btn theme-toggle';
  button.addEventListener('click', () => setThemeMode(NEXT_MODE[currentThemePreference()]));
  // Drawn once it is in the page; until then the id lookup finds nothing.
  queueMicrotask(updateThemeToggle);
  return button;
}
