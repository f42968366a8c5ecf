import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import {
  escapeHtml,
  errorText,
  formatMoney,
  formatNumber,
  formatDateTime,
  formatDay,
  localDay,
  statusLabel,
  statusColor,
  renderIcon,
  fieldWrap,
  selectField,
  numberField,
  moneyField,
  dateField,
  toOptions,
  readFieldValue,
  formToObject,
  emptyState,
  reportEmptyState,
  skeleton,
  isForbiddenError,
} from '../../frontend/js/kit.js';
import { setCurrentProfile } from '../../frontend/js/profile-state.js';
import { factoryDueDate } from '../../frontend/js/views/orders-rules.js';

const NB = '\u00a0';

test('escapeHtml', () => {
  const cases = [
    [`<a href="x" title='y'>&</a>`, '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;'],
    [undefined, ''],
    [null, ''],
    [0, '0'],
    ['Иван', 'Иван'],
  ];
  for (const [input, expected] of cases) assert.equal(escapeHtml(input), expected);
});

describe('formatters', () => {
  test('formatMoney', () => {
    const cases = [
      [1234.5, `1${NB}234,50${NB}₽`],
      ['  1234.5 ', `1${NB}234,50${NB}₽`],
      [null, `0,00${NB}₽`],
      ['', `0,00${NB}₽`],
      [1234567.891, `1${NB}234${NB}567,89${NB}₽`],
      [-5, `-5,00${NB}₽`],
      [-0.001, `0,00${NB}₽`],
      [undefined, '—'],
      ['12,5', '—'],
      ['abc', '—'],
      [{}, '—'],
      [Infinity, '—'],
    ];
    for (const [input, expected] of cases) assert.equal(formatMoney(input), expected, String(input));
  });

  test('formatNumber', () => {
    const cases = [
      [1234.5678, `1${NB}234,568`],
      [1000, `1${NB}000`],
      [2.5, '2,5'],
      [0.1 + 0.2, '0,3'],
      [999, '999'],
      ['7', '7'],
      [null, '0'],
      [undefined, '—'],
      ['1,5', '—'],
    ];
    for (const [input, expected] of cases) assert.equal(formatNumber(input), expected, String(input));
  });

  test('formatDateTime', () => {
    const at = (iso) => {
      const d = new Date(iso);
      const p = (n) => String(n).padStart(2, '0');
      return `${p(d.getDate())}.${p(d.getMonth() + 1)}.${d.getFullYear()} ${p(d.getHours())}:${p(d.getMinutes())}`;
    };
    const cases = [
      ['2024-05-01 09:05', '01.05.2024 09:05'],
      ['2024-05-01T09:05:30', '01.05.2024 09:05'],
      ['  2024-12-31 23:59:59.123  ', '31.12.2024 23:59'],
      ['2024-05-01T09:05:00.123456Z', at('2024-05-01T09:05:00Z')],
      ['2024-05-01T09:05:00+03:00', at('2024-05-01T06:05:00Z')],
      // A plain date is a calendar day: that day in every time zone, with no time.
      ['2024-05-01', '01.05.2024'],
      [' 2024-12-31 ', '31.12.2024'],
      ['', '—'],
      [null, '—'],
      [undefined, '—'],
      ['вчера', 'вчера'],
      ['2024-02-30', '2024-02-30'],
      ['May 1 2024', 'May 1 2024'],
    ];
    for (const [input, expected] of cases) assert.equal(formatDateTime(input), expected, String(input));
  });

  test('a calendar day reads the same in far-apart time zones; a moment takes the local day', () => {
    const zone = process.env.TZ;
    try {
      for (const [tz, createdDay] of [['America/New_York', '2026-12-15'], ['Asia/Kamchatka', '2026-12-16']]) {
        process.env.TZ = tz;
        assert.deepEqual([formatDateTime('2026-12-16'), formatDay('2026-12-16'), formatDay('2026-12-16T09:30')],
          ['16.12.2026', '16.12.2026', '16.12.2026'], tz);
        // 03:00 UTC on the 16th is still the 15th in New York.
        assert.equal(localDay(new Date('2026-12-16T03:00:00Z')), createdDay, tz);
        assert.equal(factoryDueDate({ created_at: '2026-12-16T03:00:00.123456789+00:00' }),
          createdDay === '2026-12-15' ? '2026-12-29' : '2026-12-30', tz);
      }
    } finally {
      if (zone === undefined) delete process.env.TZ;
      else process.env.TZ = zone;
    }
    assert.deepEqual([formatDay(''), formatDay(null), formatDay('вчера')], ['—', '—', 'вчера']);
  });

  test('errorText', async () => {
    const { setBundleLoader, setLocale } = await import('../../frontend/js/i18n.js');
    setBundleLoader((code) => import(`../../frontend/locales/${code}.js`));
    await setLocale('ru', { persist: false, notify: false });
    const cases = [
      [{ message: 'задания недоступны', kind: 'not_found', code: 'jobs.unavailable', params: {} }, 'Фоновые задания сейчас недоступны'],
      // An error without a code, or with one this page does not know, shows its text.
      [{ message: 'база данных: занята', kind: 'db' }, 'база данных: занята'],
      [{ message: 'что-то новое', kind: 'other', code: 'no.such_code', params: {} }, 'что-то новое'],
      // A right by its name, a field by its word, a custom field's label and a value as sent.
      [{ message: 'доступ запрещён: order:view', kind: 'forbidden', code: 'access.denied', params: { permission: 'order:view' } },
        'Доступ запрещён: нужно право «Просмотр заказов»'],
      [{ message: 'x', code: 'field.too_long', params: { field: 'full_name', max: 1000 } }, 'Поле «ФИО» слишком длинное: не больше 1000 символов'],
      [{ message: 'x', code: 'field.not_in_options', params: { field: 'Размер', value: 'XXL' } }, 'Поле «Размер»: значение «XXL» не входит в список вариантов'],
      [new Error('сломалось'), 'сломалось'],
      ['bridge: HTTP 500', 'bridge: HTTP 500'],
      [null, 'неизвестная ошибка'],
      [undefined, 'неизвестная ошибка'],
      [42, '42'],
    ];
    for (const [input, expected] of cases) assert.equal(errorText(input), expected);
    await setLocale('de', { persist: false, notify: false });
    assert.equal(errorText(cases[3][0]), 'Zugriff verweigert: dafür ist das Recht „Aufträge ansehen“ nötig');
    // A gone record by the word for its kind; a kind the page has no word for, as sent.
    const gone = (record) => ({ message: 'не найдено: клиент не найден: 7', kind: 'not_found', code: 'record.not_found', params: { record, id: 7 } });
    assert.equal(errorText(gone('clients')), 'Nicht gefunden: Kunde. Möglicherweise wurde der Eintrag gelöscht.');
    assert.equal(errorText(gone('spaceships')), 'Nicht gefunden: spaceships. Möglicherweise wurde der Eintrag gelöscht.');
    // A failed job's error keeps its code (kit/jobs hands it on as the thrown error's).
    const job = Object.assign(new Error('копия повреждена: file is not a database'), { code: 'restore.copy_damaged', params: { detail: 'file is not a database' } });
    assert.match(errorText(job), /^Die Sicherung ist beschädigt/);
    await setLocale('ru', { persist: false, notify: false });
    assert.equal(errorText(gone('orders')), 'Не найдено: заказ. Возможно, запись удалена.');
    // Recognised by the kind alone, never by the words.
    assert.equal(isForbiddenError({ message: 'x', kind: 'forbidden' }), true);
    assert.equal(isForbiddenError({ message: 'доступ запрещён: report:view' }), false);
  });
});

