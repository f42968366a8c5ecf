import { test, describe, beforeEach } from 'node:test';
import assert from 'node:assert/strict';

import {
  translate,
  interpolate,
  baseText,
  setLocale,
  initLocale,
  applyUserLocale,
  onLocaleChange,
  getLocale,
  listLocales,
  isRtl,
  localeNativeName,
  pluralForm,
  pickPreferred,
  chooseStartLocale,
  setBundleLoader,
  LOCALES,
} from '../../frontend/js/i18n.js';
import { setTransport } from '../../frontend/js/bridge.js';

const BUNDLES = {
  ru: {
    'nav.view.orders': 'Заказы',
    'view.dashboard.pulse.ordersOf': '{n} из {total}',
    'only.ru': 'Только по-русски',
    'empty.text': '',
  },
  en: { 'nav.view.orders': 'Orders', 'view.dashboard.pulse.ordersOf': '{n} of {total}' },
  de: { 'nav.view.orders': 'Aufträge' },
  fr: {},
};

function fakeStorage() {
  const data = new Map();
  return {
    data,
    getItem: (k) => (data.has(k) ? data.get(k) : null),
    setItem: (k, v) => data.set(k, String(v)),
  };
}

function fakeUser(id) {
  setTransport({
    invoke: (cmd) => Promise.resolve(cmd === 'current_user' ? { ok: true, value: id } : { ok: false, error: { message: 'нет' } }),
    subscribe() {},
  });
}

beforeEach(() => {
  setBundleLoader(async (code) => {
    if (!(code in BUNDLES)) throw new Error('no such module');
    return { default: BUNDLES[code] };
  });
  globalThis.localStorage = fakeStorage();
});

describe('lookup', () => {
  test('current bundle, then Russian, then fallback, then the key', async () => {
    await setLocale('en', { persist: false, notify: false });
    const cases = [
      ['nav.view.orders', 'ignored', 'Orders'],
      ['only.ru', 'fallback', 'Только по-русски'],
      ['nowhere.at.all', 'Запасной текст', 'Запасной текст'],
      ['nowhere.at.all', undefined, 'nowhere.at.all'],
      ['empty.text', 'fallback', ''],
      ['', 'Пусто', 'Пусто'],
      ['', undefined, ''],
    ];
    for (const [key, fallback, expected] of cases) assert.equal(translate(key, undefined, fallback), expected, key);
  });

  test('a language without a bundle falls back to Russian; an unknown code switches to Russian', async () => {
    assert.equal(await setLocale('zh', { persist: false, notify: false }), 'zh');
    assert.equal(translate('nav.view.orders'), 'Заказы');
    assert.equal(await setLocale('xx', { persist: false, notify: false }), 'ru');
    assert.equal(baseText('nav.view.orders'), 'Заказы');
    assert.equal(baseText('nowhere'), null);
  });

  test('before any bundle is loaded, translate gives the fallback or the key', () => {
    assert.equal(translate('nav.view.orders', null, 'Заказы'), 'Заказы');
    assert.equal(translate('nav.view.orders'), 'nav.view.orders');
  });
});

test('interpolation replaces known parameters and leaves missing or null ones in place', async () => {
  const cases = [
    ['{n} из {total}', { n: 3 }, '3 из {total}'],
    ['{n} из {total}', { n: 0, total: null }, '0 из {total}'],
    ['{n} из {total}', undefined, '{n} из {total}'],
    ['{a}{a} {b_1}', { a: 'x', b_1: 2 }, 'xx 2'],
    ['{не} {x-y} {}', { не: 'да', 'x-y': 1 }, 'да {x-y} {}'],
    ['{constructor}', {}, '{constructor}'],
    ['без скобок', { n: 1 }, 'без скобок'],
  ];
  for (const [text, params, expected] of cases) assert.equal(interpolate(text, params), expected, text);
  await setLocale('ru', { persist: false, notify: false });
  assert.equal(translate('view.dashboard.pulse.ordersOf', { n: 3 }), '3 из {total}');
  assert.equal(translate('missing.key', { name: 'Иван' }, 'Привет, {name}'), 'Привет, Иван');
});

describe('plurals', () => {
  const ru = ['лид', 'лида', 'лидов'];
  test('Russian rule', () => {
    const table = { 'лид': [1, 21, 101], 'лида': [2, 3, 4, 22, 104], 'лидов': [0, 5, 11, 12, 14, 111, 112] };
    for (const [form, counts] of Object.entries(table)) {
      for (const n of counts) {
        assert.equal(pluralForm(n, ru, 'ru'), form, `ru ${n}`);
        assert.equal(pluralForm(n, ru, 'uk'), form, `uk ${n}`);
      }
    }
  });

  test('other languages follow their own rule', () => {
    const en = ['lead', 'leads', 'leads'];
    const cases = [
      ['en', 1, en, 'lead'],
      ['en', 21, en, 'leads'],
      ['en', 0, en, 'leads'],
      ['fr', 0, ['prospect', 'prospects', 'prospects'], 'prospect'],
      ['fr', 2, ['prospect', 'prospects', 'prospects'], 'prospects'],
      ['zh', 1, ['个', '个', '个线索'], '个线索'],
      ['ar', 0, { zero: 'z', one: 'o', two: 't', few: 'f', many: 'm', other: 'x' }, 'z'],
      ['ar', 2, { zero: 'z', one: 'o', two: 't', few: 'f', many: 'm', other: 'x' }, 't'],
      ['ar', 5, { zero: 'z', one: 'o', two: 't', few: 'f', many: 'm', other: 'x' }, 'f'],
      ['ar', 11, { zero: 'z', one: 'o', two: 't', few: 'f', many: 'm', other: 'x' }, 'm'],
      ['ar', 100, { one: 'o', other: 'x' }, 'x'],
    ];
    for (const [locale, n, forms, expected] of cases) assert.equal(pluralForm(n, forms, locale), expected, `${locale} ${n}`);
  });

  test('without a locale the current language decides', async () => {
    await setLocale('en', { persist: false, notify: false });
    assert.equal(pluralForm(21, ['lead', 'leads', 'leads']), 'leads');
    await setLocale('ru', { persist: false, notify: false });
    assert.equal(pluralForm(21, ru), 'лид');
  });
});

