import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, launchBrowser, openPage, artifacts } from './harness.mjs';

let app;
let chrome;
before(async () => {
  app = await startApp();
  chrome = await launchBrowser();
});
after(async () => {
  await chrome?.close();
  await app?.stop();
});

test('the page loads, calls health through the bridge and receives an emitted event', async () => {
  const { page, problems } = await openPage(chrome.browser, app.url);
  // The token in the printed address was traded for a cookie and dropped from the address bar.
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

test('requests without the token or from another host name are refused', async () => {
  const plain = await fetch(`${app.origin}/index.html`);
  assert.equal(plain.status, 403);
  const ipc = await fetch(`${app.origin}/ipc`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Tarvik-Bridge': '1' },
    body: JSON.stringify({ cmd: 'health', args: {} }),
  });
  assert.equal(ipc.status, 403);
});
