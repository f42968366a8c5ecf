// The persistent frame around the views: navigation and its icons, the
// collapsible sidebar, breadcrumbs, the top bar's theme and language controls,
// the footer indicators, and how a business profile relabels and hides items.
import { getProfile } from './api.js';
import { baseText, getLocale, listLocales, localeNativeName, onLocaleChange, setLocale, t } from './i18n.js';
import { attrs, html, keepInWindow, mount, onAction, raw, renderIcon } from './kit.js';
import { GROUPS, SECTIONS } from './sections.js';
import {
  currentProfile,
  hiddenGroups,
  hiddenViews,
  profileWordsApply,
  setCurrentProfile,
} from './profile-state.js';
import { navigate, refreshCurrentView, viewTitle } from './router.js';
import { applyProfileCluster, applyProfilePalette, createThemeToggle, updateThemeToggle } from './theme.js';
import { refreshSessionControls } from './gate.js';
import { mayOpen } from './rights.js';

export { navigate, refreshCurrentView } from './router.js';
export { currentProfile } from './profile-state.js';

const SIDEBAR_KEY = 'sidebar_collapsed';
const doc = () => globalThis.document;
const navEl = () => doc().getElementById('nav');
const actionsEl = () => doc().querySelector('.topbar-actions');

// --- navigation --------------------------------------------------------------

let navigationWired = false;

/** Clicks on sidebar items switch views; the refresh button redraws the current one. */
export function wireNavigation() {
  if (navigationWired) return;
  navigationWired = true;
  drawNav();
  drawSync();
  const nav = navEl();
  if (nav) {
    onAction(nav, {
      open: (item) => navigate(item.dataset.view).catch((err) => console.warn('view render failed:', err)),
    });
  }
  const refresh = doc().getElementById('refresh-btn');
  if (refresh) onAction(refresh, { refresh: () => refreshCurrentView() });
}

function navTextOf(el) {
  for (const child of el.children) if (child.classList.contains('nav-text')) return child;
  return null;
}

function setNavText(el, text) {
  const target = navTextOf(el);
  if (target) target.textContent = text;
  else el.textContent = text;
}

// The sidebar from the list of sections: a group's label before its first entry. Each item
// carries its translation key, which the language switch and the profile's labels both use.
function drawNav() {
  const nav = navEl();
  if (!nav || nav.querySelector('.nav-item')) return;
  const groups = new Map(GROUPS.map((g) => [g.key, g.label]));
  let group = null;
  const parts = [];
  for (const s of SECTIONS) {
    if (s.group && s.group !== group) {
      group = s.group;
      parts.push(html`<div class="nav-label" data-group="${group}" data-i18n="${`nav.group.${group}`}">${t(`nav.group.${group}`, groups.get(group))}</div>`);
    }
    const cls = ['nav-item', s.key === 'dashboard' && 'nav-hero is-active'];
    parts.push(html`<button type="button" class="${cls}" data-act="open" data-view="${s.key}"${attrs({ 'data-group': s.group })}
      data-i18n="${`nav.view.${s.key}`}"><span class="nav-ico" aria-hidden="true">${raw(renderIcon(s.icon))}</span><span
      class="nav-text">${viewTitle(s.key)}</span></button>`);
  }
  mount(nav, html`${parts}`);
}

// --- breadcrumbs -------------------------------------------------------------

function updateBreadcrumbs() {
  const crumb = doc().querySelector('#breadcrumbs .breadcrumbs__group');
  if (!crumb) return;
  const nav = navEl();
  const group = nav?.querySelector('.nav-item.is-active')?.dataset.group;
  let text = '';
  if (group) {
    for (const label of nav.querySelectorAll('.nav-label')) {
      if (label.dataset.group === group) {
        text = label.textContent.trim();
        break;
      }
    }
  }
  crumb.textContent = text || t('shell.crumb.section', 'Раздел');
}

// --- sidebar collapse --------------------------------------------------------

let collapsed = false;

function readCollapsed() {
  try {
    return globalThis.localStorage?.getItem(SIDEBAR_KEY) === '1';
  } catch {
    return false;
  }
}

