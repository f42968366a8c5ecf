// The language choice of the screens before the frame can be reached (sign-in, registration,
// joining, the first run): a list of the interface languages under their own names. A choice
// is kept for this device as the settings keep it; `redraw` draws the screen again in it.
import { getLocale, listLocales, setLocale, t } from './i18n.js';
import { fragment, html } from './kit/html.js';

export function languagePicker(redraw) {
  const wrap = fragment(html`<label class="onb-lang"><span class="onb-lang-caption"></span><select class="onb-lang-select" data-lang-picker="1">${
    listLocales().map((l) => html`<option value="${l.code}" lang="${l.code}">${l.native}</option>`)
  }</select></label>`).firstElementChild;
  const caption = wrap.querySelector('.onb-lang-caption');
  const select = wrap.querySelector('select');
  const label = () => {
    caption.textContent = t('shell.lang.pick', 'Язык');
    select.setAttribute('aria-label', t('shell.lang.pickAria', 'Язык интерфейса'));
    select.value = getLocale();
  };
  label();
  select.addEventListener('change', () => {
    Promise.resolve(setLocale(select.value))
      .then(() => {
        label();
        redraw?.();
      })
      .catch((err) => console.warn('language switch failed:', err));
  });
  return wrap;
}