describe('choosing the language', () => {
  test('preferred languages are cut at the first hyphen', () => {
    const cases = [
      [['en-US', 'ru-RU'], 'en'],
      [['pt-BR'], 'pt'],
      [['ZH-cn'], 'zh'],
      [['sr'], null],
      [[], null],
    ];
    for (const [list, expected] of cases) assert.equal(pickPreferred(list), expected, list.join());
  });

  test('the user choice wins over the device choice, which wins over the system', () => {
    const cases = [
      [{ userCode: 'fr', globalCode: 'de', preferred: ['en'] }, 'fr'],
      [{ userCode: null, globalCode: 'de', preferred: ['en'] }, 'de'],
      [{ userCode: 'xx', globalCode: 'yy', preferred: ['en-GB'] }, 'en'],
      [{ userCode: null, globalCode: null, preferred: ['sr'] }, 'ru'],
    ];
    for (const [input, expected] of cases) assert.equal(chooseStartLocale(input), expected);
  });

  test('a German choice of user 5 is stored globally and for the user; user 7 gets French', async () => {
    fakeUser(null);
    await initLocale();
    await applyUserLocale(5);
    await setLocale('de');
    const store = globalThis.localStorage.data;
    assert.equal(store.get('tarvium.locale'), 'de');
    assert.equal(store.get('tarvium.locale.user.5'), 'de');

    store.set('tarvium.locale.user.7', 'fr');
    setBundleLoader(async (code) => ({ default: BUNDLES[code] ?? {} }));
    assert.equal(await initLocale(), 'de');
    const seen = [];
    const off = onLocaleChange((notice) => seen.push(notice.locale));
    assert.equal(await applyUserLocale(7), 'fr');
    off();
    assert.deepEqual(seen, ['fr']);
    assert.equal(store.get('tarvium.locale'), 'de');
  });

  test('start-up choice writes nothing', async () => {
    fakeUser(null);
    await initLocale();
    assert.equal(globalThis.localStorage.data.size, 0);
  });
});

test('listeners run in order, survive each other and can be removed', async () => {
  const calls = [];
  const offs = [
    onLocaleChange(() => calls.push('a')),
    onLocaleChange(() => {
      throw new Error('boom');
    }),
    onLocaleChange((n) => calls.push(`c:${n.locale}:${n.rtl}:${n.info.native}`)),
  ];
  const warn = console.warn;
  console.warn = () => {};
  try {
    await setLocale('ar');
  } finally {
    console.warn = warn;
  }
  offs.forEach((off) => off());
  await setLocale('en');
  assert.deepEqual(calls, ['a', 'c:ar:true:العربية']);
  assert.equal(typeof onLocaleChange('not a function'), 'function');
  assert.equal(getLocale(), 'en');
});

test('the language table', () => {
  assert.deepEqual(
    listLocales().map((l) => l.code),
    ['ru', 'en', 'uk', 'kk', 'es', 'de', 'fr', 'it', 'pt', 'tr', 'zh', 'ar'],
  );
  listLocales()[0].native = 'changed';
  assert.equal(LOCALES[0].native, 'Русский');
  assert.equal(isRtl('ar'), true);
  assert.equal(isRtl('xx'), false);
  assert.equal(localeNativeName('kk'), 'Қазақша');
  assert.equal(localeNativeName('xx'), 'xx');
});

test('every shipped bundle loads and carries only Russian keys with their placeholders', async () => {
  const ru = (await import('../../frontend/locales/ru.js')).default;
  const placeholders = (t) => [...String(t).matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join();
  for (const { code } of LOCALES) {
    const bundle = (await import(`../../frontend/locales/${code}.js`)).default;
    for (const [key, text] of Object.entries(bundle)) {
      assert.ok(key in ru, `${code}: ${key} is not a Russian key`);
      assert.ok(typeof text === 'string' && text !== '', `${code}: ${key} is empty`);
      assert.equal(placeholders(text), placeholders(ru[key]), `${code}: ${key} placeholders`);
    }
  }
  const en = (await import('../../frontend/locales/en/core.js')).default;
  const ruCore = (await import('../../frontend/locales/ru/core.js')).default;
  assert.deepEqual(Object.keys(en).sort(), Object.keys(ruCore).sort());
});
