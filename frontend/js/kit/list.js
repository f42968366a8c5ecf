// The list view every table screen is built from: page buttons, a toolbar with a search box,
// filters and a count, a table drawn from column definitions with a row of buttons at the
// end, the empty and the nothing-matches states, and the loading and error states before it.
//
//   const data = await loadList(container, { load, columns: 5, errorTitle, retry });
//   if (!data) return;
//   listView(container, { className, actions, search, filters, columns, rowActions, rows,
//     text, empty, state, on });
//
// Every handler is reached through data-act: a button in a row calls on[act](row, button,
// event), any other calls on[act](undefined, button, event); data-act="reset" clears the
// search and the filters. Large lists paint their first rows at once and the rest a frame
// at a time, so neither opening the view nor typing in the search box waits for them all;
// past `paintAhead` rows the rest waits until the last painted row is scrolled into view, as
// a table keeps laying out every row it holds. Given `order`, the list sorts the records
// itself: the first rows are picked out without sorting them all, the full sort waits until
// they are on screen. Given `rest`, the list opens on its first rows alone (counted as `total`)
// and takes every record from `rest` once it has come; meanwhile a search or a filter waits
// for them, so it never answers from part of the list.
import { html, raw, attrs, isHtml, mount, append, onAction } from './html.js';
import { text, errorText, isForbiddenError } from './text.js';
import { emptyState, skeleton } from './states.js';
import { t } from '../i18n.js';

export const FIRST_ROWS = 200;
export const ROWS_PER_FRAME = 1000;
export const PAINT_AHEAD = 5000;

// A later drawing of the same container wins over one still loading.
const drawings = new WeakMap();

/** Marks a new drawing of container; the returned function tells whether a later one began. */
export function startDrawing(container) {
  const generation = (drawings.get(container) ?? 0) + 1;
  drawings.set(container, generation);
  return () => drawings.get(container) !== generation;
}

/**
 * Loads what a list view shows: a skeleton of `columns` columns meanwhile, and on failure an
 * error state (errorTitle, the error's words and errorHint, under the view's className) whose
 * button calls retry. The skeleton carries no className, so the view's root appears only once
 * it has drawn. Resolves to the loaded data, or to null when loading failed or a later drawing
 * took over.
 */
export async function loadList(container, { load, columns = 6, className = '', errorTitle, errorHint = '', retry }) {
  const stale = startDrawing(container);
  mount(container, html`<div class="list-view is-loading">${raw(skeleton({ type: 'table', rows: 6, cols: columns }))}</div>`);
  let data;
  try {
    data = await load();
  } catch (err) {
    if (stale()) return null;
    const block = emptyState({
      icon: 'alert',
      tone: 'danger',
      title: errorTitle ?? t('view.kit.list.loadError', 'Ошибка загрузки'),
      description: errorHint ? `${errorText(err)} ${errorHint}` : errorText(err),
      // Repeating a refusal would only be refused again.
      primaryAction: retry && !isForbiddenError(err) ? { label: t('view.kit.list.retry', 'Повторить'), dataset: { act: 'retry' } } : undefined,
    });
    const root = mount(container, html`<div class="${['list-view', className]}">${raw(block)}</div>`).firstElementChild;
    if (retry) onAction(root, { retry: () => retry() });
    return null;
  }
  if (stale()) return null;
  // Nothing loaded is an empty list, never the failure a null would mean here.
  return data ?? [];
}

// Kit options become an empty state; text and html`` are shown as a plain line.
function emptyContent(value) {
  const content = typeof value === 'function' ? value() : value;
  if (content !== null && typeof content === 'object' && !isHtml(content)) {
    return { markup: raw(emptyState(content)), block: true };
  }
  return { markup: content, block: false };
}

function rowButton({ act, label, tone, title }) {
  return html`<button type="button" class="${['btn', 'small', tone]}" data-act="${act}"${attrs({ title })}>${label}</button>`;
}

function toolbar({ search, filters, count }) {
  const searchBox = search
    ? html`<input type="search"${attrs({ id: search.id, class: ['list-search', search.className] })}
        data-ref="search" placeholder="${search.placeholder ?? ''}" aria-label="${search.label ?? search.placeholder ?? ''}" />`
    : '';
  const selects = filters.map((f) => html`<select${attrs({ id: f.id, class: ['list-filter', f.className] })}
      data-filter="${f.key}" aria-label="${f.label}">
      <option value="">${f.all}</option>
      ${(f.options ?? []).map((o) => html`<option value="${o.value}">${o.label}</option>`)}
    </select>`);
  const counter = html`<span${attrs({ id: count?.id, class: ['muted', 'list-count', count?.className] })}
    data-ref="count"></span>`;
  return html`<div class="toolbar list-toolbar">${searchBox}${selects}${counter}</div>`;
}

