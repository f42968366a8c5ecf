// The backups tab: the copies of the database beside it, a copy made now, a copy
// restored or deleted after confirmation, and the daily copy switched on and off.
import { listBackups, backupDb, restoreBackup, deleteBackup } from '../../api.js';
import { html, attrs, mount, errorText, showToast, showError, confirmDialog, jobProgress, runJob } from '../../kit.js';
import { t } from '../../i18n.js';
import { currentUiSettings } from '../../theme.js';
import { formatByteSize, backupDate } from '../settings-model.js';
import { refreshDatabaseHealth } from '../../db-health.js';
import { loadingLine, bindPanel, saveAndApplyUiSettings } from './common.js';

const sizeText = (bytes) => formatByteSize(bytes, (unit) => ({
  bytes: t('settings.units.bytes', 'Б'),
  kb: t('settings.units.kb', 'КБ'),
  mb: t('settings.units.mb', 'МБ'),
}[unit]));

function table(list) {
  if (list.length === 0) {
    return html`<div class="empty">${t('settings.backups.empty', 'Резервных копий пока нет.')}</div>`;
  }
  const rows = list.map((b) => html`<tr>
    <td><span dir="ltr">${backupDate(b?.created_at)}</span></td>
    <td>${sizeText(b?.size_bytes ?? 0)}</td>
    <td class="actions">
      <button type="button" class="btn small" data-act="restore" data-restore="${b?.path ?? ''}">${t('settings.backups.restore', 'Восстановить')}</button>
      <button type="button" class="btn small danger" data-act="delete" data-delete="${b?.path ?? ''}">${t('settings.backups.delete', 'Удалить')}</button>
    </td>
  </tr>`);
  return html`<div class="table-wrap"><table class="data data-table backups-table">
    <thead><tr>
      <th>${t('settings.backups.colDate', 'Дата')}</th>
      <th>${t('settings.backups.colSize', 'Размер')}</th>
      <th></th>
    </tr></thead>
    <tbody>${rows}</tbody>
  </table></div>`;
}

function confirmAction(panel, path, kind) {
  const restore = kind === 'restore';
  confirmDialog({
    title: restore
      ? t('settings.backups.confirmRestoreTitle', 'Восстановление из копии')
      : t('settings.backups.confirmDeleteTitle', 'Удаление копии'),
    text: restore
      ? t('settings.backups.confirmRestoreText', 'Текущая база будет заменена. Продолжить?')
      : t('settings.backups.confirmDeleteText', 'Удалить выбранную резервную копию безвозвратно?'),
    confirmText: restore ? t('settings.backups.restore', 'Восстановить') : t('settings.backups.delete', 'Удалить'),
    onConfirm: async () => {
      if (restore) {
        await restoreWithProgress(panel, path);
        return;
      }
      await deleteBackup(path);
      showToast(t('settings.backups.deleted', 'Резервная копия удалена'), 'success');
      renderBackupsTab(panel);
    },
  });
}

// The restore is a job: its bar, with "Отменить", shows in the confirmation while it runs. A
// failure leaves the dialog open (thrown to it); a cancel closes it, the database as it was.
async function restoreWithProgress(panel, path) {
  const body = globalThis.document.querySelector('.modal .confirm-body');
  const place = body ? globalThis.document.createElement('div') : null;
  if (place) {
    place.className = 'backup-job';
    body.after(place);
  }
  const job = runJob(() => restoreBackup(path), { kind: 'restore_backup' });
  if (place) jobProgress(place, job);
  try {
    await job.result;
  } catch (err) {
    if (!err?.cancelled) {
      place?.remove();
      throw err;
    }
    showToast(t('jobs.cancelledNothing', 'Отменено — данные не изменены'));
    if (panel.isConnected) renderBackupsTab(panel);
    return;
  }
  showToast(t('settings.backups.restored', 'База восстановлена из копии'), 'success');
  if (panel.isConnected) renderBackupsTab(panel);
}

export async function renderBackupsTab(panel) {
  mount(panel, loadingLine());
  const auto = currentUiSettings()?.auto_backup !== false;
  let list;
  try {
    const reply = await listBackups();
    list = Array.isArray(reply) ? reply : [];
  } catch (err) {
    mount(panel, html`<div class="empty">${t('settings.backups.loadError', 'Ошибка загрузки резервных копий: {error}', { error: errorText(err) })}</div>`);
    return;
  }
  mount(panel, html`<section class="appearance-section" data-section="backups">
    <h3 class="section-title">${t('settings.tab.backups', 'Резервные копии')}</h3>
    <p class="section-hint">${t('settings.backups.hint', 'Копии создаются рядом с базой (каталог «backups»), хранятся последние 10. Ручную копию можно сделать в любой момент, автоматическая — раз в сутки при запущенном приложении.')}</p>
    <div class="backup-actions toolbar">
      <button type="button" class="btn primary" data-act="create" id="backup-create">${t('settings.backups.create', 'Создать копию сейчас')}</button>
      <label class="checkbox-row"><input type="checkbox" id="backup-auto"${attrs({ checked: auto })} />
        <span>${t('settings.backups.autoLabel', 'Автобэкап раз в сутки')}</span></label>
    </div>
    <div id="backup-table">${table(list)}</div>
  </section>`);

  bindPanel(panel, {
    create: async (create) => {
      create.disabled = true;
      try {
        await backupDb(true);
        showToast(t('settings.backups.created', 'Резервная копия создана'), 'success');
        renderBackupsTab(panel);
      } catch (err) {
        // A copy refused as damaged is said in the interface's language, not in the engine's.
        const health = await refreshDatabaseHealth();
        if (health?.damaged) {
          showToast(t('settings.backups.damaged', 'База данных повреждена: копия не прошла проверку и не сохранена, прежние копии не тронуты.'), 'error');
        } else {
          showError(err);
        }
        create.disabled = false;
      }
    },
    restore: (button) => confirmAction(panel, button.getAttribute('data-restore'), 'restore'),
    delete: (button) => confirmAction(panel, button.getAttribute('data-delete'), 'delete'),
  }, {
    change: async (event) => {
      const box = event.target;
      if (!(box instanceof HTMLInputElement) || box.id !== 'backup-auto') return;
      const on = box.checked;
      if (await saveAndApplyUiSettings({ ...currentUiSettings(), auto_backup: on })) {
        showToast(on ? t('settings.backups.autoOn', 'Автобэкап включён') : t('settings.backups.autoOff', 'Автобэкап выключен'));
      } else {
        box.checked = !on;
      }
    },
  });
}