test('status labels and colours, with a profile override', () => {
  setCurrentProfile(null);
  const cases = [
    ['completed', 'order', 'Выполнен', 'green'],
    ['mystery', 'order', 'mystery', 'gray'],
    [undefined, 'order', '—', 'gray'],
    ['new', 'lead', 'new', 'gray'],
  ];
  for (const [status, kind, label, color] of cases) {
    assert.equal(statusLabel(status, kind), label);
    assert.equal(statusColor(status, kind), color);
  }
  setCurrentProfile({ statuses: { order: { pending: { label: 'В очереди', color: 'blue' }, paid: { label: '', color: '' } } } });
  assert.equal(statusLabel('pending'), 'В очереди');
  assert.equal(statusColor('pending'), 'blue');
  assert.equal(statusLabel('paid'), 'Оплачен');
  assert.equal(statusColor('paid'), 'green');
  setCurrentProfile(null);
});

test('icons', () => {
  assert.equal(renderIcon('no-such-icon'), '');
  const a = renderIcon('bell');
  const b = renderIcon('bell');
  const id = (svg) => /id="(ic\d+s)"/.exec(svg)[1];
  assert.notEqual(id(a), id(b));
  assert.match(a, /class="ico ico--vol"/);
  const flat = renderIcon('bell', { flat: true, size: 16, cls: 'x' });
  assert.match(flat, /^<svg class="x" viewBox="0 0 24 24" width="16" height="16"/);
  assert.doesNotMatch(flat, /linearGradient/);
});

