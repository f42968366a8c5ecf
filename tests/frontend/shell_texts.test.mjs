// The frame's texts whose keys are built from a name (themes, accents, verticals, the first
// run's steps): each such key is in the Russian bundle with the text the code falls back to,
// and a loaded language replaces it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setBundleLoader, setLocale } from '../../frontend/js/i18n.js';
import { ACCENT_PRESETS, themeChoices } from '../../frontend/js/theme.js';
import { VERTICALS } from '../../frontend/js/views/settings-model.js';

const ru = (await import('../../frontend/locales/ru.js')).default;
const en = (await import('../../frontend/locales/en.js')).default;

const named = () => [
  ...['tarvium', 'retail', 'beauty', 'services'].flatMap((v) => themeChoices(v).map((c) => [`shell.theme.${c.id}`, c.name])),
  ...ACCENT_PRESETS.map((p) => [`shell.accent.${p.id}`, p.name]),
];

test('theme and accent names: Russian from the bundle, English once English is chosen', async () => {
  setBundleLoader(async (code) => ({ default: code === 'ru' ? ru : en }));
  await setLocale('ru', { persist: false, notify: false });
  for (const [key, name] of named()) assert.equal(ru[key], name, key);
  await setLocale('en', { persist: false, notify: false });
  for (const [key, name] of named()) assert.equal(name, en[key], key);
  await setLocale('ru', { persist: false, notify: false });
});

test('the first run names every vertical and step under its own key', () => {
  for (const v of VERTICALS) {
    assert.equal(ru[`shell.onb.vertical.${v.id}.title`], v.title, v.id);
    assert.equal(ru[`shell.onb.vertical.${v.id}.description`], v.description, v.id);
  }
  for (const step of ['consent', 'cluster', 'profile', 'summary']) assert.ok(ru[`shell.onb.step.${step}`], step);
  for (const mode of ['light', 'dark', 'auto']) assert.ok(ru[`shell.themeMode.${mode}`], mode);
});
