// The Ctrl+K palette: finds sections of the sidebar by their names and the
// names of their groups, and opens the chosen one as a sidebar click would.
import { getLocale, t } from './i18n.js';
import { html, mount, onAction, raw, renderIcon } from './kit.js';
import { viewIcon } from './sections.js';

export const SEARCH_RESULT_LIMIT = 10;
const SECTION_KIND = 'Раздел';

/** How well a query matches a text: prefix 1000, inner match 700 − position, else a subsequence. */
export function searchScore(query, text) {
  const q = String(query ?? '').toLowerCase();
  if (!q) return 1;
  const t = String(text ?? '').toLowerCase();
  if (t.startsWith(q)) return 1000;
  const at = t.indexOf(q);
  if (at > 0) return 700 - Math.min(at, 100);
  let score = 0;
  let from = 0;
  for (const ch of q) {
    if (ch === ' ') continue;
    const i = t.indexOf(ch, from);
    if (i < 0) return 0;
    score += i === from ? 12 : 5;
    from = i + ch.length;
  }
  return score;
}

/** An item's score: its title alone, or all its texts together at 20 points less. */
export function itemScore(query, item) {
  const all = [item.title, item.subtitle, item.keywords].filter((x) => x).join(' ');
  return Math.max(searchScore(query, item.title), searchScore(query, all) - 20);
}

/** Scored, ordered and cut results; an empty query lists sections first. */
export function rankItems(query, items) {
  const q = String(query ?? '').trim();
  return items
    .filter((item) => item && item.title)
    .map((item) => ({ item, score: q ? itemScore(q, item) : item.kind === SECTION_KIND ? 100 : 50 }))
    .filter((r) => r.score > 0)
    .sort((a, b) => b.score - a.score || String(a.item.title).length - String(b.item.title).length)
    .slice(0, SEARCH_RESULT_LIMIT)
    .map((r) => r.item);
}

const squash = (s) => String(s ?? '').replace(/\s+/g, ' ').trim();

function isShown(el) {
  if (el.hidden) return false;
  try {
    return getComputedStyle(el).display !== 'none';
  } catch {
    return true;
  }
}

/** The sidebar's visible sections. */
const navSource = {
  id: 'nav',
  getItems() {
    const nav = document.getElementById('nav');
    const items = [];
    for (const el of nav?.querySelectorAll('.nav-item[data-view]') ?? []) {
      if (!isShown(el)) continue;
      const view = el.dataset.view;
      const title = squash((el.querySelector('.nav-text') ?? el).textContent);
      if (!view || !title) continue;
      const group = el.dataset.group;
      let subtitle = '';
      if (group) {
        for (const label of nav.querySelectorAll('.nav-label')) {
          if (label.dataset.group === group) {
            subtitle = label.textContent.trim();
            break;
          }
        }
      }
      items.push({ id: `nav:${view}`, title, subtitle, kind: SECTION_KIND, icon: viewIcon(view), view, run: () => el.click() });
    }
    return items;
  },
};

const sources = [navSource];

let overlay = null;
let input = null;
let resultsEl = null;
let results = [];
let active = 0;
let runSeq = 0;
let initialised = false;

const isOpen = () => Boolean(overlay?.classList.contains('is-open'));

let builtLocale = null;

// Built again after a change of language, so its fixed texts read in the new one.
function build() {
  if (overlay && builtLocale === getLocale()) return;
  overlay?.remove();
  builtLocale = getLocale();
  overlay = document.createElement('div');
  overlay.id = 'search-overlay';
  overlay.className = 'search-overlay';
  overlay.setAttribute('role', 'dialog');
  overlay.setAttribute('aria-modal', 'true');
  overlay.setAttribute('aria-label', t('shell.search.label', 'Глобальный поиск'));
  mount(overlay, html`<div class="search-modal" role="document">
    <div class="search-input-row"><span class="search-input-row__ico">${raw(renderIcon('search', { flat: true }))}</span><input
      id="search-input" class="search-input" type="text" autocomplete="off" spellcheck="false"
      placeholder="${t('shell.search.placeholder', 'Разделы, клиенты, заказы, товары…')}"
      aria-label="${t('shell.search.aria', 'Поиск по разделам, клиентам, заказам и товарам')}"
      aria-controls="search-results" aria-autocomplete="list"><kbd>Esc</kbd></div>
    <div id="search-results" class="search-results" role="listbox" aria-label="${t('shell.search.results', 'Результаты поиска')}"></div>
    <div class="search-footer"><span><kbd>↑</kbd><kbd>↓</kbd> ${t('shell.search.move', 'навигация')}</span><span><kbd>Enter</kbd> ${
      t('shell.search.open', 'открыть')}</span><span><kbd>Esc</kbd> ${t('shell.search.close', 'закрыть')}</span></div></div>`);
  document.body.appendChild(overlay);
  input = overlay.querySelector('#search-input');
  resultsEl = overlay.querySelector('#search-results');
  input.addEventListener('input', () => runQuery());
  overlay.addEventListener('mousedown', (e) => {
    if (!e.target.closest('.search-modal')) closeSearch();
  });
  resultsEl.addEventListener('mousemove', (e) => {
    const item = e.target.closest('.search-item');
    if (item) setActive(Number(item.dataset.index), false);
  });
  onAction(resultsEl, { open: (item) => openResult(Number(item.dataset.index)) });
}

