// What the catalogue pages' forms share: the buttons closing a form and their wiring.
import { html, onAction } from '../kit.js';

/** The cancel and submit buttons closing a form; the cancel one is data-act="close". */
export const formButtons = (submitText, cancelText) => html`
  <div class="form-actions">
    <button type="button" class="btn" data-act="close">${cancelText}</button>
    <button type="submit" class="btn primary">${submitText}</button>
  </div>`;

/** Binds a form's cancel buttons to close, and its submit to handler(event). */
export function wireForm(form, { onCancel, onSubmit }) {
  onAction(form, { close: () => onCancel() });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    onSubmit(event);
  });
}
