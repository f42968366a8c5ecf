// What shows above a view: the toast, the modal with its confirmation, the spinner.
import { html, isHtml, fragment } from './html.js';
import { errorText } from './text.js';
import { t } from '../i18n.js';

let toastEl = null;
let toastTimer = null;

/** A short notice; `detail`, when given, is kept as its tooltip rather than in its text. */
export function showToast(message, kind = 'info', duration = 3500, detail = '') {
  const doc = globalThis.document;
  if (!doc?.body) return;
  if (!toastEl) {
    toastEl = doc.createElement('div');
    toastEl.id = 'toast';
    toastEl.className = 'toast';
    toastEl.setAttribute('role', 'status');
    toastEl.setAttribute('aria-live', 'polite');
    doc.body.appendChild(toastEl);
  }
  toastEl.textContent = message === undefined || message === null ? '' : String(message);
  if (detail) toastEl.title = String(detail);
  else toastEl.removeAttribute('title');
  toastEl.classList.toggle('error', kind === 'error');
  toastEl.classList.toggle('success', kind === 'success');
  // Restart the entrance so a replaced text is noticed.
  toastEl.classList.remove('show');
  void toastEl.offsetWidth;
  toastEl.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => toastEl.classList.remove('show'), duration);
}

export function showError(error) {
  showToast(error === undefined || error === null ? t('view.kit.error', 'Ошибка') : errorText(error), 'error', 5000);
}

let openOverlay = null;
let escListener = null;

function fill(target, content) {
  if (content === undefined || content === null || content === '') return false;
  if (isHtml(content)) target.appendChild(fragment(content));
  else if (typeof content === 'object' && typeof content.nodeType === 'number') target.appendChild(content);
  else target.innerHTML = String(content);
  return true;
}

export function closeModal() {
  if (escListener) globalThis.document?.removeEventListener('keydown', escListener);
  escListener = null;
  openOverlay?.remove();
  openOverlay = null;
}

const isElement = (v) => v != null && typeof v === 'object' && typeof v.nodeType === 'number';

/** openModal({ title, body, footer, onClose, wide }); positional arguments are accepted too. */
export function openModal(titleOrOptions, body, footer, onClose, wide) {
  const opts =
    titleOrOptions && typeof titleOrOptions === 'object' && !isElement(titleOrOptions)
      ? titleOrOptions
      : { title: titleOrOptions, body, footer, onClose, wide };
  closeModal();
  const doc = globalThis.document;
  const overlay = doc.createElement('div');
  overlay.className = 'modal-overlay';
  const dialog = doc.createElement('div');
  dialog.className = opts.wide ? 'modal wide' : 'modal';
  dialog.setAttribute('role', 'dialog');
  dialog.setAttribute('aria-modal', 'true');

  const header = doc.createElement('div');
  header.className = 'modal-header';
  const titleEl = doc.createElement('div');
  titleEl.className = 'modal-title';
  titleEl.textContent = opts.title == null ? '' : String(opts.title);
  const closeBtn = doc.createElement('button');
  closeBtn.type = 'button';
  closeBtn.className = 'modal-close';
  closeBtn.setAttribute('aria-label', t('view.kit.close', 'Закрыть'));
  closeBtn.textContent = '×';
  header.append(titleEl, closeBtn);

  const bodyEl = doc.createElement('div');
  bodyEl.className = 'modal-body';
  fill(bodyEl, opts.body);
  const footerEl = doc.createElement('div');
  footerEl.className = 'modal-footer';
  if (!fill(footerEl, opts.footer)) footerEl.hidden = true;

  dialog.append(header, bodyEl, footerEl);
  overlay.appendChild(dialog);

  const dismiss = () => {
    if (openOverlay !== overlay) return;
    closeModal();
    if (typeof opts.onClose === 'function') {
      try {
        const r = opts.onClose();
        if (r && typeof r.catch === 'function') r.catch((err) => console.warn('modal close callback failed:', err));
      } catch (err) {
        console.warn('modal close callback failed:', err);
      }
    }
  };
  closeBtn.addEventListener('click', dismiss);
  overlay.addEventListener('mousedown', (e) => {
    if (e.target === overlay) dismiss();
  });
  escListener = (e) => {
    if (e.key === 'Escape') dismiss();
  };
  doc.body.appendChild(overlay);
  doc.addEventListener('keydown', escListener);
  openOverlay = overlay;
  return dialog;
}

export function confirmDialog({
  title = t('view.kit.confirm.title', 'Подтверждение'),
  text = '',
  confirmText = t('view.kit.confirm.ok', 'Подтвердить'),
  cancelText = t('view.kit.cancel', 'Отмена'),
  danger = true,
  onConfirm,
} = {}) {
  const doc = globalThis.document;
  const body = doc.createElement('div');
  body.className = 'confirm-body';
  body.textContent = text == null ? '' : String(text);
  const footer = doc.createDocumentFragment();
  const cancel = doc.createElement('button');
  cancel.type = 'button';
  cancel.className = 'btn';
  cancel.textContent = cancelText;
  const confirm = doc.createElement('button');
  confirm.type = 'button';
  confirm.className = danger ? 'btn danger' : 'btn';
  confirm.textContent = confirmText;
  footer.append(cancel, confirm);
  const dialog = openModal({ title, body, footer });
  cancel.addEventListener('click', () => closeModal());
  confirm.addEventListener('click', async () => {
    if (confirm.disabled) return;
    confirm.disabled = true;
    try {
      if (typeof onConfirm === 'function') await onConfirm();
      if (dialog.isConnected) closeModal();
    } catch (err) {
      showError(err);
      confirm.disabled = false;
    }
  });
  setTimeout(() => (danger ? confirm : cancel).focus(), 0);
  return dialog;
}

export function hideSpinner(container) {
  for (const el of container?.querySelectorAll?.('.spinner-wrap') ?? []) el.remove();
}

export function showSpinner(container, text = t('view.kit.loading', 'Загрузка…')) {
  hideSpinner(container);
  const wrap = fragment(html`<div class="spinner-wrap"><div class="spinner"></div><div class="spinner-text">${text}</div></div>`)
    .firstElementChild;
  container.appendChild(wrap);
  return wrap;
}

/**
 * Moves an open dropdown or popover (absolutely or fixed placed) sideways so that it lies
 * within the window, `margin` pixels from its edges where it fits; its own placement is
 * tried first each time, so a menu anchored at the start side in one language and the end
 * side in another finds its place in both.
 */
export function keepInWindow(el, margin = 8) {
  if (!el?.isConnected) return;
  if (el.dataset.shiftedFrom !== undefined) {
    [el.style.left, el.style.right] = JSON.parse(el.dataset.shiftedFrom);
    delete el.dataset.shiftedFrom;
  }
  const rect = el.getBoundingClientRect();
  const width = globalThis.innerWidth || document.documentElement.clientWidth;
  let dx = 0;
  if (rect.right > width - margin) dx = width - margin - rect.right;
  if (rect.left + dx < margin) dx = margin - rect.left;
  if (Math.abs(dx) < 0.5) return;
  const fixed = getComputedStyle(el).position === 'fixed';
  el.dataset.shiftedFrom = JSON.stringify([el.style.left, el.style.right]);
  el.style.left = `${Math.round((fixed ? rect.left : el.offsetLeft) + dx)}px`;
  el.style.right = 'auto';
}
