// Tabs whose subsystem is not part of this build: each asks its subsystem once and
// shows the calm note, or the error of a subsystem that answered with one.
import { pdfEngineStatus, getNotifySettings } from '../../api.js';
import { mount } from '../../kit.js';
import { loadingLine, isNotYetAvailable, pendingNote, panelError } from './common.js';

async function probeTab(panel, probe, failure) {
  mount(panel, loadingLine());
  try {
    await probe();
  } catch (err) {
    if (!isNotYetAvailable(err)) {
      failure(err);
      return;
    }
  }
  pendingNote(panel);
}

export function renderPrintTab(panel) {
  return probeTab(panel, pdfEngineStatus,
    (err) => panelError(panel, 'state.loadError', 'Ошибка загрузки: {error}', err));
}

export function renderNotifyTab(panel) {
  return probeTab(panel, getNotifySettings,
    (err) => panelError(panel, 'settings.notify.loadError', 'Не удалось загрузить настройки уведомлений: {error}', err));
}
