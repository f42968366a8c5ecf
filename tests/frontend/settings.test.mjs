import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  SETTINGS_TABS, VERTICALS, verticalTitle, profileVertical, themePreview, activeThemeId, imageFileProblem,
  dataUrlProblem, isImageDataUrl, byteSize, formatByteSize, IMAGE_FILE_LIMIT, IMAGE_DATA_URL_LIMIT, backupDate,
} from '../../frontend/js/views/settings-model.js';
import { ACCENT_PRESETS, normalizeAccent, accentFamily, themeChoices } from '../../frontend/js/theme.js';
import { formatDateTime, formatNumber } from '../../frontend/js/kit/format.js';

test('byte sizes: bytes below 1 KiB, KB below 1 MiB, MB above, one decimal at most, written as the kit writes numbers', () => {
  const cases = [
    [0, '0 Б'], [undefined, '0 Б'], [512, '512 Б'], [1024, '1 КБ'], [1536, '1,5 КБ'],
    [612 * 1024, '612 КБ'], [1024 * 1024, '1 МБ'], [12.3 * 1024 * 1024, '12,3 МБ'],
  ];
  for (const [n, text] of cases) assert.equal(formatByteSize(n), text, String(n));
  assert.equal(formatByteSize(1023), `${formatNumber(1023)} Б`);
  assert.deepEqual(byteSize(2048), { amount: formatNumber(2), unit: 'kb' });
  assert.equal(formatByteSize(2048, (u) => ({ kb: 'KB' })[u]), `${formatNumber(2)} KB`);
});

test('a copy\'s time shows in local time to the minute; other text as it came, none as a dash', () => {
  const local = new Date(2025, 2, 14, 9, 30, 5);
  const offset = -local.getTimezoneOffset();
  const sign = offset < 0 ? '-' : '+';
  const p = (n) => String(Math.trunc(Math.abs(n))).padStart(2, '0');
  const stamp = `2025-03-14T09:30:05.123456789${sign}${p(offset / 60)}:${p(offset % 60)}`;
  assert.equal(backupDate(stamp), formatDateTime(new Date(2025, 2, 14, 9, 30).toISOString()));
  assert.match(backupDate(stamp), /09:30/);
  assert.equal(backupDate('вчера'), 'вчера');
  for (const none of ['', null, undefined]) assert.equal(backupDate(none), '—');
});

test('image checks: no file, not an image, size limits at the exact boundaries', () => {
  const cases = [
    [null, 'settings.appearance.errNoFile'],
    [{ type: '', size: 10 }, 'settings.appearance.errNotImage'],
    [{ type: 'application/pdf', size: 10 }, 'settings.appearance.errNotImage'],
    [{ type: 'image/png', size: IMAGE_FILE_LIMIT }, null],
    [{ type: 'image/png', size: IMAGE_FILE_LIMIT + 1 }, 'settings.appearance.errTooBig'],
  ];
  for (const [file, key] of cases) assert.equal(imageFileProblem(file)?.[0] ?? null, key, JSON.stringify(file));

  const url = (len) => `data:image/png;base64,${'A'.repeat(len - 'data:image/png;base64,'.length)}`;
  assert.equal(dataUrlProblem(url(IMAGE_DATA_URL_LIMIT)), null);
  assert.equal(dataUrlProblem(url(IMAGE_DATA_URL_LIMIT + 1))[0], 'settings.appearance.errEncoded');
  assert.equal(dataUrlProblem('data:text/html,<b>')[0], 'settings.appearance.errReadImage');
  for (const [v, ok] of [['data:image/svg+xml,x', true], ['javascript:alert(1)', false], [null, false]]) {
    assert.equal(isImageDataUrl(v), ok, String(v));
  }
});

