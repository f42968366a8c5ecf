// The browser the user saves in "Печать PDF" prints, even when TARVIK_CHROME_PATH named another
// at start (here /bin/false, which prints nothing); a reset returns to the environment's. The
// revenue report, drawn by the program itself, needs no browser at all. Files come as downloads.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { startSignedIn, artifacts } from './harness.mjs';

let app;
let chrome;
let page;
let problems;
const downloads = join(artifacts, 'print-browser-downloads');

const call = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);
const attempt = (name, ...args) => page.evaluate(async ([n, a]) => {
  try {
    return { ok: true, value: await (await import('/js/api.js'))[n](...a) };
  } catch (err) {
    return { ok: false, error: typeof err === 'string' ? err : err?.message ?? String(err) };
  }
}, [name, args]);

async function download(action) {
  const [file] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), action()]);
  const path = join(downloads, file.suggestedFilename());
  await file.saveAs(path);
  return path;
}

before(async () => {
  mkdirSync(downloads, { recursive: true });
  ({ app, chrome, page, problems } = await startSignedIn({ locale: 'ru-RU', app: { env: { TARVIK_CHROME_PATH: '/bin/false' } } }));
});

after(async () => {
  await chrome?.close();
  await app?.stop();
});

test('the saved browser prints over the one named outside; a reset returns to it', async () => {
  const shop = (await call('createShop', { name: 'Центр', prefix: 'Ц', address: 'Тверская 1', phone: '+7 495 000-00-00' })).id;
  const client = (await call('createClient', {
    full_name: 'Иванова Анна', phone: '+7 900 111-22-33', email: null, delivery_address: '', source: 'direct', note: '', company_id: null, shop_id: shop,
  })).id;
  const order = (await call('createOrder', { client_id: client, shop_id: shop, status: 'new' })).id;
  await call('setOrderItems', order, [{ product_id: null, custom_name: 'Диван', quantity: 1, price: 1000 }]);

  assert.deepEqual(await call('pdfEngineStatus'), { available: true, path: '/bin/false', source: 'env' });
  const before = await attempt('exportDocument', 'order_blank', order);
  assert.equal(before.ok, false, 'the browser named outside prints nothing');

  assert.deepEqual(await call('setPdfBrowserPath', '/usr/bin/chromium'), { available: true, path: '/usr/bin/chromium', source: 'chosen' });
  assert.deepEqual(await call('pdfEngineStatus'), { available: true, path: '/usr/bin/chromium', source: 'chosen' });
  const printed = await attempt('exportDocument', 'order_blank', order);
  assert.equal(printed.ok, true, printed.error);

  await page.click('#nav [data-view="settings"]');
  await page.click('#settings-seg [data-tab="print"]');
  await page.locator('#panel-print .print-state', { hasText: 'задан вручную' }).waitFor();
  await page.click('#panel-print [data-print-act="reset"]');
  await page.locator('#panel-print .print-state', { hasText: 'задан переменной окружения TARVIK_CHROME_PATH' }).waitFor();
  assert.deepEqual(await call('pdfEngineStatus'), { available: true, path: '/bin/false', source: 'env' });
});

test('the revenue report is drawn and downloaded with no browser at all', async () => {
  // The page is told no browser exists: the report needs none.
  await page.route('**/ipc', async (route) => {
    if (route.request().postDataJSON()?.cmd === 'pdf_engine_status') {
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, value: { available: false, path: null, source: 'none' } }) });
    } else await route.continue();
  });
  await page.evaluate(async () => (await import('/js/profile-state.js')).setCurrentProfile({ id: 'retail/shop', documents: { revenue_report: true } }));
  await page.click('#nav [data-view="orders"]');
  await page.click('#view #exportRevenue');
  await page.locator('.modal .modal-title', { hasText: 'Отчёт по выручке (PDF)' }).waitFor();
  const path = await download(() => page.click('.modal #revenue-pdf-form [type="submit"]'));
  assert.match(path, /revenue_report\.pdf$/);
  const text = execFileSync('pdftotext', ['-layout', path, '-'], { encoding: 'utf8' });
  assert.match(text, /Период: все даты/);
  assert.match(text, /Сформировано: \d\d\.\d\d\.\d{4} \d\d:\d\d/);
  await page.unroute('**/ipc');
  assert.deepEqual(problems, []);
});
