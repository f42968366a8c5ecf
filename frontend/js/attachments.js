// The attachments box of a client or lead dialog: list, add, preview, open,
// sync mark and delete. Rows are built as DOM nodes, so names stay text.
import {
  listAttachments, addAttachment, addAttachmentBytes, deleteAttachment,
  setAttachmentSync, readAttachment, openAttachment, chooseAttachmentFile,
} from './api.js';
import { inDesktopWindow } from './bridge.js';
import { t } from './i18n.js';
import { showToast, showError, errorText, renderIcon } from './kit.js';

// Icons of the interface kit: drawn lines, so no emoji font is needed.
const ICON_BY_EXT = {
  pdf: 'filePdf', doc: 'fileText', docx: 'fileText', xls: 'fileSheet', xlsx: 'fileSheet', csv: 'fileSheet',
  zip: 'fileArchive', rar: 'fileArchive', '7z': 'fileArchive',
};

/** The kit icon name of an attachment row. */
export function attachmentIcon(att) {
  if (att?.kind === 'image') return 'image';
  const name = String(att?.file_name ?? '');
  const dot = name.lastIndexOf('.');
  const ext = (dot >= 0 ? name.slice(dot + 1) : name).toLowerCase();
  return Object.prototype.hasOwnProperty.call(ICON_BY_EXT, ext) ? ICON_BY_EXT[ext] : 'paperclip';
}

function iconNode(att) {
  const name = attachmentIcon(att);
  const node = el('span', 'att-icon');
  node.dataset.icon = name;
  node.innerHTML = renderIcon(name, { size: 18, flat: true });
  return node;
}

