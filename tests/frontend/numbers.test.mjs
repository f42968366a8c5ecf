// Numbers and days as each interface language writes them: what a typed text stores, how a
// stored value is shown in a field and beside it, and what a field refuses.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { setBundleLoader, setLocale } from '../../frontend/js/i18n.js';
import {
  parseNumber, numberProblem, numberInputText, parseDay, isoDayText, dayProblem, parseTime, ltrText,
} from '../../frontend/js/kit/numbers.js';
import { formatMoney, formatNumber, formatDay } from '../../frontend/js/kit/format.js';
import { readFieldValue } from '../../frontend/js/kit/forms.js';

const NB = '\u00a0';
const LANGS = ['ru', 'en', 'uk', 'kk', 'es', 'de', 'fr', 'it', 'pt', 'tr', 'zh', 'ar'];
const COMMA = ['ru', 'uk', 'kk', 'es', 'de', 'fr', 'it', 'pt', 'tr'];
const POINT_GROUPS = ['es', 'de', 'it', 'pt', 'tr'];

setBundleLoader((code) => import(`../../frontend/locales/${code}.js`));
after(() => setLocale('ru', { persist: false, notify: false }));

// [typed, stored in a comma language, stored in a point language]
const TYPED = [
  ['89,90', 89.9, 89.9],
  ['89.90', 89.9, 89.9],
  ['52,52', 52.52, 52.52],
  ['0,5', 0.5, 0.5],
  [',5', 0.5, 0.5],
  ['-12,25', -12.25, -12.25],
  ['\u221212.5', -12.5, -12.5],
  [`1${NB}234,50`, 1234.5, 1234.5],
  ['1 234 567', 1234567, 1234567],
  ['1.234,5', 1234.5, 1234.5],
  ['1,234.5', 1234.5, 1234.5],
  ['12', 12, 12],
  ['  7 ', 7, 7],
  ['٨٩٫٩٠', 89.9, 89.9],
  ['', null, null],
  ['abc', NaN, NaN],
  ['1,2,3', NaN, NaN],
  ['1.2.3', NaN, NaN],
  ['12a', NaN, NaN],
  ['--1', NaN, NaN],
];

test('a typed number stores the same value in every language; a lone separator is a decimal point', () => {
  for (const lang of LANGS) {
    const comma = COMMA.includes(lang);
    for (const [typed, inComma, inPoint] of TYPED) {
      assert.deepEqual(parseNumber(typed, { locale: lang }), comma ? inComma : inPoint, `${lang} ${JSON.stringify(typed)}`);
    }
  }
});

test('groups of three read as thousands only where the language groups with that sign', () => {
  const cases = [
    // typed, languages reading it as thousands, value there, value elsewhere
    ['1.234', POINT_GROUPS, 1234, 1.234],
    ['1,234', ['en', 'zh', 'ar'], 1234, 1.234],
    ['12.345.678', LANGS, 12345678, 12345678],
  ];
  for (const [typed, grouping, asGroups, asDecimal] of cases) {
    for (const lang of LANGS) {
      assert.equal(parseNumber(typed, { locale: lang }), grouping.includes(lang) ? asGroups : asDecimal, `${lang} ${typed}`);
    }
  }
  // A coordinate is never grouped: either sign is its decimal point.
  for (const lang of LANGS) assert.equal(parseNumber('13.405', { locale: lang, grouping: false }), 13.405, lang);
});

