import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { startApp, launchBrowser, openPage, artifacts, listeningPorts } from './harness.mjs';
import { freePort } from './sync_programs.mjs';

let app;
let chrome;
let syncPort;
before(async () => {
  // With sync on, so the manager's cycle emits its event soon after start.
  syncPort = await freePort();
  app = await startApp({ config: { enabled: true, listen_port: syncPort }, env: { TARVIK_SYNC_PAUSE_MS: '500' } });
  chrome = await launchBrowser();
});
after(async () => {
  await chrome?.close();
  await app?.stop();
});

test('the page loads, calls health through the bridge and receives an emitted event', async () => {
  const { page, problems } = await openPage(chrome.browser, app.url);
  // The page took the key from the printed address and dropped it from the address bar.
  assert.equal(new URL(page.url()).search, '');
  await page.waitForFunction(() => document.getElementById('brand-health')?.textContent.includes('0.5.0'));
  assert.equal(await page.textContent('#brand-health'), 'tarvik-desktop 0.5.0');

  const event = await page.evaluate(async () => {
    const { listenEvent } = await import('/js/bridge.js');
    return new Promise((resolve) => {
      listenEvent('sync://updated', (e) => resolve(e.payload));
    });
  });
  assert.equal(typeof event.applied, 'number');
  await page.waitForFunction(() => document.body.dataset.ready === '1', null, { timeout: 10000 });
  await page.screenshot({ path: `${artifacts}/serve-frame.png` });
  assert.deepEqual(problems, []);
});

test('the frame loads without the key and sets no cookie; a call without the key is refused', async () => {
  const plain = await fetch(`${app.origin}/index.html`);
  assert.equal(plain.status, 200);
  assert.equal(plain.headers.get('set-cookie'), null);
  const ipc = await fetch(`${app.origin}/ipc`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tarvik-Bridge': '1' },
    body: JSON.stringify({ cmd: 'health', args: {} }),
  });
  assert.equal(ipc.status, 401);
});

test('the tab keeps the key through a reload, and another loopback port never receives it', async () => {
  const key = new URL(app.url).searchParams.get('token');
  // Another local server the tab visits: its page loads an image and fetches from its own port.
  const seen = [];
  const other = createServer((req, res) => {
    seen.push(`${req.url}\n${req.rawHeaders.join('\n')}`);
    if (req.url === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<img src="/pic.svg"><script>fetch("/data", { credentials: "include" }).then(() => { document.title = "done"; });</script>');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'image/svg+xml' });
    res.end('<svg xmlns="http://www.w3.org/2000/svg"/>');
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  const { page, context } = await openPage(chrome.browser, app.url);
  try {
    const health = () => page.evaluate(async () => (await import('/js/api.js')).health());
    assert.equal(await health(), 'tarvik-desktop 0.5.0');
    await page.reload();
    assert.equal(new URL(page.url()).search, '');
    assert.equal(await health(), 'tarvik-desktop 0.5.0');

    await page.goto(`http://127.0.0.1:${other.address().port}/`);
    await page.waitForFunction(() => document.title === 'done' && document.images[0]?.complete);
    const paths = seen.map((r) => r.split('\n')[0]);
    for (const p of ['/', '/pic.svg', '/data']) assert.ok(paths.includes(p), `${p} in ${paths}`);
    for (const request of seen) {
      assert.doesNotMatch(request, /^cookie$/im);
      assert.ok(!request.includes(key), request);
    }

    await page.goBack();
    assert.equal(await health(), 'tarvik-desktop 0.5.0');
    // A new tab has not seen the printed address.
    const fresh = await context.newPage();
    await fresh.goto(app.origin);
    await assert.rejects(fresh.evaluate(async () => (await import('/js/api.js')).health()), /401/);
  } finally {
    await context.close();
    other.close();
  }
});

test('a tab without the key, or with one the program no longer knows, shows only the message to open the printed address', async () => {
  const open = { ru: 'Откройте адрес, который программа показала при запуске.', en: 'Open the address the program showed when it started.' };
  const restarted = { ru: 'Возможно, программу перезапустили, и адрес изменился.', en: 'The program may have been restarted, so the address has changed.' };
  // A bare address (a new tab, a bookmark) and one whose key is from an earlier start.
  const cases = [
    { lang: 'ru', address: app.origin, lines: ['Tarvik CRM', open.ru] },
    { lang: 'en', address: `${app.origin}/`, lines: ['Tarvik CRM', open.en] },
    { lang: 'ru', address: `${app.origin}/?token=earlier-start`, lines: ['Tarvik CRM', open.ru, restarted.ru] },
    { lang: 'en', address: `${app.origin}/?token=earlier-start`, lines: ['Tarvik CRM', open.en, restarted.en] },
  ];
  const tabs = await Promise.all(cases.map(async (c) => {
    const calls = [];
    const answers = [];
    const tab = await openPage(chrome.browser, 'about:blank', { locale: c.lang === 'en' ? 'en-US' : 'ru-RU' });
    const toBackEnd = (url) => ['/ipc', '/events'].includes(new URL(url).pathname);
    tab.page.on('request', (r) => { if (toBackEnd(r.url())) calls.push(r.url()); });
    tab.page.on('response', (r) => { if (toBackEnd(r.url())) answers.push(r.status()); });
    await tab.page.goto(c.address);
    return { ...c, ...tab, calls, answers };
  }));
  try {
    for (const tab of tabs) {
      await tab.page.waitForSelector('.key-refused .onb-title');
      tab.callsBefore = tab.calls.length;
    }
    // Past the splash's time, when the sign-in gate would have been drawn.
    await new Promise((resolve) => setTimeout(resolve, 5500));
    for (const { lang, address, lines, page, problems, calls, answers, callsBefore } of tabs) {
      const shown = (await page.evaluate(() => document.body.innerText)).split('\n').map((l) => l.trim()).filter(Boolean);
      assert.deepEqual(shown, lines, `${lang} ${address}`);
      assert.equal(await page.getAttribute('html', 'lang'), lang);
      assert.doesNotMatch(await page.evaluate(() => document.body.innerText), /bridge|HTTP|401/);
      if (lines.length === 2) {
        // Without a key the tab asks nothing.
        assert.deepEqual(calls, []);
        assert.deepEqual(problems, []);
      } else {
        // The calls start-up had under way are refused; once the message shows the tab asks nothing.
        assert.ok(answers.length > 0 && answers.every((status) => status === 401), String(answers));
        assert.equal(calls.length, callsBefore, String(calls));
      }
    }
    await tabs[3].page.screenshot({ path: `${artifacts}/serve-key-refused.png` });
  } finally {
    await Promise.all(tabs.map((tab) => tab.context.close()));
  }
});

test('a second instance serves its REST API on a free port of its own', async () => {
  const other = await startApp();
  try {
    const ports = [app, other].map((a) => listeningPorts(a.pid));
    const served = [app, other].map((a) => Number(new URL(a.origin).port));
    const rest = ports.map((list, i) => list.filter((p) => p !== served[i] && p !== syncPort));
    for (const list of rest) assert.equal(list.length, 1, `one REST listener besides the interface: ${ports}`);
    assert.notEqual(rest[0][0], rest[1][0]);
    assert.ok(!rest.flat().includes(18765), 'not the default port');
    for (const [port] of rest) {
      const health = await (await fetch(`http://127.0.0.1:${port}/api/health`)).json();
      assert.equal(health.app, 'tarvik-desktop');
    }
  } finally {
    await other.stop();
  }
});
