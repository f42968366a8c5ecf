import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  accentFamily,
  appliedThemeId,
  normalizeAccent,
  normalizeUiSettings,
  resolveScheme,
  themeChoices,
  verticalKey,
} from '../../frontend/js/theme.js';

test('manual accent family for both schemes', () => {
  const light = accentFamily('#f59e0b', 'light');
  assert.deepEqual(light, {
    '--accent': '#f59e0b',
    '--accent-hover': '#d08609',
    '--accent-strong': '#b07208',
    '--accent-light': '#fef5e7',
    '--accent-rgb': '245, 158, 11',
    '--accent-solid': '#a16807',
    '--accent-text': '#8e5c06',
    '--accent-fg': '#ffffff',
  });
  const dark = accentFamily('#f59e0b', 'dark');
  assert.equal(dark['--accent-strong'], '#f8b648');
  assert.equal(dark['--accent-text'], '#f8b648');
  assert.equal(dark['--accent-light'], 'rgba(245, 158, 11, 0.16)');
});

test('accent, theme id, scheme and vertical rules', () => {
  const accents = [[' INDIGO ', '#6366f1'], ['#ABCDEF', '#abcdef'], ['#abc', null], ['red', null], ['', null], [7, null]];
  for (const [input, expected] of accents) assert.equal(normalizeAccent(input), expected, String(input));

  const themes = [['tarvium-3', 'tarvium-3'], ['retail-2', 'tarvium-2'], ['beauty-7', 'tarvium-1'], ['tarvium-9', 'tarvium-1'], [null, 'tarvium-1']];
  for (const [input, expected] of themes) assert.equal(appliedThemeId(input), expected, String(input));

  assert.equal(resolveScheme('auto', true), 'dark');
  assert.equal(resolveScheme('auto', false), 'light');
  assert.equal(resolveScheme('sepia', true), 'light');

  const profiles = [
    [{ cluster: 'beauty' }, 'beauty'],
    [{ id: 'korfa/x' }, 'furniture_franchise'],
    [{ id: 'services/tire' }, 'services'],
    [{ cluster: 'space', subtype: 'x' }, 'tarvium'],
    [null, 'tarvium'],
  ];
  for (const [profile, expected] of profiles) assert.equal(verticalKey(profile), expected);

  assert.deepEqual(themeChoices('furniture_franchise')[0], { id: 'tarvium-0', name: 'Тарвиум' });
  assert.deepEqual(themeChoices('beauty')[3], { id: 'beauty-3', name: 'Тиль' });
});

test('the settings copy keeps unknown fields and the stored theme as given', () => {
  const copy = normalizeUiSettings({ theme_mode: 'x', theme: 'retail-2', compact_mode: 1, logo: 'http://x', background: 'data:image/png;base64,AA', auto_backup: false, extra: 1 });
  assert.deepEqual(copy, {
    theme_mode: 'light',
    theme: 'retail-2',
    accent_color: null,
    compact_mode: true,
    logo: null,
    background: 'data:image/png;base64,AA',
    auto_backup: false,
    extra: 1,
  });
});