test('a stored value shows in a field in the form of the amount beside it', async () => {
  const cases = [
    // language, money field, the amount shown, float field, whole field, a day
    ['ru', `1${NB}234,50`, `1${NB}234,50${NB}₽`, '52,52', '8080', '17.12.2026'],
    ['de', '1.234,50', `1.234,50${NB}₽`, '52,52', '8080', '17.12.2026'],
    ['en', '1,234.50', `1,234.50${NB}₽`, '52.52', '8080', '12/17/2026'],
    ['fr', `1${NB}234,50`, `1${NB}234,50${NB}₽`, '52,52', '8080', '17/12/2026'],
    ['zh', '1,234.50', `1,234.50${NB}₽`, '52.52', '8080', '2026-12-17'],
    ['tr', '1.234,50', `1.234,50${NB}₽`, '52,52', '8080', '17.12.2026'],
    ['ar', '1,234.50', `\u20661,234.50${NB}₽\u2069`, '52.52', '8080', '17/12/2026'],
  ];
  for (const [lang, money, shown, float, whole, day] of cases) {
    await setLocale(lang, { persist: false, notify: false });
    assert.deepEqual(
      [numberInputText(1234.5, { kind: 'money' }), formatMoney(1234.5), numberInputText(52.52), numberInputText(8080, { kind: 'int' }), isoDayText('2026-12-17')],
      [money, shown, float, whole, day], lang);
    // What a field shows reads back as the value it came from.
    assert.equal(parseNumber(money), 1234.5, lang);
    assert.equal(parseDay(day), '2026-12-17', lang);
    assert.equal(formatDay('2026-12-17'), ltrText(day), lang);
  }
  await setLocale('ru', { persist: false, notify: false });
  assert.deepEqual([formatNumber(-2.5), numberInputText(''), numberInputText(null), numberInputText('x')], ['-2,5', '', '', '']);
});

test('a number box reads in the interface language; a hidden value the page wrote stays machine text', async () => {
  const box = (value, type, extra = {}) => ({ value, type: 'text', dataset: { type, num: type, ...extra } });
  const cases = [
    ['de', box('89,90', 'money'), 89.9],
    ['de', box('1.299,00', 'money'), 1299],
    ['en', box('1,299.00', 'money'), 1299],
    ['ru', box('1.5', 'float'), 1.5],
    ['de', box('52,52', 'float', { grouping: 'off' }), 52.52],
    ['de', box('3', 'int'), 3],
    ['de', box('zwei', 'int'), null],
    ['de', { value: '1.125', type: 'hidden', dataset: { type: 'money' } }, 1.125],
  ];
  for (const [lang, control, stored] of cases) {
    await setLocale(lang, { persist: false, notify: false });
    assert.equal(readFieldValue(control), stored, `${lang} ${control.value}`);
  }
  await setLocale('ru', { persist: false, notify: false });
});

test('what a number field refuses, in the interface language', async () => {
  const cases = [
    ['ru', '95', { min: -90, max: 90 }, 'Допустимо от -90 до 90'],
    ['de', '-181', { min: -180, max: 180 }, 'Erlaubt von -180 bis 180'],
    ['ar', '-1', { min: 0 }, 'لا يمكن أن يكون سالبًا'],
    ['en', '0', { kind: 'int', min: 1 }, 'At least 1'],
    ['en', '1.5', { kind: 'int', grouping: false }, 'Enter a whole number, e.g. 1250'],
    ['de', 'zwei', {}, 'Geben Sie eine Zahl ein, z. B. 1.250,5'],
    ['fr', '25', { max: 24 }, 'Au plus 24'],
    ['de', '52,52', { min: -90, max: 90 }, null],
    ['de', '', { min: 1 }, null],
  ];
  for (const [lang, typed, options, message] of cases) {
    await setLocale(lang, { persist: false, notify: false });
    assert.equal(numberProblem(typed, options), message, `${lang} ${typed}`);
  }
  await setLocale('ru', { persist: false, notify: false });
});

test('a typed day is read in the language\'s order; a day that does not exist is refused', async () => {
  const cases = [
    ['de', '17.12.2026', '2026-12-17'],
    ['de', '1.2.26', '2026-02-01'],
    ['en', '12/17/2026', '2026-12-17'],
    ['en', '17/12/2026', NaN],
    ['fr', '17/12/2026', '2026-12-17'],
    ['zh', '2026-12-17', '2026-12-17'],
    ['ru', '2026-12-17', '2026-12-17'],
    ['ru', '31.02.2026', NaN],
    ['ru', '17.12', NaN],
    ['ar', '١٧/١٢/٢٠٢٦', '2026-12-17'],
    ['ru', ' ', null],
  ];
  for (const [lang, typed, day] of cases) assert.deepEqual(parseDay(typed, lang), day, `${lang} ${typed}`);
  await setLocale('de', { persist: false, notify: false });
  assert.equal(dayProblem('12/17/2026'), 'Geben Sie das Datum als TT.MM.JJJJ ein');
  await setLocale('ru', { persist: false, notify: false });
  assert.deepEqual(['9:05', '09.30', '2359', '24:00', '7'].map(parseTime), ['09:05', '09:30', '23:59', NaN, NaN]);
});