export function formatFileSize(bytes) {
  const n = typeof bytes === 'number' && Number.isFinite(bytes) ? bytes : Number(bytes) || 0;
  if (n < 1024) return `${n} ${t('settings.units.bytes', 'Б')}`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} ${t('settings.units.kb', 'КБ')}`;
  return `${(n / 1048576).toFixed(1)} ${t('settings.units.mb', 'МБ')}`;
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function button(text, className, onClick) {
  const b = el('button', className, text);
  b.type = 'button';
  b.addEventListener('click', onClick);
  return b;
}

// An overlay of its own above the dialog that holds the panel: the kit's modal
// would replace that dialog. Escape closes only this layer.
function overlayLayer(className, onClose) {
  const overlay = el('div', `modal-overlay att-layer ${className}`);
  const close = () => {
    window.removeEventListener('keydown', onKey, true);
    overlay.remove();
    if (onClose) onClose();
  };
  const onKey = (e) => {
    if (e.key !== 'Escape') return;
    e.stopImmediatePropagation();
    e.preventDefault();
    close();
  };
  overlay.addEventListener('mousedown', (e) => {
    if (e.target === overlay) close();
  });
  window.addEventListener('keydown', onKey, true);
  document.body.appendChild(overlay);
  return { overlay, close };
}

function confirmOver({ title, text, confirmText, onConfirm }) {
  const { overlay, close } = overlayLayer('att-confirm-layer');
  const box = el('div', 'modal att-confirm');
  box.setAttribute('role', 'alertdialog');
  box.setAttribute('aria-modal', 'true');
  const head = el('div', 'modal-header');
  head.appendChild(el('div', 'modal-title', title));
  const body = el('div', 'modal-body');
  body.appendChild(el('div', 'confirm-body', text));
  const foot = el('div', 'modal-footer');
  const cancel = button(t('view.clients.act.cancel', 'Отмена'), 'btn', () => close());
  const confirm = button(confirmText, 'btn danger', async () => {
    confirm.disabled = true;
    await onConfirm();
    close();
  });
  foot.append(cancel, confirm);
  box.append(head, body, foot);
  overlay.appendChild(box);
  setTimeout(() => confirm.focus(), 0);
}

function showPreview(reply) {
  const mime = String(reply?.mime ?? '');
  const data = String(reply?.data ?? '');
  if (!/^image\/[\w.+-]+$/i.test(mime) || !/^[A-Za-z0-9+/]*={0,2}$/.test(data)) {
    showError(t('view.clients.att.notImage', 'Файл не похож на изображение'));
    return;
  }
  const { overlay, close } = overlayLayer('att-preview-layer');
  const box = el('div', 'att-preview');
  const img = el('img', 'att-preview__img');
  img.alt = '';
  img.src = `data:${mime};base64,${data}`;
  box.append(img, button(t('view.clients.att.close', 'Закрыть'), 'btn', () => close()));
  overlay.appendChild(box);
}

function readAsBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const text = String(reader.result ?? '');
      const comma = text.indexOf(',');
      resolve(comma >= 0 ? text.slice(comma + 1) : text);
    };
    reader.onerror = () => reject(reader.error ?? new Error('read error'));
    reader.readAsDataURL(file);
  });
}

/** Draws the attachments of one client or lead into the container and loads them. */
export function mountAttachmentsPanel(container, { entityType, entityId } = {}) {
  if (!container) return;
  const suffix = `${entityType}-${entityId}`;
  const box = el('div', 'attachments');
  const head = el('div', 'att-head');
  const input = el('input');
  input.type = 'file';
  input.multiple = true;
  input.hidden = true;
  input.id = `att-input-${suffix}`;
  // The desktop window opens its own dialog and hands the page a handle of the chosen file;
  // in a browser the file's bytes are read by the page and sent.
  const desktop = inDesktopWindow();
  const add = el('label', 'btn small att-add', t('view.clients.att.add', 'Добавить файл'));
  if (!desktop) add.htmlFor = input.id;
  add.tabIndex = 0;
  add.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    if (desktop) add.click();
    else input.click();
  });
  if (desktop) add.addEventListener('click', () => { attachChosen(); });
  head.append(el('div', 'att-title', t('view.clients.att.title', 'Вложения')), add, input);
  const list = el('div', 'att-list');
  list.id = `att-list-${suffix}`;
  box.append(head, list, el('p', 'att-note', t('view.clients.att.syncNote', 'Отметка «Синхр.» пока только сохраняется: файлы на другие устройства не передаются.')));
  container.replaceChildren(box);

  const load = async () => {
    list.replaceChildren(el('div', 'att-empty', t('state.loading', 'Загрузка…')));
    let rows;
    try {
      rows = await listAttachments(entityType, entityId);
    } catch (err) {
      list.replaceChildren(el('div', 'att-empty att-error', errorText(err)));
      return;
    }
    rows = Array.isArray(rows) ? rows : [];
    if (!rows.length) {
      list.replaceChildren(el('div', 'att-empty', t('view.clients.att.empty', 'Вложений пока нет.')));
      return;
    }
    list.replaceChildren(...rows.map(row));
  };

  const row = (att) => {
    const item = el('div', 'att-row');
    item.dataset.id = String(att.id);
    const name = el('span', 'att-name', String(att.file_name ?? ''));
    name.title = String(att.file_name ?? '');

    const sync = el('label', 'att-sync');
    sync.title = t('view.clients.att.syncHint', 'Отметить файл для синхронизации между устройствами. Пока сохраняется только отметка — сам файл на другие устройства не передаётся.');
    const check = el('input');
    check.type = 'checkbox';
    check.checked = att.sync_enabled === true;
    check.dataset.sync = String(att.sync_enabled === true);
    check.addEventListener('change', async () => {
      const wanted = check.checked;
      check.disabled = true;
      try {
        await setAttachmentSync(att.id, wanted);
        check.dataset.sync = String(wanted);
        showToast(wanted
          ? t('view.clients.att.syncOn', 'Файл отмечен для синхронизации (пока сохраняется только отметка)')
          : t('view.clients.att.syncOff', 'Файл только локально'), 'success');
      } catch (err) {
        check.checked = !wanted;
        showError(err);
      } finally {
        check.disabled = false;
      }
    });
    sync.append(check, el('span', '', t('view.clients.att.sync', 'Синхр.')));

    const actions = el('div', 'att-actions');
    if (att.kind === 'image') {
      actions.appendChild(button(t('view.clients.att.preview', 'Просмотр'), 'btn small', async () => {
        let reply;
        try {
          reply = await readAttachment(att.id);
        } catch (err) {
          showError(err);
          return;
        }
        showPreview(reply);
      }));
    }
    actions.appendChild(button(t('view.clients.att.open', 'Открыть'), 'btn small', () => {
      openAttachment(att.id).catch(showError);
    }));
    actions.appendChild(button(t('view.clients.att.delete', 'Удалить'), 'btn small danger', () => confirmOver({
      title: t('view.clients.att.delTitle', 'Удаление вложения'),
      text: t('view.clients.att.delText', 'Удалить этот файл? Действие необратимо.'),
      confirmText: t('view.clients.att.delete', 'Удалить'),
      onConfirm: async () => {
        try {
          await deleteAttachment(att.id);
          showToast(t('view.clients.att.deleted', 'Вложение удалено'), 'success');
          await load();
        } catch (err) {
          showError(err);
        }
      },
    })));

    item.append(
      iconNode(att),
      name,
      el('span', 'att-size', formatFileSize(att.size_bytes)),
      sync,
      actions,
    );
    return item;
  };

  const attachChosen = async () => {
    if (add.dataset.busy === '1') return;
    add.dataset.busy = '1';
    try {
      const chosen = await chooseAttachmentFile(t('view.clients.att.chooseTitle', 'Выберите файл для вложения'));
      if (!chosen?.handle) return;
      await addAttachment({
        entity_type: entityType, entity_id: entityId, file_handle: chosen.handle,
        file_name: String(chosen.file_name ?? ''), sync_enabled: false,
      });
      showToast(t('view.clients.att.added', 'Добавлено файлов: {n}', { n: 1 }), 'success');
      await load();
    } catch (err) {
      showError(err);
    } finally {
      delete add.dataset.busy;
    }
  };

  input.addEventListener('change', async () => {
    const files = [...(input.files ?? [])];
    if (!files.length) return;
    let added = 0;
    for (const file of files) {
      try {
        await addAttachmentBytes({
          entity_type: entityType, entity_id: entityId, file_name: file.name ?? '',
          data_base64: await readAsBase64(file), sync_enabled: false,
        });
        added += 1;
      } catch (err) {
        showError(err);
      }
    }
    input.value = '';
    if (added > 0) {
      showToast(t('view.clients.att.added', 'Добавлено файлов: {n}', { n: added }), 'success');
      await load();
    }
  });

  load();
}