function drawSidebar() {
  doc().body.classList.toggle('sidebar-collapsed', collapsed);
  const button = doc().getElementById('sidebar-toggle');
  if (!button) return;
  button.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
  button.title = collapsed ? t('shell.sidebar.expand', 'Развернуть меню (Ctrl+B)') : t('shell.sidebar.collapse', 'Свернуть меню (Ctrl+B)');
}

function toggleSidebar() {
  collapsed = !collapsed;
  drawSidebar();
  try {
    globalThis.localStorage?.setItem(SIDEBAR_KEY, collapsed ? '1' : '0');
  } catch {
    /* the drawn state still changes */
  }
}

function mountSidebarToggle() {
  const brand = doc().querySelector('.sidebar .brand');
  if (brand && !doc().getElementById('sidebar-toggle')) {
    const button = doc().createElement('button');
    button.id = 'sidebar-toggle';
    button.className = 'sidebar-toggle';
    button.type = 'button';
    button.setAttribute('aria-label', t('shell.sidebar.toggle', 'Свернуть/развернуть меню'));
    button.dataset.act = 'collapse';
    button.innerHTML = renderIcon('panel', { size: 18 });
    onAction(button, { collapse: () => toggleSidebar() });
    brand.appendChild(button);
  }
  collapsed = readCollapsed();
  drawSidebar();
}

// --- language control --------------------------------------------------------

let langMenu = null;
let langWatchers = null;

function drawLangButton() {
  const button = doc().getElementById('lang-btn');
  if (!button) return;
  const name = localeNativeName();
  button.textContent = getLocale().toUpperCase();
  button.title = t('shell.lang.title', 'Язык: {name} (нажмите, чтобы сменить)', { name });
  button.setAttribute('aria-label', t('shell.lang.aria', 'Язык интерфейса: {name}', { name }));
}

function closeLanguageMenu() {
  langMenu?.remove();
  langMenu = null;
  doc().getElementById('lang-btn')?.setAttribute('aria-expanded', 'false');
  if (langWatchers) {
    doc().removeEventListener('mousedown', langWatchers.press, true);
    doc().removeEventListener('keydown', langWatchers.key);
    langWatchers = null;
  }
}

function openLanguageMenu(button) {
  const current = getLocale();
  const menu = doc().createElement('div');
  menu.id = 'lang-menu';
  menu.className = 'lang-menu';
  menu.setAttribute('role', 'menu');
  for (const l of listLocales()) {
    const item = doc().createElement('button');
    item.type = 'button';
    item.className = l.code === current ? 'lang-menu-item is-active' : 'lang-menu-item';
    item.dataset.act = 'pick';
    item.dataset.lang = l.code;
    item.setAttribute('role', 'menuitem');
    const native = doc().createElement('span');
    native.className = 'lang-native';
    native.textContent = l.native;
    const meta = doc().createElement('span');
    meta.className = 'lang-meta';
    meta.textContent = l.dir === 'rtl' ? `${l.name} · RTL` : l.name;
    const check = doc().createElement('span');
    check.className = 'lang-check';
    check.textContent = l.code === current ? '✓' : '';
    item.append(native, meta, check);
    menu.appendChild(item);
  }
  onAction(menu, {
    pick: (item) => {
      closeLanguageMenu();
      const code = item.dataset.lang;
      if (code !== getLocale()) setLocale(code).catch((err) => console.warn('language switch failed:', err));
    },
  });
  const rect = button.getBoundingClientRect();
  Object.assign(menu.style, {
    position: 'fixed',
    top: `${Math.round(rect.bottom + 6)}px`,
    right: `${Math.round(globalThis.innerWidth - rect.right)}px`,
    zIndex: '4000',
    minWidth: '224px',
    maxHeight: `${Math.round(Math.min(globalThis.innerHeight * 0.6, 460))}px`,
    overflowY: 'auto',
  });
  doc().body.appendChild(menu);
  keepInWindow(menu);
  langMenu = menu;
  button.setAttribute('aria-expanded', 'true');
  // From the next turn, so the click that opened the menu does not close it.
  setTimeout(() => {
    if (langMenu !== menu) return;
    langWatchers = {
      press: (e) => {
        if (!menu.contains(e.target) && !button.contains(e.target)) closeLanguageMenu();
      },
      key: (e) => {
        if (e.key === 'Escape') closeLanguageMenu();
      },
    };
    doc().addEventListener('mousedown', langWatchers.press, true);
    doc().addEventListener('keydown', langWatchers.key);
  }, 0);
}

