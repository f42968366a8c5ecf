// Tabs whose subsystem is not part of this build: each asks its subsystem once and
// shows the calm note, or the error of a subsystem that answered with one.
import { listBackups } from '../../api.js';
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

export function renderBackupsTab(panel) {
  return probeTab(panel, listBackups,
    (err) => panelError(panel, 'settings.backups.loadError', 'Ошибка загрузки резервных копий: {error}', err));
}
