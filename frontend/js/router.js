// One view at a time in the view container. Each switch renders into a fresh
// container, so a slow render of an earlier switch never shows.
import { getLocale, t } from './i18n.js';
import { append, emptyState, errorText, html, mount, raw, renderIcon, showToast } from './kit.js';
import { profileViewLabel } from './profile-state.js';
import { isView, section, viewIcon } from './sections.js';

let currentView = 'dashboard';
let switchSeq = 0;
let redrawSeq = -1;
const modules = new Map(); // key -> Promise<{ module } | { missing: true } | { error }>

/** Whether the render under way draws the shown view again rather than opening it afresh. */
export const isRedraw = () => redrawSeq === switchSeq;

/**
 * The title of a view as the sidebar and the title bar show it. A profile's own names are
 * Russian only, so they apply while the interface is in Russian.
 */
export function viewTitle(key) {
  const own = getLocale() === 'ru' ? profileViewLabel(key) : null;
  return own ?? t(`nav.view.${key}`, section(key)?.title ?? key);
}

// An unknown asset path is answered with the page frame, so a view module that
// is not part of this build is recognised by its content type before import().
export async function moduleAvailable(url) {
  if (typeof globalThis.fetch !== 'function') return true;
  try {
    const response = await fetch(url, { credentials: 'same-origin' });
    if (!response.ok) return false;
    return /javascript|ecmascript/i.test(response.headers.get('content-type') ?? '');
  } catch {
    return true;
  }
}

function loadViewModule(key) {
  if (modules.has(key)) return modules.get(key);
  const pending = (async () => {
    const url = new URL(`./views/${key}.js`, import.meta.url).href;
    if (!(await moduleAvailable(url))) return { missing: true };
    try {
      const module = await import(url);
      if (typeof module.render !== 'function') return { error: t('shell.view.noRender', 'модуль раздела не содержит render') };
      return { module };
    } catch (err) {
      return { error: err };
    }
  })();
  modules.set(key, pending);
  return pending;
}

// A section whose module is not part of this build, or did not load, says so in its own place.
function renderPlaceholder(container, key, error) {
  const block = emptyState({
    icon: renderIcon(viewIcon(key), { size: 40, stroke: 1.4 }),
    title: viewTitle(key),
    description: t('shell.view.soon', 'Раздел появится в следующей версии'),
    tone: 'brand',
  });
  mount(container, html`<div class="view-placeholder">${raw(block)}</div>`);
  append(container.querySelector('.empty-state'), html`<div class="empty-state__note">${t(`shell.about.${key}`, section(key)?.about ?? '')}</div>${
    error === undefined ? '' : html`<div class="empty-state__error">${errorText(error instanceof Error ? error.message : error)}</div>`}`);
}

function markActive(key) {
  for (const item of globalThis.document.querySelectorAll('#nav .nav-item')) {
    item.classList.toggle('is-active', item.dataset.view === key);
  }
}

function freshContainer() {
  const old = globalThis.document.getElementById('view');
  const fresh = old.cloneNode(false);
  old.replaceWith(fresh);
  return fresh;
}

/** Shows a view; completes once it has rendered and fails when its render fails. `options` go to
 * the view's render (the settings view's initial `tab`). */
export async function navigate(view, { redraw = false, ...options } = {}) {
  if (!isView(view)) return;
  const seq = ++switchSeq;
  if (redraw) redrawSeq = seq;
  currentView = view;
  markActive(view);
  const titleEl = globalThis.document.getElementById('view-title');
  if (titleEl) titleEl.textContent = viewTitle(view);
  const container = freshContainer();

  const loaded = await loadViewModule(view);
  if (loaded.module) {
    await loaded.module.render(container, options);
  } else {
    renderPlaceholder(container, view, loaded.error);
  }
  if (seq === switchSeq) globalThis.document.body.dataset.view = view;
}

/** Draws the current view again; a failure goes to an error toast. */
export async function refreshCurrentView() {
  try {
    await navigate(currentView, { redraw: true });
  } catch (err) {
    showToast(errorText(err), 'error');
  }
}

