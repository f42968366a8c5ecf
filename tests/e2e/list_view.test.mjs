// The kit's list view and its loading step in chromium, mounted into a bare element of the
// served page: escaping, painting in parts, search, filters, empty states and actions.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, launchBrowser, openPage } from './harness.mjs';

let app;
let chrome;
let page;
let problems;

before(async () => {
  app = await startApp();
  chrome = await launchBrowser();
  ({ page, problems } = await openPage(chrome.browser, app.url, { locale: 'ru-RU' }));
  await page.waitForFunction(() => document.readyState === 'complete');
  await installProbe();
});

after(async () => {
  await chrome?.close();
  await app?.stop();
});

// A fresh host element above whatever the page shows, and one list description for the tests.
async function installProbe() {
  await page.evaluate(() => {
    window.probeHost = () => {
      document.getElementById('list-host')?.remove();
      const host = document.createElement('div');
      host.id = 'list-host';
      host.style.cssText = 'position: fixed; inset: 0; z-index: 100000; overflow: auto; background: #fff';
      document.body.append(host);
      window.listSeen = [];
      return host;
    };
    window.probeSpec = (kit, rows) => ({
      className: 'probe-view',
      actions: kit.html`<button type="button" data-act="add">+</button>`,
      search: { id: 'probe-q', placeholder: 'Поиск', label: 'Поиск' },
      filters: [{
        key: 'kind', label: 'Вид', all: 'Все', options: [{ value: 'a', label: 'A' }, { value: 'b', label: 'B' }],
        match: (r, v) => r.kind === v,
      }],
      columns: [
        { title: 'Имя', className: 'strong', cell: (r) => r.name },
        { title: 'Вид', cell: (r) => kit.html`<i>${r.kind}</i>` },
      ],
      rowActions: (r) => [
        { act: 'edit', label: 'Изменить' },
        r.kind === 'b' ? { act: 'drop', label: 'Удалить', tone: 'danger' } : null,
      ],
      rows,
      text: (r) => [r.name],
      empty: {
        none: 'Записей нет',
        filtered: { icon: 'search', title: 'Не найдено', primaryAction: { label: 'Сбросить', dataset: { act: 'reset' } } },
      },
      on: {
        add: (row) => window.listSeen.push(['add', row === undefined]),
        edit: (row) => window.listSeen.push(['edit', row.id]),
        drop: (row, el) => window.listSeen.push(['drop', row.id, el.textContent]),
      },
    });
  });
}

const frames = (n) => page.evaluate((k) => new Promise((done) => {
  const step = (left) => (left ? requestAnimationFrame(() => step(left - 1)) : done());
  step(k);
}), n);

test('a large hostile list paints its first rows at once, the rest by frames, all as text', async () => {
  const first = await page.evaluate(async () => {
    const kit = await import('/js/kit.js');
    const host = window.probeHost();
    const rows = Array.from({ length: 1250 }, (_, i) => ({
      id: i, name: `<img src=x onerror="window.hacked=1">№${i}`, kind: i % 2 ? 'b' : 'a',
    }));
    kit.listView(host, window.probeSpec(kit, rows));
    return { rows: host.querySelectorAll('tbody tr').length, count: host.querySelector('.list-count').textContent };
  });
  assert.deepEqual(first, { rows: 200, count: '1250 из 1250' });
  await page.waitForFunction(() => document.querySelectorAll('#list-host tbody tr').length === 1250);
  const state = await page.evaluate(() => ({
    images: document.querySelectorAll('#list-host img').length,
    hacked: window.hacked ?? null,
    first: document.querySelector('#list-host tbody td.strong').textContent,
    buttons: [...document.querySelectorAll('#list-host tbody tr')].slice(0, 2).map((tr) => tr.querySelectorAll('button').length),
  }));
  assert.deepEqual(state, { images: 0, hacked: null, first: '<img src=x onerror="window.hacked=1">№0', buttons: [1, 2] });
});

