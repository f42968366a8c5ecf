// What the tabs of the settings view share: translated texts, the loading and
// error lines, the calm note of a tab whose subsystem is not built yet, and one
// set of handlers per panel.
import { t } from '../../i18n.js';
import { html, raw, mount, onAction, errorText, isUnavailableError, emptyState, showError } from '../../kit.js';
import { setUiSettings } from '../../api.js';
import { applyUiSettings } from '../../theme.js';

export const loadingLine = () => html`<div class="empty">${t('state.loading', 'Загрузка…')}</div>`;

// A tab whose subsystem this build does not carry yet shows a calm note
// rather than an error.
export const isNotYetAvailable = isUnavailableError;

export function pendingNote(panel) {
  mount(panel, raw(emptyState({
    icon: 'inbox',
    title: t('settings.pending', 'Раздел появится в следующей версии'),
    description: t('settings.pendingHint', 'Эти настройки станут доступны после обновления программы.'),
  })));
}

export function panelError(panel, key, fallback, err) {
  mount(panel, html`<div class="empty">${t(key, fallback, { error: errorText(err) })}</div>`);
}

// A tab's panel stays while the tab is drawn again, so each drawing replaces the handlers of
// the one before and a panel never reacts twice: its buttons' `actions` by data-act
// (onAction), other `events` (a box's change) by type.
const panelUnbinds = new WeakMap();

export function bindPanel(panel, actions, events = {}) {
  panelUnbinds.get(panel)?.();
  const offs = [onAction(panel, actions)];
  for (const [type, fn] of Object.entries(events)) {
    panel.addEventListener(type, fn);
    offs.push(() => panel.removeEventListener(type, fn));
  }
  panelUnbinds.set(panel, () => { for (const off of offs) off(); });
}

/** Stores a whole settings record and applies it; an error toast and false on failure. */
export async function saveAndApplyUiSettings(settings) {
  try {
    await setUiSettings(settings);
  } catch (err) {
    showError(err);
    return false;
  }
  applyUiSettings(settings);
  return true;
}
