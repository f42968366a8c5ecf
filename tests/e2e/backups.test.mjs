// The backups tab as a new owner meets it, in chromium against serve mode: a copy made by the
// button, a later client undone by restoring it, the safety copy the restore leaves, a broken
// copy whose restore keeps the dialog open, a deletion, and the daily copy switched off.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startSignedIn, appDir, artifacts } from './harness.mjs';

let app;
let chrome;
let page;
let problems;

before(async () => {
  ({ app, chrome, page, problems } = await startSignedIn());
  await page.evaluate(() => localStorage.setItem('tarvium.locale', 'ru'));
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.view === 'dashboard', null, { timeout: 20000 });
});

after(async () => {
  await chrome?.close();
  await app?.stop();
});

const api = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);
const toast = (text) => page.locator('#toast', { hasText: text }).waitFor({ state: 'visible' });
const rows = () => page.locator('#panel-backups #backup-table tbody tr');
const clientNames = async () => (await api('listClients')).map((c) => c.full_name).sort();
const backups = () => join(appDir(app.home), 'backups');

// From another view, so the tab drawn is a fresh one with the list as it is now.
async function openBackupsTab() {
  await page.click('[data-view="dashboard"]');
  await page.waitForFunction(() => document.body.dataset.view === 'dashboard');
  await page.click('[data-view="settings"]');
  await page.click('#settings-seg [data-tab="backups"]');
  await page.locator('#panel-backups #backup-create').waitFor();
}

// The row of the newest copy whose file name starts with `prefix`.
async function rowOf(prefix) {
  const paths = await page.$$eval('#panel-backups [data-restore]', (els) => els.map((e) => e.getAttribute('data-restore')));
  const i = paths.findIndex((p) => p.split('/').pop().startsWith(prefix));
  assert.ok(i >= 0, `a ${prefix} copy is listed: ${paths.join(', ')}`);
  return rows().nth(i);
}

test('back up, add a client, restore the copy, and the client made after it is gone', async () => {
  const shop = await api('createShop', { name: 'Салон', address: '', phone: '', responsible_phone: '' });
  const client = (full_name) => ({ full_name, phone: '+79001234567', email: null, delivery_address: '', source: 'direct',
    note: '', company_id: null, shop_id: shop.id });
  await api('createClient', client('Анна До Копии'));

  await openBackupsTab();
  const before = await rows().count();
  await page.click('#backup-create');
  await toast('Резервная копия создана');
  await page.waitForFunction((n) => document.querySelectorAll('#backup-table tbody tr').length === n + 1, before);
  assert.match(await rows().first().locator('td').first().textContent(), /^\d\d\.\d\d\.\d{4} \d\d:\d\d$/);
  assert.match(await rows().first().locator('td').nth(1).textContent(), /^\d[\d\u00a0]*(,\d)? (Б|КБ|МБ)$/);

  await api('createClient', client('Борис После Копии'));
  assert.deepEqual(await clientNames(), ['Анна До Копии', 'Борис После Копии']);

  await rows().first().locator('[data-restore]').click();
  const dialog = page.locator('.modal');
  await dialog.locator('.modal-title', { hasText: 'Восстановление из копии' }).waitFor();
  await dialog.locator('.confirm-body', { hasText: 'Текущая база будет заменена. Продолжить?' }).waitFor();
  await dialog.locator('.modal-footer button', { hasText: 'Восстановить' }).click();
  await toast('База восстановлена из копии');
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(await clientNames(), ['Анна До Копии']);
  // The database as it was before is kept as a copy of its own, listed with the rest.
  await page.locator('#panel-backups [data-restore*="restore_safety_"]').waitFor();
  await page.screenshot({ path: `${artifacts}/backups-restored.png`, animations: 'disabled' });

  // Restoring the safety copy brings the later client back.
  await (await rowOf('restore_safety_')).locator('[data-restore]').click();
  await dialog.locator('.modal-footer button', { hasText: 'Восстановить' }).click();
  // The restore is a job: its confirmation closes when it has ended (the toast may still be the first one's).
  await dialog.waitFor({ state: 'detached' });
  await toast('База восстановлена из копии');
  assert.deepEqual(await clientNames(), ['Анна До Копии', 'Борис После Копии']);
});

test('a broken copy is refused with the dialog left open, and a copy is deleted', async () => {
  writeFileSync(join(backups(), 'broken.db'), 'not a database\n');
  await openBackupsTab();
  await (await rowOf('broken')).locator('[data-restore]').click();
  const dialog = page.locator('.modal');
  const confirm = dialog.locator('.modal-footer button', { hasText: 'Восстановить' });
  await confirm.click();
  await page.locator('#toast.error', { hasText: 'копия повреждена' }).waitFor({ state: 'visible' });
  assert.equal(await confirm.isEnabled(), true);
  await dialog.locator('.modal-footer button', { hasText: 'Отмена' }).click();
  assert.deepEqual(await clientNames(), ['Анна До Копии', 'Борис После Копии']);

  const count = await rows().count();
  await (await rowOf('broken')).locator('[data-delete]').click();
  await dialog.locator('.modal-title', { hasText: 'Удаление копии' }).waitFor();
  await dialog.locator('.modal-footer button', { hasText: 'Удалить' }).click();
  await toast('Резервная копия удалена');
  await page.waitForFunction((n) => document.querySelectorAll('#backup-table tbody tr').length === n - 1, count);
  assert.equal((await page.$$eval('#panel-backups [data-restore]', (els) => els.map((e) => e.getAttribute('data-restore'))))
    .some((p) => p.endsWith('broken.db')), false);
});

test('the settings open on the backups tab when asked, and the daily copy is switched off and on there', async () => {
  await page.click('[data-view="dashboard"]');
  await page.evaluate(async () => (await import('/js/router.js')).navigate('settings', { tab: 'backups' }));
  await page.locator('#panel-backups:not([hidden]) #backup-create').waitFor();
  assert.equal(await page.getAttribute('#settings-seg [data-tab="backups"]', 'aria-selected'), 'true');
  await openBackupsTab();
  const box = page.locator('#backup-auto');
  assert.equal(await box.isChecked(), true);
  await box.uncheck();
  await toast('Автобэкап выключен');
  const ui = () => JSON.parse(readFileSync(join(appDir(app.home), 'ui.json'), 'utf8'));
  assert.equal(ui().auto_backup, false);
  await openBackupsTab();
  assert.equal(await page.locator('#backup-auto').isChecked(), false);
  await page.locator('#backup-auto').check();
  await toast('Автобэкап включён');
  assert.equal(ui().auto_backup, true);
  assert.deepEqual(problems, []);
});
