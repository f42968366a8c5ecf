// Users, roles and audit screens driven through the sidebar against serve mode.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { startSignedIn, artifacts } from './harness.mjs';

let app;
let chrome;
let page;
let problems;

before(async () => {
  // The daily copy made at start would add an entry of its own to the log the test counts.
  ({ app, chrome, page, problems } = await startSignedIn({ app: { ui: { auto_backup: false } } }));
});

after(async () => {
  await chrome?.close();
  await app?.stop();
});

const call = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);

const ROOT = { users: '#view .admin-view', audit: '#view .audit-view' };

async function openView(key) {
  await page.click(`[data-view="${key}"]`);
  await page.waitForSelector(ROOT[key]);
}

// Runs an action that makes the view draw itself again and waits for the new drawing.
async function redrawn(key, action) {
  const old = await page.$(ROOT[key]);
  await action();
  await page.waitForFunction(([el, sel]) => !el.isConnected && document.querySelector(sel), [old, ROOT[key]]);
}

async function expectToast(text) {
  await page.locator('#toast', { hasText: text }).waitFor({ state: 'visible' });
}

const modal = () => page.locator('.modal');
const userRow = (login) => page.locator('[data-panel="users"] tbody tr', { hasText: login });
const roleRow = (name) => page.locator('[data-panel="roles"] tbody tr', { hasText: name });