function mountLanguageControl() {
  const actions = actionsEl();
  if (!actions || doc().getElementById('lang-btn')) return;
  const button = doc().createElement('button');
  button.id = 'lang-btn';
  button.className = 'icon-btn lang-btn';
  button.type = 'button';
  button.setAttribute('aria-haspopup', 'menu');
  button.setAttribute('aria-expanded', 'false');
  button.dataset.act = 'languages';
  onAction(button, {
    languages: () => {
      if (langMenu) closeLanguageMenu();
      else openLanguageMenu(button);
    },
  });
  const signout = doc().getElementById('signout-btn');
  if (signout && signout.parentElement === actions) actions.insertBefore(button, signout);
  else actions.appendChild(button);
  drawLangButton();
  onLocaleChange(() => {
    drawLangButton();
    updateBreadcrumbs();
    updateThemeToggle();
    drawSidebar();
  });
}

// --- footer indicators -------------------------------------------------------

let syncState = { kind: 'pending' }; // pending | unavailable | status
let lastRelay = null;

function drawSync() {
  const el = doc().getElementById('sync-indicator');
  if (!el) return;
  if (syncState.kind === 'unavailable') {
    el.textContent = t('shell.unavailable', '● недоступно');
    return;
  }
  if (syncState.kind !== 'status') {
    el.textContent = t('shell.syncPending', '● синхронизация…');
    return;
  }
  const on = syncState.status?.enabled === true;
  el.classList.toggle('is-on', on);
  el.classList.toggle('is-off', !on);
  el.textContent = on
    ? t('shell.syncOn', '● синхронизация включена')
    : t('shell.syncOff', '● синхронизация выключена');
}

const RELAY_STATES = {
  // Switched off is a choice, not a fault: grey, where a failure is red.
  disabled: { text: 'выключен', cls: 'is-idle' },
  connecting: { text: 'подключение…', cls: 'is-warn' },
  connected: { text: 'подключён', cls: 'is-on' },
  reconnecting: { text: 'переподключение…', cls: 'is-warn' },
  stopped: { text: 'остановлен', cls: 'is-off' },
};

function drawRelay() {
  const el = doc().getElementById('relay-indicator');
  if (!el) return;
  const status = lastRelay;
  if (!status || status.available !== true) {
    el.style.display = 'none';
    return;
  }
  const raw = status.status?.state ?? status.state;
  const state = raw === undefined || raw === null || raw === '' ? 'disabled' : String(raw);
  const known = Object.prototype.hasOwnProperty.call(RELAY_STATES, state) ? RELAY_STATES[state] : null;
  el.style.display = '';
  el.classList.remove('is-on', 'is-off', 'is-warn', 'is-idle');
  el.classList.add(known ? known.cls : 'is-off');
  const label = known ? t(`shell.relay.${state}`, known.text) : state;
  el.textContent = `${t('shell.relayPrefix', '● облако')}: ${label}`;
}

export function renderSyncIndicator(status) {
  syncState = { kind: 'status', status };
  drawSync();
}

/** The sync status could not be read. */
export function renderSyncUnavailable() {
  syncState = { kind: 'unavailable' };
  drawSync();
}

// Replies to status requests can overtake one another (an event's status read against a
// disconnect, say): a request asked earlier than the one drawn is not drawn over it.
let relayAsked = 0;
let relayDrawn = 0;

/** A place in the order of relay status requests; take it before the request is sent. */
export function relayTicket() {
  relayAsked += 1;
  return relayAsked;
}

export function renderRelayIndicator(status, ticket = relayTicket()) {
  if (ticket < relayDrawn) return;
  relayDrawn = ticket;
  lastRelay = status ?? null;
  drawRelay();
}

/** Both indicators again from their last known state, for a change of language. */
export function redrawIndicators() {
  drawSync();
  drawRelay();
}

