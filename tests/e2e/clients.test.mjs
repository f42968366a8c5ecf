// Clients, companies and contacts screens and the attachments panel, driven through the
// sidebar against serve mode on a fresh data folder.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { crc32, deflateSync } from 'node:zlib';
import { join } from 'node:path';
import { startSignedIn, artifacts, appDir } from './harness.mjs';

let app;
let chrome;
let page;
let problems;

before(async () => {
  ({ app, chrome, page, problems } = await startSignedIn());
});

after(async () => {
  await chrome?.close();
  await app?.stop();
});

const call = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);

const ROOT = { clients: '#view .clients-view', companies: '#view .companies-view', contacts: '#view .contacts-view' };

async function openView(key) {
  await page.click(`[data-view="${key}"]`);
  await page.waitForFunction((k) => document.body.dataset.view === k, key);
}

// Runs an action that makes the view draw itself again and waits for the new drawing.
async function redrawn(key, action) {
  const old = await page.$(ROOT[key]);
  await action();
  await page.waitForFunction(([el, sel]) => !el.isConnected && document.querySelector(sel), [old, ROOT[key]]);
}

const expectToast = (text) => page.locator('#toast', { hasText: text }).waitFor({ state: 'visible' });
const modal = () => page.locator('.modal').first();
const rows = () => page.locator('#view tbody tr');
const count = () => page.textContent('#count');
const submit = () => page.locator('.modal button[type="submit"]');

// A 4x4 opaque PNG built from scratch, so the preview has real pixels to decode.
function tinyPng() {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(4, 0);
  header.writeUInt32BE(4, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const line = Buffer.from([0, ...Array(4).fill([230, 90, 40]).flat()]);
  const pixels = deflateSync(Buffer.concat(Array(4).fill(line)));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', pixels), chunk('IEND', Buffer.alloc(0)),
  ]);
}