test('users: create, assign a role, edit role permissions, delete', async () => {
  await openView('users');
  await userRow('owner').waitFor();
  const total = await page.locator('[data-panel="users"] tbody tr').count();

  // The form's own length check runs before any command.
  await page.click('text=+ Пользователь');
  await modal().locator('.modal-title', { hasText: 'Новый пользователь' }).waitFor();
  await page.fill('.modal [name="username"]', '  kassir ');
  await page.fill('.modal [name="full_name"]', 'Анна Кассирова');
  await page.fill('.modal [name="email"]', 'anna@example.ru');
  await page.fill('.modal [name="password"]', 'abc');
  await page.click('.modal button[type="submit"]');
  await expectToast('Пароль должен быть не короче 4 символов');
  await page.fill('.modal [name="password"]', 'abcd');
  await redrawn('users', () => page.click('.modal button[type="submit"]'));
  await expectToast('Пользователь создан');
  const created = (await call('listUsers')).find((u) => u.username === 'kassir');
  assert.equal(created.full_name, 'Анна Кассирова');
  assert.equal(created.is_active, true);

  // Search matches the full name, case-insensitively, and counts shown of loaded.
  await page.fill('[data-panel="users"] .admin-search', '  КАССИРОВА ');
  assert.equal(await page.textContent('[data-panel="users"] .admin-count'), `1 из ${total + 1}`);
  await page.fill('[data-panel="users"] .admin-search', '');

  // Without trade points only the global choice is offered.
  await userRow('kassir').locator('button', { hasText: 'Роли' }).click();
  await modal().locator('.modal-title', { hasText: 'Роли — Анна Кассирова' }).waitFor();
  await modal().locator('.role-assignments', { hasText: 'Роли не назначены' }).waitFor();
  assert.deepEqual(await modal().locator('[name="shop_id"] option').allTextContents(), ['Везде (глобально)']);
  await modal().locator('button', { hasText: 'Назначить' }).click();
  await expectToast('Выберите роль');
  await modal().locator('[name="role_id"]').selectOption({ label: 'Менеджер по продажам' });
  await redrawn('users', () => modal().locator('button', { hasText: 'Назначить' }).click());
  await expectToast('Роль назначена');
  await modal().locator('.role-assignments .chip', { hasText: 'Менеджер по продажам' }).waitFor();
  assert.equal(await modal().locator('[name="role_id"]').inputValue(), '');
  await page.keyboard.press('Escape');
  assert.equal(await modal().count(), 0);
  await userRow('kassir').locator('.chip', { hasText: 'Менеджер по продажам' }).waitFor();
  const assigned = await call('listUserRoles', created.id);
  assert.deepEqual(assigned.map((a) => [a.role_name, a.shop_id]), [['Менеджер по продажам', null]]);

  // A new role: grant one codename, deny another; the two boxes exclude each other.
  await page.click('.seg-btn[data-tab="roles"]');
  await page.click('text=+ Роль');
  await page.fill('.modal [name="name"]', 'Фасовщик');
  await page.fill('.modal [name="description"]', 'Приёмка и списание');
  await redrawn('users', () => page.click('.modal button[type="submit"]'));
  await expectToast('Роль создана');
  await page.click('.seg-btn[data-tab="roles"]');
  await roleRow('Фасовщик').locator('.badge', { hasText: 'Своя' }).waitFor();
  await roleRow('Фасовщик').locator('button', { hasText: 'Права' }).click();
  await modal().locator('.modal-title', { hasText: 'Права роли — Фасовщик' }).waitFor();
  const rows = modal().locator('.perm-row');
  const [first, second] = [rows.nth(0), rows.nth(1)];
  const [grantCode, denyCode] = [await first.getAttribute('data-codename'), await second.getAttribute('data-codename')];
  await first.locator('[data-kind="grant"]').check();
  await second.locator('[data-kind="grant"]').check();
  await second.locator('[data-kind="deny"]').check();
  assert.equal(await second.locator('[data-kind="grant"]').isChecked(), false);
  await page.screenshot({ path: `${artifacts}/users-permissions.png`, animations: 'disabled' });
  await redrawn('users', () => modal().locator('button[type="submit"]').click());
  await expectToast('Права роли «Фасовщик» сохранены');
  const role = (await call('listRoles')).find((r) => r.name === 'Фасовщик');
  const stored = await call('listRolePermissions', role.id);
  assert.deepEqual(stored.map((p) => [p.codename, p.denied]).sort(), [[grantCode, false], [denyCode, true]].sort());
  await page.click('.seg-btn[data-tab="roles"]');
  assert.equal((await roleRow('Фасовщик').locator('td.num').textContent()).trim(), '1');
  // Seeded roles can be renamed but never deleted.
  assert.equal(await roleRow('Менеджер по продажам').locator('button', { hasText: 'Удалить' }).count(), 0);
  await page.screenshot({ path: `${artifacts}/users-roles.png`, fullPage: true, animations: 'disabled' });

  // Taking the role away again, from the same dialog.
  await page.click('.seg-btn[data-tab="users"]');
  await userRow('kassir').locator('button', { hasText: 'Роли' }).click();
  await redrawn('users', () => modal().locator('.role-assignments .chip-x').click());
  await expectToast('Роль снята');
  await modal().locator('.role-assignments', { hasText: 'Роли не назначены' }).waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await userRow('kassir').locator('.chip').count(), 0);

  // Deleting the user.
  await page.screenshot({ path: `${artifacts}/users-list.png`, fullPage: true, animations: 'disabled' });
  await userRow('kassir').locator('button', { hasText: 'Удалить' }).click();
  await modal().locator('.confirm-body', { hasText: 'Удалить пользователя «kassir»?' }).waitFor();
  await redrawn('users', () => modal().locator('.modal-footer button', { hasText: 'Удалить' }).click());
  await expectToast('Пользователь удалён');
  assert.equal(await userRow('kassir').count(), 0);
  assert.equal((await call('listUsers')).some((u) => u.username === 'kassir'), false);
  assert.deepEqual(problems, []);
});

function findDb(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isFile() && entry.name === 'tarvik.db') return path;
    if (entry.isDirectory()) {
      const found = findDb(path);
      if (found) return found;
    }
  }
  return null;
}