describe('form fields', () => {
  test('builders escape values and link labels to their control', () => {
    assert.equal(
      fieldWrap('Имя <b>', '<input id="f-name">', { required: true }),
      '<div class="field"><label for="f-name">Имя &lt;b&gt; <span class="req">*</span></label><input id="f-name"></div>',
    );
    const select = selectField({ name: 'shop', label: 'Точка', value: 3, options: [{ value: 3, label: 'A"' }, { value: 4, label: 'B' }] });
    assert.match(select, /<option value="3" selected>A&quot;<\/option>/);
    assert.match(select, /<option value="" >|<option value="">/);
    assert.match(numberField({ name: 'qty', label: 'Кол-во', min: 0 }), /type="text" inputmode="numeric" dir="ltr".* data-type="int" data-min="0"/);
    assert.match(moneyField({ name: 'p', label: 'Цена', value: 1234.5 }), new RegExp(`data-type="money" data-min="0" value="1${NB}234,50"`));
    const day = dateField({ name: 'd', label: 'Дата', value: '2024-05-01T10:00:00Z' });
    assert.match(day, /<label for="f-d">/);
    assert.match(day, /id="f-d" value="01\.05\.2024" placeholder="ДД\.ММ\.ГГГГ"/);
    assert.match(day, /type="hidden" data-type="date" data-date-value name="d" value="2024-05-01"/);
    assert.deepEqual(toOptions([{ id: 1, name: 'A' }, { id: 2 }, {}], 'id', 'name'), [
      { value: 1, label: 'A' },
      { value: 2, label: '2' },
      { value: undefined, label: '' },
    ]);
    assert.deepEqual(toOptions(null, 'id', 'name'), []);
  });

  test('reading values', () => {
    const control = (value, type = 'text', dataType) => ({ value, type, dataset: dataType ? { type: dataType } : {} });
    const cases = [
      [control('12.7', 'number', 'int'), 12],
      [control('12,5', 'text', 'money'), 12.5],
      [control('3.25', 'number', 'float'), 3.25],
      [control('abc', 'number', 'int'), null],
      [control(''), null],
      [control('2024-05-01', 'date', 'date'), '2024-05-01'],
      [control('7', 'number'), '7'],
      [{ type: 'checkbox', checked: false }, false],
    ];
    for (const [c, expected] of cases) assert.equal(readFieldValue(c), expected);

    const form = {
      elements: [
        { name: 'title', type: 'text', value: 'Заказ', dataset: {} },
        { name: 'qty', type: 'number', value: '2', dataset: { type: 'int' } },
        { name: 'gone', type: 'text', value: 'x', disabled: true, dataset: {} },
        { name: '', type: 'text', value: 'y', dataset: {} },
        { name: 'urgent', type: 'checkbox', checked: true, dataset: {} },
        { name: 'go', type: 'submit', tagName: 'BUTTON', value: '', dataset: {} },
        { name: 'title', type: 'text', value: 'Последний', dataset: {} },
      ],
    };
    assert.deepEqual(formToObject(form), { title: 'Последний', qty: 2, urgent: true });
  });
});

test('empty states and skeletons', () => {
  const html = emptyState({ title: 'Нет <данных>', tone: 'danger', primaryAction: { label: 'Ещё', dataset: { emptyPeriod: '1"' } } });
  assert.match(html, /^<div class="empty-state empty-state--danger" role="alert">/);
  assert.match(html, /Нет &lt;данных&gt;/);
  assert.match(html, /<button type="button" class="btn primary" data-empty-period="1&quot;">Ещё<\/button>/);
  assert.doesNotMatch(html, /empty-state__desc/);

  const top = reportEmptyState('top');
  assert.equal(top.title, 'Нет данных по топу товаров');
  assert.deepEqual(top.primaryAction, { label: 'Изменить период', dataset: { act: 'period', emptyPeriod: '1' } });
  assert.equal(reportEmptyState('unknown', { title: 'X' }).icon, 'chart');
  assert.equal(reportEmptyState('unknown', { title: 'X' }).title, 'X');
  assert.match(emptyState(reportEmptyState('top')), /data-empty-period="1"/);

  const table = skeleton({ rows: 2, cols: 3 });
  const rows = table.match(/skeleton-table__row/g);
  assert.equal(rows.length, 2);
  const widths = [...table.matchAll(/width: (\d+)%/g)].map((m) => Number(m[1]));
  assert.deepEqual(widths, [68, 36, 72, 68, 36, 72]);
  assert.match(table, /<span class="sr-only">Загрузка данных…<\/span>/);
  const list = skeleton({ type: 'list', rows: 2 });
  assert.deepEqual([...list.matchAll(/width: (\d+)%/g)].map((m) => Number(m[1])), [50, 30, 57, 35]);
  assert.equal(skeleton({ type: 'card', cards: 3 }).match(/skeleton-card"/g).length, 3);
});