test('clients: create, search by phone, edit, duplicate phone, attachments, delete', async () => {
  const shop = await call('createShop', { name: 'Центральная' });
  await openView('clients');
  await page.locator('#view .empty-state', { hasText: 'Пока нет клиентов' }).waitFor();

  // The form offers the trade points of the catalogue.
  await page.click('text=+ Клиент');
  await modal().locator('.modal-title', { hasText: 'Новый клиент' }).waitFor();
  assert.deepEqual(await page.locator('.modal [name="shop_id"] option').allTextContents(), ['— выберите точку —', 'Центральная']);
  await page.fill('.modal [name="full_name"]', '  Иванова Мария  ');
  await page.fill('.modal [name="phone"]', '+7 (912) 345-67-89');
  await page.fill('.modal [name="email"]', 'maria@example.ru');
  await page.fill('.modal [name="note"]', 'Любит <b>пионы</b>');
  await page.selectOption('.modal [name="shop_id"]', String(shop.id));
  await redrawn('clients', () => submit().click());
  await expectToast('Клиент создан');
  const [created] = await call('listClients');
  assert.equal(created.full_name, 'Иванова Мария');
  assert.equal(created.source, 'direct');
  assert.equal(created.shop_id, shop.id);
  const row = rows().filter({ hasText: 'Иванова Мария' });
  await row.locator('.badge', { hasText: 'ваш клиент' }).waitFor();

  // The view's search: phone digits as typed, the note in another case, nothing, then reset.
  for (const [needle, shown] of [['345-67', '1 из 1'], ['ПИОНЫ', '1 из 1'], ['нет такого', '0 из 1']]) {
    await page.fill('#q', needle);
    assert.equal(await count(), shown, needle);
  }
  await page.locator('#view .empty-state', { hasText: 'Клиент не найден' }).waitFor();
  await page.click('text=Сбросить поиск');
  assert.equal(await page.inputValue('#q'), '');
  assert.equal(await rows().count(), 1);
  await page.fill('#q', '912');
  await page.screenshot({ path: `${artifacts}/clients-view.png`, animations: 'disabled' });

  // Editing: a cleared source keeps the stored one; the search text survives the redraw.
  await row.locator('button', { hasText: 'Изменить' }).click();
  await modal().locator('.modal-title', { hasText: 'Клиент — Иванова Мария' }).waitFor();
  await modal().locator('.att-empty', { hasText: 'Вложений пока нет.' }).waitFor();
  await page.fill('.modal [name="source"]', '');
  await page.fill('.modal [name="delivery_address"]', 'Пермь, ул. Ленина, 1');
  await redrawn('clients', () => submit().click());
  await expectToast('Клиент обновлён');
  assert.equal(await page.inputValue('#q'), '912');
  const [edited] = await call('listClients');
  assert.deepEqual([edited.source, edited.delivery_address, edited.revision], ['direct', 'Пермь, ул. Ленина, 1', 2]);

  // The same digits written differently warn first; changing the phone withdraws the warning.
  await page.click('text=+ Клиент');
  await page.fill('.modal [name="full_name"]', 'Петров Пётр');
  await page.fill('.modal [name="phone"]', '7 912 345 67 89');
  await page.selectOption('.modal [name="shop_id"]', String(shop.id));
  await submit().click();
  const warning = page.locator('.modal [data-dup]');
  await warning.filter({ hasText: 'Этот телефон уже указан у клиента «Иванова Мария».' }).waitFor();
  assert.equal(await submit().textContent(), 'Создать всё равно');
  await page.press('.modal [name="phone"]', 'End');
  await page.keyboard.type('0');
  assert.equal(await warning.isHidden(), true);
  assert.equal(await submit().textContent(), 'Создать');
  await page.press('.modal [name="phone"]', 'Backspace');
  await submit().click();
  await warning.waitFor({ state: 'visible' });
  await redrawn('clients', () => submit().click());
  await expectToast('Клиент создан');
  assert.equal(await count(), '2 из 2');

  // Attachments: add a picture, preview it, mark it, delete it; the client dialog stays open.
  await page.fill('#q', '');
  await row.locator('button', { hasText: 'Изменить' }).click();
  const input = `#att-input-client-${created.id}`;
  await page.setInputFiles(input, { name: 'фото <1>.png', mimeType: 'image/png', buffer: tinyPng() });
  await expectToast('Добавлено файлов: 1');
  const att = page.locator('.att-row');
  await att.locator('.att-name', { hasText: 'фото <1>.png' }).waitFor();
  // A drawn icon of the kit, not a character that needs an emoji font.
  assert.equal(await att.locator('.att-icon > svg').count(), 1);
  assert.equal(await att.locator('.att-icon').getAttribute('data-icon'), 'image');
  assert.equal(await att.locator('.att-icon').textContent(), '');
  assert.match(await att.locator('.att-size').textContent(), /^\d+ Б$/);
  // In a browser the button is the file input's own: its bytes are sent. The page can name no
  // path, and serve mode has no window dialog to choose one in.
  assert.equal(await page.locator('.att-add').getAttribute('for'), input.slice(1));
  const refusal = (name, ...args) => page.evaluate(async ([n, a]) => {
    try {
      await (await import('/js/api.js'))[n](...a);
      return 'done';
    } catch (err) {
      return err?.message ?? String(err);
    }
  }, [name, args]);
  assert.equal(await refusal('chooseAttachmentFile', 'x'), 'Выбор файла доступен только в окне программы');
  for (const source of [join(appDir(app.home), 'config.json'), '/etc/shadow']) {
    assert.equal(await refusal('addAttachment', { entity_type: 'client', entity_id: created.id, source_path: source }),
      'путь к файлу не принимается: выберите файл в окне выбора программы');
  }
  assert.equal((await call('listAttachments', 'client', created.id)).length, 1);
  await page.locator('.attachments').scrollIntoViewIfNeeded();
  await page.screenshot({ path: `${artifacts}/clients-form-attachments.png`, animations: 'disabled' });

  await att.locator('button', { hasText: 'Просмотр' }).click();
  const img = page.locator('.att-preview img');
  await img.waitFor();
  assert.match(await img.getAttribute('src'), /^data:image\/png;base64,iVBOR/);
  assert.equal(await img.evaluate((el) => el.decode().then(() => el.naturalWidth)), 4);
  await page.locator('.att-preview button', { hasText: 'Закрыть' }).click();
  assert.equal(await page.locator('.att-preview').count(), 0);

  await att.locator('.att-sync input').check();
  await expectToast('Файл отмечен для синхронизации');
  assert.equal((await call('listAttachments', 'client', created.id))[0].sync_enabled, true);

  await att.locator('button', { hasText: 'Удалить' }).click();
  await page.locator('.att-confirm', { hasText: 'Удалить этот файл? Действие необратимо.' }).waitFor();
  await page.locator('.att-confirm button', { hasText: 'Удалить' }).click();
  await expectToast('Вложение удалено');
  await modal().locator('.att-empty', { hasText: 'Вложений пока нет.' }).waitFor();
  assert.deepEqual(await call('listAttachments', 'client', created.id), []);
  const audit = await call('listAudit', { entity_type: 'attachment' });
  assert.deepEqual(audit.map((e) => e.action).sort(), ['create', 'delete']);
  await page.keyboard.press('Escape');

  // Deleting both clients brings back the empty table.
  for (const name of ['Петров Пётр', 'Иванова Мария']) {
    await rows().filter({ hasText: name }).locator('button', { hasText: 'Удалить' }).click();
    await modal().locator('.confirm-body', { hasText: `Удалить клиента «${name}»?` }).waitFor();
    await redrawn('clients', () => modal().locator('button', { hasText: 'Удалить' }).click());
    await expectToast('Клиент удалён');
  }
  await page.locator('#view .empty-state', { hasText: 'Пока нет клиентов' }).waitFor();
  assert.deepEqual(await call('listClients'), []);
  assert.deepEqual(problems, []);
});

