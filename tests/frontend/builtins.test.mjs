import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';

import { applyUserLocale, getLocale, inSentence, setBundleLoader, setLocale } from '../../frontend/js/i18n.js';
import {
  accountName, fieldLabel, joinedAccountName, keptName, profileDescription, profileName, shownAccounts,
} from '../../frontend/js/kit/builtins.js';
import { generateSampleData } from '../../frontend/js/views/settings/profile-model.js';
import { revenueDaysText } from '../../frontend/js/views/dashboard.js';
import { knownAuditActions } from '../../frontend/js/views/audit.js';

const de = (await import('../../frontend/locales/de.js')).default;
const stored = new Map();

before(async () => {
  globalThis.localStorage = {
    getItem: (k) => (stored.has(k) ? stored.get(k) : null),
    setItem: (k, v) => stored.set(k, String(v)),
  };
  setBundleLoader((code) => import(`../../frontend/locales/${code}.js`));
  await setLocale('ru', { persist: false, notify: false });
});

after(async () => {
  await setLocale('ru', { persist: false, notify: false });
  delete globalThis.localStorage;
});

const inGerman = async (fn) => {
  await setLocale('de', { persist: false, notify: false });
  try {
    return await fn();
  } finally {
    await setLocale('ru', { persist: false, notify: false });
  }
};

test('a built-in name shows translated while it is unchanged, an edited one as edited', async () => {
  const shop = { id: 'retail/shop', name: 'Оптовая и розничная торговля', description: 'Оптовая и розничная торговля: заказы, товары, остатки и точки продаж' };
  const field = (entity_type, field_name, field_label) => fieldLabel({ entity_type, field_name, field_label });
  const cases = [
    ['profile', () => profileName(shop), de['builtin.profile.retail.shop.name']],
    ['profile, no name', () => profileName({ id: 'retail/shop' }), de['builtin.profile.retail.shop.name']],
    ['profile renamed', () => profileName({ ...shop, name: 'Mein Laden' }), 'Mein Laden'],
    ['unknown profile', () => profileName({ id: 'own/thing', name: 'Своё' }), 'Своё'],
    ['unknown profile, no name', () => profileName({ id: 'own/thing' }), 'own/thing'],
    ['description', () => profileDescription(shop), de['builtin.profile.retail.shop.about']],
    ['description edited', () => profileDescription({ ...shop, description: 'Моё описание' }), 'Моё описание'],
    ['seeded floor', () => field('order', 'floor', 'Этаж'), 'Etage'],
    ['seeded lift', () => field('order', 'has_lift', 'Лифт'), 'Aufzug'],
    ['seeded field renamed', () => field('order', 'floor', 'Stockwerk'), 'Stockwerk'],
    ['same word, other entity', () => field('client', 'floor', 'Этаж'), 'Этаж'],
    ['first account', () => accountName({ username: 'admin', full_name: 'Администратор' }), 'Administrator'],
    ['first account, any case, no name', () => accountName({ username: 'Admin', full_name: '' }), 'Administrator'],
    ['first account renamed', () => accountName({ username: 'admin', full_name: 'Chief' }), 'Chief'],
    ['another account of that name', () => accountName({ username: 'boss', full_name: 'Администратор' }), 'Администратор'],
    ['a name joined into a record', () => joinedAccountName('Администратор'), 'Administrator'],
    ['a joined name of someone else', () => joinedAccountName('Anna'), 'Anna'],
    ['no joined name', () => joinedAccountName(null), ''],
  ];
  const shown = await inGerman(() => cases.map(([what, fn]) => [what, fn()]));
  assert.deepEqual(shown, cases.map(([what, , want]) => [what, want]));
  // In Russian a built-in name is the stored one.
  assert.equal(profileName(shop), shop.name);
  assert.equal(accountName({ username: 'admin', full_name: 'Администратор' }), 'Администратор');
});

test('lists carry the shown name, and a form left as shown keeps the built-in one', async () => {
  await inGerman(() => {
    const users = [{ id: 1, username: 'admin', full_name: 'Администратор' }, { id: 2, username: 'anna', full_name: 'Anna' }];
    assert.deepEqual(shownAccounts(users).map((u) => u.full_name), ['Administrator', 'Anna']);
    assert.equal(users[0].full_name, 'Администратор', 'the loaded record is left as stored');
    const cases = [
      ['Administrator', 'Администратор'],
      [' Administrator ', 'Администратор'],
      ['Chefin', 'Chefin'],
    ];
    for (const [typed, saved] of cases) assert.equal(keptName(typed, 'Administrator', 'Администратор'), saved, typed);
  });
});

