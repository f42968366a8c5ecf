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
// at a time, so neither opening the view nor typing in the search box waits for them all.
import { html, raw, attrs, isHtml, mount, append, onAction } from './html.js';
import { errorText, isForbiddenError } from './text.js';
import { emptyState, skeleton } from './states.js';

export const FIRST_ROWS = 200;
export const ROWS_PER_FRAME = 1000;

const text = (v) => (v === undefined || v === null ? '' : String(v));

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
      title: errorTitle ?? 'Ошибка загрузки',
      description: errorHint ? `${errorText(err)} ${errorHint}` : errorText(err),
      // Repeating a refusal would only be refused again.
      primaryAction: retry && !isForbiddenError(err) ? { label: 'Повторить', dataset: { act: 'retry' } } : undefined,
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
 * spec.text        row -> the values the search box looks in
 * spec.empty       { none, filtered }: text, html`` or emptyState() options (or a function
 *                  giving one). With no records at all the toolbar and table give way to `none`.
 * spec.state       { q, [filter key]: value } to start from, as state() returned it
 * spec.on          { [act]: (row, element, event) => … }
 * spec.firstRows, spec.rowsPerFrame   how many rows paint at once and then per frame
 */
export function listView(target, spec) {
  const {
    className = '', actions = '', search = null, filters = [], count = {}, columns, rowActions = null,
    rows = [], key = (row) => row?.id, text: searchText = () => [], empty = {}, state = {}, on = {},
    firstRows = FIRST_ROWS, rowsPerFrame = ROWS_PER_FRAME,
  } = spec;
  const span = columns.length + (rowActions ? 1 : 0);
  const pageActions = actions ? html`<div class="page-actions">${actions}</div>` : '';

  if (!rows.length) {
    const { markup, block } = emptyContent(empty.none);
    const root = mount(target, html`<div class="${['list-view', className]}">${pageActions}
      <div class="list-empty">${block ? markup : html`<div class="empty">${markup}</div>`}</div></div>`).firstElementChild;
    onAction(root, handlersFor(() => undefined, () => {}));
    return { root, refill: () => {}, state: () => ({ ...state }) };
  }

  const head = columns.map((c) => html`<th${attrs({ class: c.headClass })}>${c.title}</th>`);
  const manyButtons = rowActions !== null && rows.some((r) => rowActions(r).filter(Boolean).length > 2);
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

  const byKey = new Map(rows.map((r) => [text(key(r)), r]));
  // Each record's search text is put together once per drawing, not once per keystroke.
  const haystacks = new Map(rows.map((r) => [r, searchText(r).map(text).join(' ').toLowerCase()]));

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
  const refill = () => {
    const needle = searchBox ? searchBox.value.trim().toLowerCase() : '';
    const active = filters.map((f) => [f, selects.get(f.key).value]).filter(([, v]) => v !== '');
    const shown = rows.filter((r) => active.every(([f, v]) => f.match(r, v))
      && (needle === '' || haystacks.get(r).includes(needle)));
    counter.textContent = `${shown.length} из ${rows.length}`;
    const generation = ++paint;
    if (!shown.length) {
      mount(body, html`<tr class="empty-row"><td class="empty" colspan="${span}">${emptyContent(empty.filtered).markup}</td></tr>`);
      return;
    }
    mount(body, html`${shown.slice(0, firstRows).map(rowHtml)}`);
    let next = firstRows;
    const more = () => {
      if (generation !== paint || next >= shown.length || !body.isConnected) return;
      append(body, html`${shown.slice(next, next + rowsPerFrame).map(rowHtml)}`);
      next += rowsPerFrame;
      requestAnimationFrame(more);
    };
    if (next < shown.length) requestAnimationFrame(more);
  };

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
  onAction(root, handlersFor((el) => byKey.get(el.closest('tr[data-id]')?.dataset.id), reset));
  return { root, refill, state: current };

  function handlersFor(rowOf, onReset) {
    const handlers = { reset: () => onReset() };
    for (const [act, fn] of Object.entries(on)) handlers[act] = (el, event) => fn(rowOf(el), el, event);
    return handlers;
  }
}