async function signInAs(username, password) {
  await call('login', username, password);
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.view === 'dashboard', null, { timeout: 20000 });
}

test('clients: a masked phone, a request refused without the right, and the CSV export', async () => {
  const card = await call('createClient', { full_name: 'Скрытый Клиент', phone: '+7 900 111-22-33', shop_id: 1 });
  await call('createUser', { username: 'kassir', full_name: 'Кассир', password: 'abcd', is_active: true });
  await signInAs('kassir', 'abcd');
  await openView('clients');
  const row = rows().filter({ hasText: 'Скрытый Клиент' });
  const masked = (await call('listClients'))[0].phone;
  assert.match(masked, /\*/);
  await row.locator('.phone-cell .muted', { hasText: masked }).waitFor();

  await page.fill('#q', '111-22');
  assert.equal(await count(), '0 из 1', 'hidden digits are not searchable');
  await page.fill('#q', '');

  await row.locator('button', { hasText: 'Запросить контакт' }).click();
  await modal().locator('.confirm-body', { hasText: 'Решение принимает владелец карточки (Владелец) или администратор.' }).waitFor();
  // A user without any role may not ask; the refusal leaves the confirmation open.
  await modal().locator('button', { hasText: 'Запросить' }).click();
  await expectToast('Доступ запрещён: нужно право «Запрос контактов клиента»');
  await page.keyboard.press('Escape');
  assert.equal(await modal().count(), 0);
  await page.click('text=Запросы на контакт');
  await modal().locator('p.muted', { hasText: 'Новых запросов нет.' }).waitFor();
  await modal().locator('p.muted', { hasText: 'Вы ещё не отправляли заявок.' }).waitFor();
  await page.keyboard.press('Escape');
  // Serve mode hands the saved file to the page as a download.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('text=Экспорт CSV')]);
  await expectToast('CSV сохранён:');
  assert.match(download.suggestedFilename(), /\.csv$/);
  const exported = readFileSync(await download.path(), 'utf8');
  assert.ok(exported.includes('Скрытый Клиент'));
  assert.ok(!exported.includes('111-22-33'), 'the cashier exports the phone as masked');

  // Without a role nothing of the card may be changed, and nothing offers it.
  assert.equal(await page.locator('#view [data-act="add"]').count(), 0, 'no way to a new client');
  assert.equal(await row.locator('button', { hasText: 'Изменить' }).count(), 0);
  assert.equal(await row.locator('button', { hasText: 'Удалить' }).count(), 0);
  // With the right to change clients alone, the change is offered, and a deletion still is not.
  await signInAs('owner', 'secret123');
  const editor = await call('createRole', { name: 'Правка клиентов', description: '' });
  await call('setRolePermissions', editor.id, [{ codename: 'client:edit', denied: false }]);
  const kassir = (await call('listUsers')).find((u) => u.username === 'kassir');
  await call('assignRole', kassir.id, editor.id, null);
  await signInAs('kassir', 'abcd');
  await openView('clients');
  await row.locator('button', { hasText: 'Изменить' }).waitFor();
  assert.equal(await row.locator('button', { hasText: 'Удалить' }).count(), 0);
  assert.equal(await page.locator('#view [data-act="add"]').count(), 0);

  // The form shows the mask read-only; saving sends it back and the stored number stays.
  await row.locator('button', { hasText: 'Изменить' }).click();
  await modal().locator('.hint', { hasText: 'Контакты этого клиента вам недоступны — показана маска.' }).waitFor();
  assert.equal(await page.getAttribute('.modal [name="phone"]', 'readonly'), '');
  await page.fill('.modal [name="note"]', 'правка кассира');
  await redrawn('clients', () => submit().click());
  await expectToast('Клиент обновлён');

  await signInAs('owner', 'secret123');
  const [kept] = await call('listClients');
  assert.deepEqual([kept.phone, kept.note], ['+7 900 111-22-33', 'правка кассира']);
  await call('deleteClient', card.id);
  assert.deepEqual(problems, []);
});

