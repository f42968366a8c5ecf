// Opening a file the program has just saved: in the program the system gives it, else shown in
// its folder. What the system answers when neither works is in its own language, so the toast
// says it in the interface language and keeps the system's words as its detail.
import { openOrReveal } from './api.js';
import { showToast } from './kit/overlay.js';
import { errorText, text } from './kit/text.js';
import { t } from './i18n.js';

const baseName = (path) => text(path).split(/[\\/]/).filter(Boolean).pop() ?? text(path);

/** Opens `path`; `label` (the file's name by default) names it when it is shown in its folder instead. */
export async function openSavedFile(path, label = baseName(path)) {
  try {
    const how = await openOrReveal(path);
    if (how === 'revealed') showToast(t('view.orders.fileRevealed', '{label}: файл показан в папке', { label }), 'info');
    return how;
  } catch (err) {
    showToast(t('view.orders.openFileError', 'Не удалось открыть файл: {path}', { path: text(path) }), 'error', 6000,
      errorText(err));
    return null;
  }
}