async function gather(q) {
  const all = [];
  for (const source of sources) {
    let items = [];
    try {
      items = await (q && typeof source.search === 'function' ? source.search(q) : source.getItems());
    } catch {
      items = [];
    }
    for (const item of Array.isArray(items) ? items : []) {
      if (!item?.title) continue;
      all.push({ ...item, kind: item.kind ?? source.title, icon: item.icon ?? source.icon ?? 'file' });
    }
  }
  return all;
}

async function runQuery() {
  const q = input.value.trim();
  const seq = ++runSeq;
  const items = await gather(q);
  if (seq !== runSeq || !isOpen()) return;
  results = rankItems(q, items);
  active = 0;
  render();
}

// Sections carry the kind SECTION_KIND, which ranks them first; its heading is translated.
const kindLabel = (kind) => (kind === SECTION_KIND ? t('shell.search.section', 'Раздел') : kind || t('shell.search.other', 'Прочее'));

function render() {
  if (!results.length) {
    mount(resultsEl, html`<div class="search-empty">${t('shell.search.none', 'Ничего не найдено')}</div>`);
    input.removeAttribute('aria-activedescendant');
    return;
  }
  const parts = [];
  let kind = null;
  results.forEach((item, i) => {
    const k = kindLabel(item.kind);
    if (k !== kind) {
      parts.push(html`<div class="search-group">${k}</div>`);
      kind = k;
    }
    const icon = renderIcon(item.icon, { flat: true }) || renderIcon('file', { flat: true });
    parts.push(html`<div class="search-item" id="${`search-item-${i}`}" data-act="open" data-index="${i}" role="option" aria-selected="false"><span
      class="search-item__ico">${raw(icon)}</span><span class="search-item__title">${item.title}</span>${
      item.subtitle ? html`<span class="search-item__sub">${item.subtitle}</span>` : ''}${
      item.hint ? html`<span class="search-item__hint">${item.hint}</span>` : ''}</div>`);
  });
  mount(resultsEl, html`${parts}`);
  setActive(0, true);
}

function setActive(index, scroll) {
  if (!Number.isInteger(index) || index < 0 || index >= results.length) return;
  active = index;
  for (const el of resultsEl.querySelectorAll('.search-item')) {
    const on = Number(el.dataset.index) === index;
    el.classList.toggle('is-active', on);
    el.setAttribute('aria-selected', on ? 'true' : 'false');
    if (on && scroll) el.scrollIntoView({ block: 'nearest' });
  }
  input.setAttribute('aria-activedescendant', `search-item-${index}`);
}

function openResult(index) {
  const item = results[index];
  if (!item) return;
  closeSearch();
  try {
    if (typeof item.run === 'function') item.run();
    else if (item.view) document.querySelector(`#nav .nav-item[data-view="${CSS.escape(item.view)}"]`)?.click();
  } catch {
    /* a failing action leaves the page as it is */
  }
}

function openSearch(query = '') {
  build();
  overlay.classList.add('is-open');
  input.value = query;
  runQuery();
  requestAnimationFrame(() => input.focus());
}

function closeSearch() {
  if (!overlay) return;
  overlay.classList.remove('is-open');
  resultsEl.replaceChildren();
  results = [];
  active = 0;
  runSeq += 1;
}

function toggleSearch() {
  if (isOpen()) closeSearch();
  else openSearch();
}

function onKey(e) {
  if ((e.ctrlKey || e.metaKey) && (e.code === 'KeyK' || String(e.key).toLowerCase() === 'k')) {
    e.preventDefault();
    toggleSearch();
    return;
  }
  if (!isOpen()) return;
  const count = results.length;
  switch (e.key) {
    case 'Escape':
      e.preventDefault();
      e.stopPropagation();
      closeSearch();
      break;
    case 'ArrowDown':
      e.preventDefault();
      if (count) setActive((active + 1) % count, true);
      break;
    case 'ArrowUp':
      e.preventDefault();
      if (count) setActive((active - 1 + count) % count, true);
      break;
    case 'Home':
      if (count) {
        e.preventDefault();
        setActive(0, true);
      }
      break;
    case 'End':
      if (count) {
        e.preventDefault();
        setActive(count - 1, true);
      }
      break;
    case 'Enter':
      e.preventDefault();
      openResult(active);
      break;
    default:
  }
}

export function initSearch() {
  if (initialised) return;
  initialised = true;
  build();
  document.addEventListener('keydown', onKey, true);
}