test('theme section: vertical of the profile, its choices, the active card and preview colours', () => {
  assert.equal(profileVertical(null), 'retail');
  assert.equal(profileVertical({ id: 'beauty/spa' }), 'retail');
  assert.equal(profileVertical({ cluster: 'furniture_franchise' }), 'furniture_franchise');
  assert.equal(verticalTitle('retail'), 'Торговля и производство');
  assert.equal(verticalTitle('furniture_franchise'), 'Мебельная франшиза');
  assert.equal(verticalTitle('tarvium'), null);

  const retail = themeChoices('retail');
  assert.equal(activeThemeId('retail-2', retail), 'retail-2');
  assert.equal(activeThemeId('beauty-1', retail), null, 'a theme of another vertical marks no card');
  assert.equal(activeThemeId(null, retail), null);
  assert.deepEqual(themeChoices('furniture_franchise').map((c) => c.id)[0], 'tarvium-0');

  assert.deepEqual(themePreview('beauty-2'), { bg: '#171410', accent: '#e0b054' });
  assert.deepEqual(themePreview('tarvium-1'), { bg: '#0f1420', accent: '#4f8cff' });
});

test('accent dots: every preset normalises to its own colour, and a typed accent matches its dot', () => {
  for (const p of ACCENT_PRESETS) {
    assert.equal(normalizeAccent(p.color), p.color);
    assert.equal(normalizeAccent(` ${p.id.toUpperCase()} `), p.color);
  }
  assert.equal(normalizeAccent('#ABCDEF'), '#abcdef');
  for (const bad of ['#abc', 'red', '', null]) assert.equal(normalizeAccent(bad), null, String(bad));
  // The amber dot in both schemes, as the body gets it.
  const light = accentFamily('#f59e0b', 'light');
  assert.deepEqual(
    ['--accent-hover', '--accent-strong', '--accent-light', '--accent-solid', '--accent-text'].map((k) => light[k]),
    ['#d08609', '#b07208', '#fef5e7', '#a16807', '#8e5c06'],
  );
  const dark = accentFamily('#f59e0b', 'dark');
  assert.equal(dark['--accent-strong'], '#f8b648');
  assert.equal(dark['--accent-text'], '#f8b648');
});

test('tab strip and verticals keep their fixed order', () => {
  assert.deepEqual(SETTINGS_TABS.map((t) => t.key),
    ['appearance', 'requisites', 'print', 'profile', 'backups', 'about', 'language', 'notify']);
  assert.ok(SETTINGS_TABS.every((t) => t.panelId === `panel-${t.key}` && t.titleKey === `settings.tab.${t.key}`));
  assert.deepEqual(VERTICALS.map((v) => v.id), ['retail', 'beauty', 'services', 'furniture_franchise']);
});

test('clients in the profile preview take the plural form of the interface language', async () => {
  const { setBundleLoader, setLocale } = await import('../../frontend/js/i18n.js');
  const { clientsInBaseText } = await import('../../frontend/js/views/settings/profile.js');
  setBundleLoader((code) => import(`../../frontend/locales/${code}.js`));
  const counts = [1, 3, 5, 21];
  const cases = {
    ru: ['1 клиент в базе', '3 клиента в базе', '5 клиентов в базе', '21 клиент в базе'],
    uk: ['1 клієнт у базі', '3 клієнти у базі', '5 клієнтів у базі', '21 клієнт у базі'],
    en: ['1 client in the database', '3 clients in the database', '5 clients in the database', '21 clients in the database'],
  };
  try {
    for (const [code, expected] of Object.entries(cases)) {
      await setLocale(code, { persist: false, notify: false });
      assert.deepEqual(counts.map(clientsInBaseText), expected, code);
    }
  } finally {
    await setLocale('ru', { persist: false, notify: false });
  }
});

test('requisites: without the right to set the organisation no company is made', async () => {
  const { setTransport } = await import('../../frontend/js/bridge.js');
  const { saveRequisites } = await import('../../frontend/js/views/settings/requisites.js');
  for (const granted of [false, true]) {
    const calls = [];
    setTransport({
      invoke(cmd, args) {
        calls.push(cmd);
        if (cmd === 'check_permission') return Promise.resolve({ ok: true, value: granted && args.codename === 'admin:settings' });
        return Promise.resolve({ ok: true, value: { id: 7 } });
      },
      subscribe() {},
    });
    const saving = saveRequisites(null, { name: 'ООО Ромашка' });
    if (granted) {
      await saving;
      assert.deepEqual(calls, ['check_permission', 'create_company', 'set_org_company']);
    } else {
      await assert.rejects(saving, /admin:settings/);
      assert.deepEqual(calls, ['check_permission']);
    }
  }
});