test('typing while the rest is painting replaces it; filters narrow; reset brings all back', async () => {
  await page.evaluate(async () => {
    const kit = await import('/js/kit.js');
    const rows = Array.from({ length: 3000 }, (_, i) => ({ id: i, name: `Запись ${i}`, kind: i % 3 ? 'b' : 'a' }));
    const host = window.probeHost();
    kit.listView(host, window.probeSpec(kit, rows));
    // Typed before the first frame, so the paint of all 3000 has only just begun.
    const search = host.querySelector('#probe-q');
    search.value = 'запись 12';
    search.dispatchEvent(new Event('input'));
  });
  await frames(6);
  const rows = () => page.locator('#list-host tbody tr').count();
  // 12, 120…129, 1200…1299: an earlier paint still running would add unmatched rows.
  assert.equal(await rows(), 111);
  assert.equal(await page.textContent('#list-host .list-count'), '111 из 3000');
  await page.selectOption('#list-host [data-filter="kind"]', 'a');
  assert.equal(await page.textContent('#list-host .list-count'), '39 из 3000');
  await page.fill('#probe-q', 'нет такой');
  await page.locator('#list-host td.empty .empty-state', { hasText: 'Не найдено' }).waitFor();
  await page.click('#list-host [data-act="reset"]');
  assert.equal(await page.inputValue('#probe-q'), '');
  assert.equal(await page.inputValue('#list-host [data-filter="kind"]'), '');
  await page.waitForFunction(() => document.querySelectorAll('#list-host tbody tr').length === 3000);
});

test('given an order, the list shows its records sorted; past paintAhead rows wait to be scrolled to', async () => {
  const first = await page.evaluate(async () => {
    const kit = await import('/js/kit.js');
    const host = window.probeHost();
    // Names out of order, with ties that must keep the order they came in.
    const rows = Array.from({ length: 2600 }, (_, i) => ({ id: i, name: `Запись ${String((i * 7919) % 1300).padStart(4, '0')}`, kind: i % 2 ? 'b' : 'a' }));
    const byName = (a, b) => a.name.localeCompare(b.name, 'ru');
    window.probeExpected = rows.slice().sort(byName).map((r) => String(r.id));
    kit.listView(host, { ...window.probeSpec(kit, rows), order: byName, firstRows: 50, rowsPerFrame: 400, paintAhead: 1000 });
    const ids = () => [...host.querySelectorAll('tbody tr')].map((tr) => tr.dataset.id);
    window.probeIds = ids;
    return { ids: ids(), given: rows.slice(0, 3).map((r) => r.id) };
  });
  assert.deepEqual(first.given, [0, 1, 2], 'the records handed over keep their order');
  const expected = await page.evaluate(() => window.probeExpected);
  assert.deepEqual(first.ids, expected.slice(0, 50));
  // 50, then 400 a frame until past 1000, and no more until the last row is seen.
  await page.waitForFunction(() => window.probeIds().length === 1250);
  await frames(6);
  assert.deepEqual(await page.evaluate(() => window.probeIds()), expected.slice(0, 1250));
  await page.evaluate(() => document.querySelector('#list-host tbody tr:last-child').scrollIntoView());
  await page.waitForFunction(() => window.probeIds().length === 1650);
  await page.evaluate(() => document.querySelector('#list-host tbody tr:last-child').scrollIntoView());
  await page.waitForFunction(() => window.probeIds().length === 2050);
  assert.deepEqual(await page.evaluate(() => window.probeIds()), expected.slice(0, 2050));
  // A search looks through every record, sorted, whatever was painted so far.
  await page.fill('#probe-q', 'запись 0007');
  assert.deepEqual(await page.evaluate(() => window.probeIds()), expected.filter((id) => (Number(id) * 7919) % 1300 === 7));
  assert.equal(await page.textContent('#list-host .list-count'), '2 из 2600');
});

test('actions reach their handlers with the row; a list without records shows only its empty block', async () => {
  await page.evaluate(async () => {
    const kit = await import('/js/kit.js');
    kit.listView(window.probeHost(), window.probeSpec(kit, [{ id: 7, name: 'a', kind: 'a' }, { id: 'x"1', name: 'b', kind: 'b' }]));
  });
  await page.click('#list-host tbody tr:nth-child(2) [data-act="edit"]');
  await page.click('#list-host tbody tr:nth-child(2) [data-act="drop"]');
  await page.click('#list-host tbody tr:nth-child(1) [data-act="edit"]');
  await page.click('#list-host .page-actions [data-act="add"]');
  assert.deepEqual(await page.evaluate(() => window.listSeen), [['edit', 'x"1'], ['drop', 'x"1', 'Удалить'], ['edit', 7], ['add', true]]);

  const empty = await page.evaluate(async () => {
    const kit = await import('/js/kit.js');
    const host = window.probeHost();
    kit.listView(host, window.probeSpec(kit, []));
    host.querySelector('[data-act="add"]').click();
    return {
      root: host.firstElementChild.className,
      toolbar: host.querySelectorAll('.list-toolbar, table').length,
      text: host.querySelector('.list-empty .empty').textContent,
      seen: window.listSeen,
    };
  });
  assert.deepEqual(empty, { root: 'list-view probe-view', toolbar: 0, text: 'Записей нет', seen: [['add', true]] });
});