// --- profile -----------------------------------------------------------------

export async function loadActiveProfile() {
  let profile = null;
  try {
    profile = await getProfile(null);
  } catch {
    profile = null;
  }
  setCurrentProfile(profile);
  return currentProfile();
}

const nonEmptyText = (v) => typeof v === 'string' && v !== '';

// A profile names its sections in Russian only, so its own names apply while the interface is
// in Russian; any other language keeps its translations.
function relabel(el, key, candidate) {
  if (!nonEmptyText(candidate) || candidate === baseText(key) || !profileWordsApply()) {
    el.setAttribute('data-i18n', key);
    setNavText(el, t(key, baseText(key) ?? (navTextOf(el) ?? el).textContent));
  } else {
    el.removeAttribute('data-i18n');
    setNavText(el, candidate);
  }
}

/**
 * Shows again what the current profile does not hide and hides what it names, and the entries
 * the signed-in user has no right to open; a group label goes with the last entry of its group.
 */
export function refreshNavVisibility() {
  const nav = navEl();
  const groups = hiddenGroups();
  const views = hiddenViews();
  const items = [...(nav?.querySelectorAll('.nav-item') ?? [])];
  for (const item of items) {
    item.hidden = groups.includes(item.dataset.group) || views.includes(item.dataset.view) || !mayOpen(item.dataset.view);
  }
  for (const label of nav?.querySelectorAll('.nav-label') ?? []) {
    const group = label.dataset.group;
    label.hidden = groups.includes(group) || !items.some((item) => item.dataset.group === group && !item.hidden);
  }
}

export function applyProfileToShell(profile) {
  if (!profile || typeof profile !== 'object') {
    setCurrentProfile(null);
    applyProfileCluster(null);
    return;
  }
  setCurrentProfile(profile);
  // The palette first, then the labels, then the cluster backdrop.
  applyProfilePalette(profile);
  const nav = navEl();
  const labels = profile.labels && typeof profile.labels === 'object' ? profile.labels : {};
  const viewLabels = labels.view && typeof labels.view === 'object' ? labels.view : {};
  const groupLabels = labels.group && typeof labels.group === 'object' ? labels.group : {};
  for (const item of nav?.querySelectorAll('.nav-item') ?? []) {
    const view = item.dataset.view;
    relabel(item, `nav.view.${view}`, viewLabels[view]);
  }
  for (const label of nav?.querySelectorAll('.nav-label') ?? []) {
    const group = label.dataset.group;
    relabel(label, `nav.group.${group}`, groupLabels[group]);
  }
  refreshNavVisibility();
  applyProfileCluster(profile);
}

export function isViewAvailable(view) {
  const item = navEl()?.querySelector(`.nav-item[data-view="${CSS.escape(String(view))}"]`);
  const group = item?.dataset.group;
  return !((group && hiddenGroups().includes(group)) || hiddenViews().includes(view)) && mayOpen(view);
}

export async function ensureVisibleView() {
  const active = navEl()?.querySelector('.nav-item.is-active');
  if (active?.hidden) {
    try {
      await navigate('dashboard');
    } catch (err) {
      console.warn('view render failed:', err);
    }
  }
}

// --- set-up ------------------------------------------------------------------

let shellReady = false;

export async function initShell() {
  if (shellReady) return;
  shellReady = true;
  drawNav();
  mountSidebarToggle();

  const nav = navEl();
  if (nav && typeof MutationObserver === 'function') {
    new MutationObserver(updateBreadcrumbs).observe(nav, {
      subtree: true,
      attributes: true,
      attributeFilter: ['class'],
    });
  }
  updateBreadcrumbs();

  const actions = actionsEl();
  if (actions && !doc().getElementById('theme-toggle')) actions.prepend(createThemeToggle());
  mountLanguageControl();

  doc().addEventListener('keydown', (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
    if (e.code === 'KeyB' || String(e.key).toLowerCase() === 'b') {
      e.preventDefault();
      toggleSidebar();
    }
  });

  try {
    await refreshSessionControls();
  } catch {
    /* no name shown */
  }
}
