// What the catalogue pages share: the loading and failure states of the products and
// warehouse pages, and the buttons and wiring of every form.
import { html, raw, mount, errorText, isForbiddenError, emptyState, skeleton, startDrawing } from '../kit.js';

/**
 * Shows a table skeleton while load() runs. On failure draws the danger empty state whose
 * "Повторить" calls retry, and resolves to null; null too when a later drawing took over.
 */
export async function loadPage(container, { className, cols, rows, load, errorTitle, errorHint, retryLabel, retry }) {
  const stale = startDrawing(container);
  mount(container, html`<div class="catalog-view is-loading">${raw(skeleton({ type: 'table', rows, cols }))}</div>`);
  try {
    const data = await load();
    return stale() ? null : data;
  } catch (err) {
    if (stale()) return null;
    const block = emptyState({
      icon: 'alert',
      tone: 'danger',
      title: errorTitle,
      description: `${errorText(err)} ${errorHint}`,
      primaryAction: isForbiddenError(err) ? undefined : { label: retryLabel, dataset: { retry: '1' } },
    });
    const root = mount(container, html`<div class="${['catalog-view', className]}">${raw(block)}</div>`).firstElementChild;
    root.querySelector('[data-retry]')?.addEventListener('click', () => retry());
    return null;
  }
}

/** The cancel and submit buttons closing a form; the cancel one carries data-close. */
export const formButtons = (submitText, cancelText) => html`
  <div class="form-actions">
    <button type="button" class="btn" data-close>${cancelText}</button>
    <button type="submit" class="btn primary">${submitText}</button>
  </div>`;

/** Binds a form's cancel buttons to close, and its submit to handler(event). */
export function wireForm(form, { onCancel, onSubmit }) {
  for (const btn of form.querySelectorAll('[data-close]')) btn.addEventListener('click', () => onCancel());
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    onSubmit(event);
  });
}
