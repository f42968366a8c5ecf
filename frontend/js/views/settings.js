// The settings view: one strip of tabs over eight panels, each tab drawn by its
// own module under settings/. A tab whose subsystem is not part of this build
// shows a calm note.
import { isRedraw } from '../router.js';
import { SETTINGS_TABS } from './settings-model.js';
import { html, attrs, mount, onAction } from '../kit.js';
import { t } from '../i18n.js';
import { panelError } from './settings/common.js';
import { renderAppearanceTab } from './settings/appearance.js';
import { renderLanguageTab } from './settings/language.js';
import { renderRequisitesTab } from './settings/requisites.js';
import { renderAboutTab } from './settings/about.js';
import { renderPrintTab } from './settings/print.js';
import { renderNotifyTab } from './settings/notify.js';
import { renderBackupsTab } from './settings/backups.js';
import { renderProfileTab } from './settings/profile.js';
import { holdsEach } from '../rights.js';

export { saveAndApplyUiSettings } from './settings/common.js';
export { renderAppearanceTab } from './settings/appearance.js';
export { renderLanguageTab } from './settings/language.js';
export { saveRequisites, renderRequisitesTab, openRequisitesModal } from './settings/requisites.js';
export { showLegalText, renderAboutTab } from './settings/about.js';
export { renderPrintTab } from './settings/print.js';
export { renderNotifyTab } from './settings/notify.js';
export { renderBackupsTab } from './settings/backups.js';
export {
  renderProfileTab, renderProfileCard, refreshProfileCards, applyProfileFromTab, buildProfilePreview,
  generateSampleData, seedHash, distributeStatuses,
} from './settings/profile.js';


// A redraw of the view (a change of language, a sync update) opens this tab again;
// arriving from another view opens the first one, or the tab asked for (`tab`).
let shownTab = SETTINGS_TABS[0].key;

function showTab(container, key) {
  shownTab = key;
  for (const b of container.querySelectorAll('#settings-seg [data-tab]')) {
    const on = b.getAttribute('data-tab') === key;
    b.classList.toggle('is-active', on);
    b.setAttribute('aria-selected', on ? 'true' : 'false');
    b.tabIndex = on ? 0 : -1;
  }
  for (const tab of SETTINGS_TABS) {
    const p = container.querySelector(`#${tab.panelId}`);
    if (p) p.hidden = tab.key !== key;
  }
}

function wireStrip(container) {
  const strip = container.querySelector('#settings-seg');
  onAction(strip, { tab: (btn) => showTab(container, btn.getAttribute('data-tab')) });
  // Arrow keys walk the strip like any tab list.
  strip.addEventListener('keydown', (event) => {
    if (event.key !== 'ArrowRight' && event.key !== 'ArrowLeft') return;
    const buttons = [...strip.querySelectorAll('[data-tab]')];
    const i = buttons.indexOf(document.activeElement);
    if (i < 0) return;
    event.preventDefault();
    const next = buttons[(i + (event.key === 'ArrowRight' ? 1 : buttons.length - 1)) % buttons.length];
    next.focus();
    showTab(container, next.getAttribute('data-tab'));
  });
}

// A tab renderer that throws still leaves a message in its own panel and lets
// the remaining panels fill.
async function fill(panel, fn) {
  if (!panel) return;
  try {
    await fn(panel);
  } catch (err) {
    panelError(panel, 'state.loadError', 'Ошибка загрузки: {error}', err);
  }
}

export async function render(container, { tab } = {}) {
  // The copies and the installation's look are settings of the installation: offered only to
  // whoever may change them.
  const mayChange = (await holdsEach(['admin:settings']))['admin:settings'];
  const tabs = SETTINGS_TABS.filter((x) => mayChange || x.key !== 'backups');
  const known = (key) => tabs.some((x) => x.key === key);
  const open = known(tab) ? tab : isRedraw() && known(shownTab) ? shownTab : tabs[0].key;
  shownTab = open;
  const buttons = tabs.map((tab) => {
    const on = tab.key === open;
    return html`<button type="button" class="${['seg-btn', on && 'is-active']}"
    role="tab" data-act="tab" data-tab="${tab.key}" id="tab-${tab.key}" aria-controls="${tab.panelId}"
    aria-selected="${on ? 'true' : 'false'}" tabindex="${on ? 0 : -1}">${t(tab.titleKey, tab.title)}</button>`;
  });
  const panels = tabs.map((tab) => html`<div class="view-panel" id="${tab.panelId}" role="tabpanel"
    aria-labelledby="tab-${tab.key}"${attrs({ hidden: tab.key !== open })}></div>`);
  mount(container, html`<div class="settings-view">
    <div class="seg settings-seg" id="settings-seg" role="tablist">${buttons}</div>
    ${panels}
  </div>`);
  wireStrip(container);
  const panel = (key) => container.querySelector(`#panel-${key}`);

  await fill(panel('appearance'), (p) => renderAppearanceTab(p, mayChange));
  await fill(panel('requisites'), renderRequisitesTab);
  await fill(panel('print'), renderPrintTab);
  await fill(panel('backups'), renderBackupsTab);
  await fill(panel('about'), renderAboutTab);
  await fill(panel('language'), renderLanguageTab);
  await fill(panel('notify'), renderNotifyTab);
  // The theme list depends on the profile's vertical, so applying a profile redraws appearance.
  fill(panel('profile'), (p) => renderProfileTab(p, {
    onApplied: () => fill(panel('appearance'), (p) => renderAppearanceTab(p, mayChange)),
  }));
}
