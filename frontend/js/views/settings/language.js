// The language tab: one card per interface language.
import { getLocale, listLocales, localeNativeName, setLocale, t } from '../../i18n.js';
import { html, mount, showToast, showError } from '../../kit.js';
import { bindPanel } from './common.js';

/** Draws the language cards; a click on another language switches to it. */
export function renderLanguageTab(panel) {
  const current = getLocale();
  const cards = listLocales().map((l) => {
    const on = l.code === current;
    const meta = l.dir === 'rtl' ? `${l.name} · RTL` : l.name;
    return html`<button type="button" class="${['lang-card', on && 'is-active']}" data-act="language" data-lang-set="${l.code}"
      aria-pressed="${on ? 'true' : 'false'}">
      <span class="lang-native">${l.native}</span>
      <span class="lang-meta">${meta}</span>
      <span class="lang-check">${on ? '✓' : ''}</span>
    </button>`;
  });
  mount(panel, html`<section class="appearance-section" data-section="language">
    <h3 class="section-title">${t('settings.lang.title', 'Язык интерфейса')}</h3>
    <p class="section-hint">${t('settings.lang.hint', 'Выберите язык — он сохранится для вашего аккаунта и применится сразу.')}</p>
    <div class="lang-grid">${cards}</div>
    <p class="lang-current">${t('settings.lang.label', 'Текущий язык')}: <b>${localeNativeName(current)}</b></p>
  </section>`);
  bindPanel(panel, {
    language: (card) => {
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
