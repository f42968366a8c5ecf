// What the tabs of the settings view share: translated texts, the loading and
// error lines, and one set of handlers per panel.
import { t } from '../../i18n.js';
import { html, mount, onAction, errorText, showError } from '../../kit.js';
import { setUiSettings } from '../../api.js';
import { applyUiSettings } from '../../theme.js';

export const loadingLine = () => html`<div class="empty">${t('state.loading', 'Загрузка…')}</div>`;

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