test('companies: requisites, the duplicate INN warning and the back end refusal', async () => {
  await openView('companies');
  await page.locator('#view .empty', { hasText: 'Компании не найдены.' }).waitFor();
  const fillCompany = async (values) => {
    await page.click('#add-company');
    await modal().locator('.modal-title', { hasText: 'Новая компания' }).waitFor();
    for (const [name, value] of Object.entries(values)) await page.fill(`.modal [name="${name}"]`, value);
  };

  await fillCompany({
    name: 'ООО «Ромашка»', inn: '7701234567', kpp: '770101001', ogrn: '1027700000001',
    phone: '+7 495 000-00-00', website: 'romashka.ru', legal_address: 'Москва, ул. Тверская, 1',
  });
  await redrawn('companies', () => submit().click());
  await expectToast('Компания создана');
  await rows().filter({ hasText: 'ООО «Ромашка»' }).locator('td.mono', { hasText: '7701234567' }).waitFor();
  const [romashka] = await call('listCompanies');
  assert.deepEqual([romashka.kpp, romashka.ogrn, romashka.email], ['770101001', '1027700000001', null]);

  await fillCompany({ name: 'ООО «Ромашка-2»', inn: '7701234567' });
  await submit().click();
  await page.locator('.modal [data-inn-warning]', {
    hasText: 'Компания с ИНН 7701234567 уже есть — «ООО «Ромашка»». Нажмите «Создать всё равно», чтобы сохранить дубликат.',
  }).waitFor();
  assert.equal(await submit().textContent(), 'Создать всё равно');
  await submit().click();
  await expectToast('компания с таким ИНН уже существует');
  assert.equal(await modal().isVisible(), true, 'the form stays open with the typed values');
  assert.equal(await page.inputValue('.modal [name="name"]'), 'ООО «Ромашка-2»');
  await page.keyboard.press('Escape');

  await page.fill('#q', '4567');
  assert.equal(await count(), '1 из 1');
  await page.fill('#q', '');
  await page.screenshot({ path: `${artifacts}/companies-view.png`, animations: 'disabled' });
  assert.deepEqual(problems, []);
});