test('audit: entries listed, filtered and shown in detail', async () => {
  // The log is written by actions not reachable from these screens, so the test seeds it.
  const owner = (await call('listUsers')).find((u) => u.username === 'owner');
  const rows = [
    ['client', '17', 'update', '{"phone":{"new":"+7 900 000-00-02","old":"+7 900 000-00-01"}}', owner.id, '10.0.0.5', '2025-01-10T09:30:00+00:00'],
    ['order', '5', 'create', '{}', owner.id, '', '2025-01-31T23:10:00+00:00'],
    // Codes this version does not know (written by a newer one) show as they are.
    ['gadget', '3', 'calibrate', '{}', null, '', '2025-02-01T00:10:00+00:00'],
  ];
  const values = rows.map((r) => `(${r.map((v) => (v === null ? 'NULL' : `'${v}'`)).join(', ')})`).join(', ');
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', findDb(app.home),
    `INSERT INTO audit_log (entity_type, entity_id, action, changes, user_id, user_ip, timestamp) VALUES ${values};`]);

  await openView('audit');
  const tableRows = page.locator('.audit-table tbody tr');
  await tableRows.first().waitFor();
  assert.equal(await page.textContent('.audit-count'), 'Показано: 3');
  assert.deepEqual(await tableRows.locator('td:nth-child(4)').allTextContents(), ['gadget', 'Заказ', 'Клиент']);
  assert.equal(await tableRows.nth(0).locator('.badge.gray').textContent(), 'calibrate');
  assert.equal(await page.textContent('.audit-paging'), 'Конец списка.');
  await page.screenshot({ path: `${artifacts}/audit-list.png`, fullPage: true, animations: 'disabled' });

  // One filter at a time, each sent on "Применить".
  const cases = [
    { set: { action: 'update' }, shown: ['Клиент'] },
    { set: { entity_type: 'order' }, shown: ['Заказ'] },
    { set: { date_from: '2025-01-31', date_to: '2025-01-31' }, shown: ['Заказ'] },
    { set: { date_from: '2026-01-01' }, shown: [] },
  ];
  for (const { set, shown } of cases) {
    await redrawn('audit', () => page.click('.audit-filters [data-act="reset"]'));
    for (const [name, value] of Object.entries(set)) {
      const control = page.locator(`.audit-filters [name="${name}"]`);
      // A day is typed into the box beside its value, as the interface writes it.
      if (name.startsWith('date')) await page.locator(`.audit-filters [data-date-box]:has([name="${name}"]) [data-date-text]`).fill(value.split('-').reverse().join('.'));
      else await control.selectOption(value);
    }
    await redrawn('audit', () => page.click('.audit-filters button[type="submit"]'));
    assert.equal(await page.textContent('.audit-count'), `Показано: ${shown.length}`);
    if (shown.length) {
      assert.deepEqual(await tableRows.locator('td:nth-child(4)').allTextContents(), shown, JSON.stringify(set));
    } else {
      await page.locator('.audit-results .empty', { hasText: 'Записей журнала по заданным условиям нет.' }).waitFor();
      assert.equal(await page.locator('.audit-paging').count(), 0);
    }
  }

  // The filters survive leaving the view and coming back.
  await openView('users');
  await openView('audit');
  assert.equal(await page.inputValue('.audit-filters [name="date_from"]'), '2026-01-01');
  await redrawn('audit', () => page.click('.audit-filters [data-act="reset"]'));

  await tableRows.nth(2).locator('button', { hasText: 'Детали' }).click();
  await modal().locator('.modal-title', { hasText: 'Изменение #' }).waitFor();
  assert.deepEqual(await modal().locator('.audit-changes tbody td').allTextContents(),
    ['phone', '+7 900 000-00-01', '+7 900 000-00-02']);
  await modal().locator('.audit-raw summary').click();
  await page.screenshot({ path: `${artifacts}/audit-details.png`, animations: 'disabled' });
  await page.keyboard.press('Escape');
  await tableRows.nth(1).locator('button', { hasText: 'Детали' }).click();
  await modal().locator('.empty', { hasText: 'В этой записи нет данных об изменениях.' }).waitFor();
  assert.equal((await modal().locator('.audit-raw pre').textContent()).trim(), '{}');
  await page.keyboard.press('Escape');

  // A full page offers the next one; the next one ends the list.
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', findDb(app.home),
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 198)
     INSERT INTO audit_log (entity_type, entity_id, action, changes, timestamp)
     SELECT 'product', i, 'update', '{}', '2025-03-01T10:00:00+00:00' FROM n;`]);
  await redrawn('audit', () => page.click('.audit-filters [data-act="reset"]'));
  assert.equal(await page.textContent('.audit-count'), 'Показано: 200');
  await page.click('.audit-paging button', { hasText: 'Показать ещё' });
  await page.locator('.audit-paging', { hasText: 'Конец списка.' }).waitFor();
  assert.equal(await page.textContent('.audit-count'), 'Показано: 201');
  assert.equal(await tableRows.count(), 201);
  assert.deepEqual(problems, []);
});