/**
 * Draws a list into target (replacing what it held) and returns { root, refill, state }.
 *
 * spec.className   the view's own classes on the root, next to "list-view"
 * spec.actions     html`` of the page buttons above the toolbar
 * spec.search      { placeholder, label, id?, className? }; left out: no search box
 * spec.filters     [{ key, label, all, options: [{ value, label }], match(row, value), id?, className? }]
 * spec.count       { id?, className? } of the "shown из loaded" counter
 * spec.columns     [{ title, cell(row) -> html`` or a value, className?, headClass? }]
 * spec.rowActions  row -> [{ act, label, tone?: 'primary' | 'danger', title? }], the last column
 * spec.rows        the records in the order shown; spec.key(row) names a row (default row.id)
 * spec.order       (a, b) -> number: the records are shown sorted by it (rows is left as it is)
 * spec.text        row -> the values the search box looks in
 * spec.empty       { none, filtered }: text, html`` or emptyState() options (or a function
 *                  giving one). With no records at all the toolbar and table give way to `none`.
 * spec.state       { q, [filter key]: value } to start from, as state() returned it
 * spec.on          { [act]: (row, element, event) => … }
 * spec.firstRows, spec.rowsPerFrame   how many rows paint at once and then per frame
 * spec.paintAhead  how many rows paint without being scrolled to
 * spec.rest        a promise of every record, when `rows` holds only the first ones of them
 * spec.total       how many records there are in all while `rest` is on its way
 * spec.retry       () => …: what the retry button does when `rest` fails
 */
