// The one list of sections: every entry is complete and agrees with the Russian bundles, so
// the sidebar, the title bar, the palette and the placeholders all read the same names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { GROUPS, SECTIONS, isView, section, viewIcon } from '../../frontend/js/sections.js';
import { ICONS } from '../../frontend/js/kit/icons.js';
import { VIEW_RIGHTS } from '../../frontend/js/rights.js';

const ru = (await import('../../frontend/locales/ru.js')).default;
// Sections drawn by the router's placeholder until their views are written.
const NOT_YET_WRITTEN = ['email'];

test('each section has one key, a known group and icon, and its texts in the Russian bundle', () => {
  const keys = SECTIONS.map((s) => s.key);
  assert.equal(new Set(keys).size, keys.length);
  const groups = new Set(GROUPS.map((g) => g.key));
  for (const s of SECTIONS) {
    assert.ok(s.group === null || groups.has(s.group), `${s.key} group`);
    assert.ok(Object.hasOwn(ICONS, s.icon), `${s.key} icon`);
    assert.equal(ru[`nav.view.${s.key}`], s.title, `${s.key} title`);
    assert.equal(ru[`shell.about.${s.key}`], s.about, `${s.key} about`);
    const module = new URL(`../../frontend/js/views/${s.key}.js`, import.meta.url);
    assert.equal(existsSync(module), !NOT_YET_WRITTEN.includes(s.key), `${s.key} module`);
  }
  for (const g of GROUPS) {
    assert.equal(ru[`nav.group.${g.key}`], g.label, g.key);
    assert.ok(SECTIONS.some((s) => s.group === g.key), `${g.key} has sections`);
  }
});

test('a group\'s sections sit together, so the sidebar draws each label once', () => {
  const order = SECTIONS.map((s) => s.group).filter((g) => g !== null);
  const seen = [];
  for (const g of order) if (seen.at(-1) !== g) seen.push(g);
  assert.deepEqual(seen, GROUPS.map((g) => g.key));
});

test('lookups and the rights table come from the list', () => {
  const cases = [['orders', true, 'orders'], ['nope', false, 'folder'], [undefined, false, 'folder']];
  for (const [key, known, icon] of cases) {
    assert.equal(isView(key), known, String(key));
    assert.equal(viewIcon(key), icon, String(key));
    assert.equal(section(key) !== null, known, String(key));
  }
  assert.deepEqual(VIEW_RIGHTS, Object.fromEntries(SECTIONS.filter((s) => s.rights.length).map((s) => [s.key, s.rights])));
  assert.deepEqual(VIEW_RIGHTS.users, ['admin:users', 'admin:roles']);
});
