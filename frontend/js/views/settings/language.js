// The language tab: one card per interface language.
import { getLocale, listLocales, localeNativeName, setLocale, t } from '../../i18n.js';
import { escapeHtml, showToast, showError } from '../../kit.js';
import { et, bindPanel } from './common.js';

/** Draws the language cards; a click on another language switches to it. */
export function renderLanguageTab(panel) {
  const current = getLocale();
  const cards = listLocales().map((l) => {
    const on = l.code === current;
    const meta = l.dir === 'rtl' ? `${l.name} · RTL` : l.name;
    return `<button type="button" class="lang-card${on ? ' is-active' : ''}" data-lang-set="${escapeHtml(l.code)}"
      aria-pressed="${on ? 'true' : 'false'}">
      <span class="lang-native">${escapeHtml(l.native)}</span>
      <span class="lang-meta">${escapeHtml(meta)}</span>
      <span class="lang-check">${on ? '✓' : ''}</span>
    </button>`;
  }).join('');
  panel.innerHTML = `<section class="appearance-section" data-section="language">
    <h3 class="section-title">${et('settings.lang.title', 'Язык интерфейса')}</h3>
    <p class="section-hint">${et('settings.lang.hint', 'Выберите язык — он сохранится для вашего аккаунта и применится сразу.')}</p>
    <div class="lang-grid">${cards}</div>
    <p class="lang-current">${et('settings.lang.label', 'Текущий язык')}: <b>${escapeHtml(localeNativeName(current))}</b></p>
  </section>`;
  bindPanel(panel, {
    click: (event) => {
      const target = event.target instanceof Element ? event.target : null;
      const card = target?.closest('[data-lang-set]');
      if (!card || !panel.contains(card)) return;
      const code = card.getAttribute('data-lang-set');
      if (code === getLocale()) return;
      Promise.resolve(setLocale(code))
        .then(() => {
          renderLanguageTab(panel);
          showToast(t('settings.lang.applied', 'Язык интерфейса изменён'));
        })
        .catch((err) => showError(err));
    },
  });
}