test('contacts: create for a company and filter by company', async () => {
  const [romashka] = await call('listCompanies');
  const lotos = await call('createCompany', { name: 'АО «Лотос»' });
  await call('createContact', { full_name: 'Сидоров Иван', company_id: lotos.id });

  await openView('contacts');
  await rows().filter({ hasText: 'Сидоров Иван' }).waitFor();
  await page.click('#add-contact');
  await modal().locator('.modal-title', { hasText: 'Новый контакт' }).waitFor();
  await page.selectOption('.modal [name="company_id"]', { label: 'ООО «Ромашка»' });
  await page.fill('.modal [name="full_name"]', 'Кузнецова Анна');
  await page.fill('.modal [name="position"]', 'Бухгалтер');
  await page.fill('.modal [name="email"]', 'anna@romashka.ru');
  await page.check('.modal [name="is_main"]');
  await redrawn('contacts', () => submit().click());
  await expectToast('Контакт создан');
  await rows().filter({ hasText: 'Кузнецова Анна' }).locator('.badge', { hasText: 'главный' }).waitFor();
  assert.equal(await count(), '2 из 2');

  // Sorted by company name: «АО …» before «ООО …».
  assert.deepEqual(await page.$$eval('#view tbody tr td:first-child', (tds) => tds.map((td) => td.firstChild.textContent.trim())),
    ['Сидоров Иван', 'Кузнецова Анна']);
  await page.selectOption('#companyFilter', String(romashka.id));
  assert.equal(await count(), '1 из 2');
  assert.equal(await rows().filter({ hasText: 'Кузнецова Анна' }).count(), 1);
  await page.fill('#q', 'лотос');
  assert.equal(await count(), '0 из 2');
  await page.locator('#view td.empty', { hasText: 'Ничего не найдено' }).waitFor();
  await page.selectOption('#companyFilter', '');
  assert.equal(await count(), '1 из 2');
  await page.fill('#q', '');
  await page.screenshot({ path: `${artifacts}/contacts-view.png`, animations: 'disabled' });

  const stored = (await call('listContacts')).find((c) => c.full_name === 'Кузнецова Анна');
  assert.deepEqual([stored.company_id, stored.is_main, stored.phone, stored.email], [romashka.id, true, '', 'anna@romashka.ru']);
  assert.deepEqual(problems, []);
});

test('attachment icons and sizes', async () => {
  const got = await page.evaluate(async () => {
    const { attachmentIcon, formatFileSize } = await import('/js/attachments.js');
    const { ICONS } = await import('/js/kit.js');
    const icons = [
      { kind: 'file', file_name: 'README' }, { kind: 'file', file_name: 'Report.PDF' },
      { kind: 'image', file_name: 'scan.pdf' }, { kind: 'file', file_name: 'a.tar.7z' },
      { kind: 'file', file_name: 'table.xlsx' }, { kind: 'file', file_name: 'letter.docx' },
    ].map(attachmentIcon);
    return {
      icons,
      inKit: icons.every((name) => Object.prototype.hasOwnProperty.call(ICONS, name)),
      sizes: [0, 1023, 1024, 1048576, undefined, 'x'].map(formatFileSize),
    };
  });
  assert.deepEqual(got.icons, ['paperclip', 'filePdf', 'image', 'fileArchive', 'fileSheet', 'fileText']);
  assert.ok(got.inKit, 'every attachment icon is drawn by the kit');
  assert.deepEqual(got.sizes, ['0 Б', '1023 Б', '1.0 КБ', '1.0 МБ', '0 Б', '0 Б']);
});
