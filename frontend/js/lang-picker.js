// The language choice of the screens before the frame can be reached (sign-in, registration,
// joining, the first run): a list of the interface languages under their own names. A choice
// is kept for this device as the settings keep it; `redraw` draws the screen again in it.
import { getLocale, listLocales, setLocale, t } from './i18n.js';

export function languagePicker(redraw) {
  const wrap = document.createElement('label');
  wrap.className = 'onb-lang';
  const caption = document.createElement('span');
  caption.className = 'onb-lang-caption';
  const select = document.createElement('select');
  select.className = 'onb-lang-select';
  select.dataset.langPicker = '1';
  for (const l of listLocales()) {
    const option = document.createElement('option');
    option.value = l.code;
    option.textContent = l.native;
    option.lang = l.code;
    select.appendChild(option);
  }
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
  wrap.append(caption, select);
  return wrap;
}