export function listView(target, spec) {
  const {
    className = '', actions = '', search = null, filters = [], count = {}, columns, rowActions = null,
    rows: given = [], key = (row) => row?.id, text: searchText = () => [], empty = {}, state = {}, on = {},
    order = null, firstRows = FIRST_ROWS, rowsPerFrame = ROWS_PER_FRAME, paintAhead = PAINT_AHEAD,
    rest = null, total = given.length, retry = null,
  } = spec;
  let rows = given;
  // Until `rest` has come: null when it failed, its error.
  let waiting = rest !== null;
  let restError = null;
  const span = columns.length + (rowActions ? 1 : 0);
  const pageActions = actions ? html`<div class="page-actions">${actions}</div>` : '';

  if (!rows.length && !(waiting && total > 0)) {
    const { markup, block } = emptyContent(empty.none);
    const root = mount(target, html`<div class="${['list-view', className]}">${pageActions}
      <div class="list-empty">${block ? markup : html`<div class="empty">${markup}</div>`}</div></div>`).firstElementChild;
    onAction(root, handlersFor(() => undefined, () => {}));
    return { root, refill: () => {}, state: () => ({ ...state }) };
  }

  const head = columns.map((c) => html`<th${attrs({ class: c.headClass })}>${c.title}</th>`);
  const manyButtons = rowActions !== null && manyButtonsIn(rows, rowActions);
  const root = mount(target, html`<div class="${['list-view', className]}">${pageActions}
    ${toolbar({ search, filters, count })}
    <div class="table-wrap list-table-wrap">
      <table class="${['data data-table list-table', manyButtons && 'wrap-actions']}">
        <thead><tr>${head}${rowActions ? html`<th class="col-actions"></th>` : ''}</tr></thead>
        <tbody></tbody>
      </table>
    </div>
  </div>`).firstElementChild;

  const searchBox = root.querySelector('[data-ref="search"]');
  const counter = root.querySelector('[data-ref="count"]');
  const body = root.querySelector('tbody');
  const selects = new Map([...root.querySelectorAll('[data-filter]')].map((el) => [el.dataset.filter, el]));

  // Built on first use: the first search, the first click on a row.
  let byKey = null;
  const rowByKey = (id) => {
    byKey ??= new Map(rows.map((r) => [text(key(r)), r]));
    return byKey.get(id);
  };
  // Each record's search text is put together once per drawing, not once per keystroke.
  let haystacks = null;
  const haystack = (r) => {
    haystacks ??= new Map(rows.map((row) => [row, searchText(row).map(text).join(' ').toLowerCase()]));
    return haystacks.get(r);
  };

  let sorted = order === null;
  const sortAll = () => {
    if (sorted) return;
    sorted = true;
    rows = rows.slice().sort(order);
  };

  const rowHtml = (r) => html`<tr data-id="${key(r)}">
    ${columns.map((c) => html`<td${attrs({ class: c.className })}>${c.cell(r)}</td>`)}
    ${rowActions ? html`<td class="col-actions"><div class="row-btns">${rowActions(r).filter(Boolean).map(rowButton)}</div></td>` : ''}
  </tr>`;

  const current = () => {
    const out = { q: searchBox ? searchBox.value : '' };
    for (const [k, el] of selects) out[k] = el.value;
    return out;
  };

  let paint = 0;
  let watcher = null;
  const refill = () => {
    if (waiting || restError) {
      refillPartly();
      return;
    }
    const needle = searchBox ? searchBox.value.trim().toLowerCase() : '';
    const active = filters.map((f) => [f, selects.get(f.key).value]).filter(([, v]) => v !== '');
    const everything = needle === '' && !active.length;
    // Unsorted, the first paint of everything needs only its first rows in order.
    const head = !sorted && everything ? firstOf(rows, firstRows, order) : null;
    if (!head) sortAll();
    const shown = everything ? rows : rows.filter((r) => active.every(([f, v]) => f.match(r, v))
      && (needle === '' || haystack(r).includes(needle)));
    counter.textContent = t('view.kit.list.count', '{shown} из {total}', { shown: shown.length, total: rows.length });
    const generation = ++paint;
    watcher?.disconnect();
    watcher = null;
    if (!shown.length) {
      mount(body, html`<tr class="empty-row"><td class="empty" colspan="${span}">${emptyContent(empty.filtered).markup}</td></tr>`);
      return;
    }
    mount(body, html`${(head ?? shown.slice(0, firstRows)).map(rowHtml)}`);
    let next = firstRows;
    let list = shown;
    const live = () => generation === paint && body.isConnected;
    const more = () => {
      if (!live()) return;
      if (head) {
        sortAll();
        list = rows;
      }
      if (next >= list.length) return;
      append(body, html`${list.slice(next, next + rowsPerFrame).map(rowHtml)}`);
      next += rowsPerFrame;
      if (next >= list.length) return;
      if (next < paintAhead) requestAnimationFrame(more);
      else whenSeen(body.lastElementChild, more);
    };
    const whenSeen = (row, then) => {
      if (typeof IntersectionObserver !== 'function') {
        requestAnimationFrame(then);
        return;
      }
      watcher = new IntersectionObserver((seen) => {
        if (!seen.some((e) => e.isIntersecting)) return;
        watcher.disconnect();
        watcher = null;
        then();
      });
      watcher.observe(row);
    };
    if (next < shown.length) {
      // The sort of everything waits for the frame that shows the first rows.
      if (head) requestAnimationFrame(() => setTimeout(more, 0));
      else requestAnimationFrame(more);
    }
  };

  // Before every record is here: the first rows under the whole count, and a search or a
  // filter shows that the list is still loading (or why it did not come).
  const refillPartly = () => {
    const needle = searchBox ? searchBox.value.trim() : '';
    const everything = needle === '' && filters.every((f) => selects.get(f.key).value === '');
    ++paint;
    watcher?.disconnect();
    watcher = null;
    if (restError) {
      counter.textContent = '';
      mount(body, html`<tr class="error-row"><td class="empty" colspan="${span}">${errorText(restError)}
        ${retry ? html` <button type="button" class="btn small" data-act="retry">${t('view.kit.list.retry', 'Повторить')}</button>` : ''}</td></tr>`);
      return;
    }
    if (!everything) {
      counter.textContent = '';
      mount(body, html`<tr class="loading-row"><td class="empty muted" colspan="${span}">${t('view.kit.loading', 'Загрузка…')}</td></tr>`);
      return;
    }
    counter.textContent = t('view.kit.list.count', '{shown} из {total}', { shown: total, total });
    mount(body, html`${(order ? firstOf(rows, firstRows, order) : rows.slice(0, firstRows)).map(rowHtml)}`);
  };
  if (waiting) {
    rest.then((all) => {
      waiting = false;
      rows = Array.isArray(all) ? all : [];
      sorted = order === null;
      byKey = null;
      haystacks = null;
      if (body.isConnected) refill();
    }, (err) => {
      waiting = false;
      restError = err ?? new Error('');
      if (body.isConnected) refill();
    });
  }

  // The state a redraw starts from; a filter value no longer offered falls back to all.
  if (searchBox && state.q !== undefined && state.q !== null) searchBox.value = String(state.q);
  for (const [k, el] of selects) {
    if (state[k] === undefined || state[k] === null) continue;
    el.value = String(state[k]);
    if (el.value !== String(state[k])) el.value = '';
  }
  searchBox?.addEventListener('input', refill);
  for (const el of selects.values()) el.addEventListener('change', refill);
  refill();

  const reset = () => {
    if (searchBox) searchBox.value = '';
    for (const el of selects.values()) el.value = '';
    refill();
  };
  onAction(root, handlersFor((el) => rowByKey(el.closest('tr[data-id]')?.dataset.id), reset));
  return { root, refill, state: current };

  function handlersFor(rowOf, onReset) {
    const handlers = { reset: () => onReset() };
    if (retry) handlers.retry = () => retry();
    for (const [act, fn] of Object.entries(on)) handlers[act] = (el, event) => fn(rowOf(el), el, event);
    return handlers;
  }
}

// A row with more than two buttons wraps them; the same list of buttons is looked at once.
function manyButtonsIn(rows, rowActions) {
  let last = null;
  for (const r of rows) {
    const actions = rowActions(r);
    if (actions === last) continue;
    last = actions;
    if (actions.filter(Boolean).length > 2) return true;
  }
  return false;
}

// The first n records by order, in order, with one comparison for most records: a record
// goes in only when it comes before the last of the n kept so far.
function firstOf(rows, n, order) {
  const kept = [];
  for (const r of rows) {
    if (kept.length === n && order(r, kept[n - 1]) >= 0) continue;
    let lo = 0;
    let hi = kept.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (order(r, kept[mid]) < 0) hi = mid;
      else lo = mid + 1;
    }
    kept.splice(lo, 0, r);
    if (kept.length > n) kept.pop();
  }
  return kept;
}