test('loading: a skeleton meanwhile, an error with a working retry, and a later drawing wins', async () => {
  const got = await page.evaluate(async () => {
    const kit = await import('/js/kit.js');
    const host = window.probeHost();
    let release;
    const slow = kit.loadList(host, { load: () => new Promise((r) => { release = r; }), columns: 3 });
    const skeleton = host.querySelectorAll('.list-view.is-loading .skeleton-table__row').length;
    const fast = await kit.loadList(host, { load: async () => 'fresh' });
    release('stale');
    const stale = await slow;

    let retried = 0;
    const failed = await kit.loadList(host, {
      className: 'probe-view',
      load: async () => { throw new Error('нет связи <b>'); },
      errorTitle: 'Не удалось загрузить',
      errorHint: 'Попробуйте снова.',
      retry: () => { retried += 1; },
    });
    host.querySelector('[data-act="retry"]').click();
    return {
      skeleton, fast, stale, failed, retried,
      root: host.firstElementChild.className,
      title: host.querySelector('.empty-state__title').textContent,
      desc: host.querySelector('.empty-state__desc').textContent,
    };
  });
  assert.deepEqual(got, {
    skeleton: 6, fast: 'fresh', stale: null, failed: null, retried: 1, root: 'list-view probe-view',
    title: 'Не удалось загрузить', desc: 'нет связи <b> Попробуйте снова.',
  });
  assert.deepEqual(problems, []);
});

test('first rows alone: the whole count at once, a search waits for every record, a failure offers retry', async () => {
  const got = await page.evaluate(async () => {
    const kit = await import('/js/kit.js');
    const host = window.probeHost();
    const every = Array.from({ length: 500 }, (_, i) => ({ id: i, name: `Запись ${String(i).padStart(3, '0')}`, kind: 'a' }));
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    let arrive;
    const rest = new Promise((r) => { arrive = r; });
    const order = (a, b) => a.name.localeCompare(b.name);
    kit.listView(host, { ...window.probeSpec(kit, every.slice(0, 3).reverse()), order, rest, total: every.length });
    const q = host.querySelector('#probe-q');
    const count = () => host.querySelector('.list-count').textContent;
    const names = () => [...host.querySelectorAll('tbody tr[data-id] td.strong')].map((td) => td.textContent);
    const first = { count: count(), names: names() };
    q.value = 'Запись 499';
    q.dispatchEvent(new Event('input'));
    const typed = { count: count(), loading: host.querySelectorAll('tbody tr.loading-row').length, names: names() };
    arrive(every);
    await rest;
    await frame();
    const found = { count: count(), names: names() };
    host.querySelector('tbody tr[data-id] [data-act="edit"]').click();
    const seen = [...window.listSeen];

    let retried = 0;
    const failing = Promise.reject(new Error('нет связи <b>'));
    kit.listView(window.probeHost(), { ...window.probeSpec(kit, every.slice(0, 2)), rest: failing, total: 9, retry: () => { retried += 1; } });
    await failing.catch(() => {});
    await frame();
    const box = document.getElementById('list-host');
    const failure = box.querySelector('tbody tr.error-row').textContent.replace(/\s+/g, ' ').trim();
    box.querySelector('[data-act="retry"]').click();
    return { first, typed, found, seen, failure, retried };
  });
  assert.deepEqual(got.first, { count: '500 из 500', names: ['Запись 000', 'Запись 001', 'Запись 002'] });
  assert.deepEqual(got.typed, { count: '', loading: 1, names: [] });
  assert.deepEqual(got.found, { count: '1 из 500', names: ['Запись 499'] });
  assert.deepEqual(got.seen, [['edit', 499]]);
  assert.deepEqual([got.failure, got.retried], ['нет связи <b> Повторить', 1]);
  assert.deepEqual(problems, []);
});