test('every profile the program ships has its name and description in the builtins bundle', () => {
  const root = new URL('../../resources/profiles/', import.meta.url);
  const ru = (() => import('../../frontend/locales/ru/builtins.js'))();
  return ru.then(({ default: words }) => {
    let count = 0;
    for (const cluster of readdirSync(root)) {
      for (const file of readdirSync(new URL(`${cluster}/`, root))) {
        const p = JSON.parse(readFileSync(new URL(`${cluster}/${file}`, root), 'utf8'));
        const key = `builtin.profile.${p.id.replace('/', '.')}`;
        assert.equal(words[`${key}.name`], p.name, p.id);
        assert.equal(words[`${key}.about`], p.description, p.id);
        count += 1;
      }
    }
    assert.equal(count, 25);
  });
});

test('the preview\'s sample people and goods are in the interface language, the figures the same', async () => {
  const profile = { id: 'services/tire', cluster: 'services' };
  const ru = generateSampleData(profile, { sample: 26 });
  for (const [code, cyrillic] of [['de', false], ['ar', false], ['zh', false], ['uk', true]]) {
    await setLocale(code, { persist: false, notify: false });
    const other = generateSampleData(profile, { sample: 26 });
    assert.deepEqual(other.sample_orders.map((o) => [o.no, o.amount, o.status]), ru.sample_orders.map((o) => [o.no, o.amount, o.status]), code);
    for (const o of other.sample_orders) {
      assert.ok(o.client.trim() !== '' && o.product !== '', code);
      assert.equal(/[\u0400-\u04ff]/.test(`${o.client} ${o.product}`), cyrillic, `${code}: ${o.client} ${o.product}`);
    }
    if (code === 'zh') assert.ok(other.sample_orders.every((o) => !o.client.includes(' ')), 'family name first, no space');
  }
  await setLocale('ru', { persist: false, notify: false });
});

test('days of the revenue line counted in each language\'s plural', async () => {
  const cases = [
    ['ru', 1, 'Выручка, ₽ · 1 день'], ['ru', 3, 'Выручка, ₽ · 3 дня'], ['ru', 11, 'Выручка, ₽ · 11 дней'], ['ru', 21, 'Выручка, ₽ · 21 день'],
    ['de', 1, 'Umsatz, ₽ · 1 Tag'], ['de', 7, 'Umsatz, ₽ · 7 Tage'],
    ['en', 1, 'Revenue, ₽ · 1 day'], ['en', 30, 'Revenue, ₽ · 30 days'],
  ];
  for (const [code, n, want] of cases) {
    await setLocale(code, { persist: false, notify: false });
    assert.equal(revenueDaysText(n), want, `${code} ${n}`);
  }
  await setLocale('ru', { persist: false, notify: false });
});

test('a name inside a sentence: lower case, but German keeps its nouns\' capitals', async () => {
  const cases = [['ru', 'Заказы', 'заказы'], ['en', 'Orders', 'orders'], ['de', 'Aufträge', 'Aufträge'], ['tr', 'İşler', 'işler']];
  for (const [code, name, want] of cases) {
    await setLocale(code, { persist: false, notify: false });
    assert.equal(inSentence(name), want, code);
  }
  await setLocale('ru', { persist: false, notify: false });
});

test('every action the back end writes to the audit log has its words', () => {
  const src = new URL('../../src/', import.meta.url);
  const codes = new Set();
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const at = new URL(entry.name + (entry.isDirectory() ? '/' : ''), dir);
      if (entry.isDirectory()) walk(at);
      else if (entry.name.endsWith('.cpp')) {
        const text = readFileSync(at, 'utf8');
        // write_audit_entry(db, actor, "entity", id, "action", …) and log_contact_access_event(db, actor, "action", …)
        for (const m of text.matchAll(/write_audit_entry\([^;]*?,\s*"[a-z_]+",\s*[^,;]+,\s*"([a-z_]+)"/gs)) codes.add(m[1]);
        for (const m of text.matchAll(/log_contact_access_event\(\s*db,\s*\w+,\s*"([a-z_]+)"/g)) codes.add(m[1]);
        for (const m of text.matchAll(/INSERT INTO audit_log[^;]*?'contact_access',[^;]*?'([a-z_]+)'/gs)) codes.add(m[1]);
      }
    }
  };
  walk(src);
  assert.ok(codes.size >= 10, [...codes].join(' '));
  const known = new Set(knownAuditActions());
  assert.deepEqual([...codes].filter((c) => !known.has(c)), []);
});

test('a language picked before signing in becomes the choice of who signs in', async () => {
  stored.clear();
  stored.set('tarvium.locale.user.7', 'ru');
  await setLocale('de');
  assert.equal(stored.get('tarvium.locale'), 'de', 'kept for the device');
  assert.equal(await applyUserLocale(7), 'de');
  assert.equal(stored.get('tarvium.locale.user.7'), 'de');
  // Later sign-ins on that device follow the user's own choice again.
  await setLocale('ru', { persist: false, notify: false });
  assert.equal(await applyUserLocale(7), 'de');
  assert.equal(getLocale(), 'de');
  await setLocale('ru', { persist: false, notify: false });
  stored.clear();
});
