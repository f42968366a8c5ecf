// The e-mail view in chromium, tried as a new user would, against a real SMTP server (aiosmtpd)
// on a loopback port: the account set up from a provider tile with the server changed to this
// computer, saved and checked, a test mail sent, an order's draft prepared and sent, both in the
// log; another command answers while a send waits on a silent server; the password stays out of
// the program's output and sits sealed in a private file.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { appDir, artifacts, startSignedIn } from './harness.mjs';

const SERVER = `
import json, os, sys, time
from email import message_from_bytes, policy
from aiosmtpd.controller import Controller
port, outdir = int(sys.argv[1]), sys.argv[2]
class Handler:
    n = 0
    async def handle_DATA(self, server, session, envelope):
        Handler.n += 1
        m = message_from_bytes(envelope.original_content or envelope.content, policy=policy.default)
        with open(os.path.join(outdir, 'mail-%03d.json' % Handler.n), 'w', encoding='utf-8') as f:
            json.dump({'to': envelope.rcpt_tos, 'subject': str(m['subject']), 'body': m.get_content()}, f, ensure_ascii=False)
        return '250 OK'
Controller(Handler(), hostname='127.0.0.1', port=port).start()
open(os.path.join(outdir, 'ready'), 'w').close()
while True: time.sleep(3600)
`;
const PASSWORD = 'App-pass-7391';

let app;
let chrome;
let page;
let problems;
let smtp;
let silent;
const work = mkdtempSync(join(tmpdir(), 'tarvik-smtp-'));
const ids = {};

function freePort() {
  return new Promise((resolve) => {
    const s = createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

async function startSmtp() {
  const port = await freePort();
  writeFileSync(join(work, 'server.py'), SERVER);
  const python = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
  const child = spawn(python, [join(work, 'server.py'), String(port), work], { stdio: 'ignore' });
  for (let i = 0; i < 200 && !existsSync(join(work, 'ready')); i += 1) await new Promise((r) => setTimeout(r, 25));
  assert.ok(existsSync(join(work, 'ready')), 'the SMTP server did not start');
  return { port, stop: () => child.kill('SIGTERM') };
}

const mails = () => readdirSync(work).filter((f) => f.startsWith('mail-')).sort()
  .map((f) => JSON.parse(readFileSync(join(work, f), 'utf8')));

before(async () => {
  smtp = await startSmtp();
  // Accepts connections and never says a word.
  silent = createServer(() => {}).listen(0, '127.0.0.1');
  ({ app, chrome, page, problems } = await startSignedIn({ locale: 'ru-RU' }));
  const shop = await call('createShop', { name: 'Центр', prefix: 'ЦН' });
  const client = await call('createClient', {
    full_name: 'Анна Иванова', phone: '+7 900 000-00-01', email: ' anna@example.ru ', delivery_address: '', source: 'direct',
    note: '', company_id: null, shop_id: shop.id,
  });
  ids.order = (await call('createOrder', { client_id: client.id, shop_id: shop.id, status: 'pending' })).id;
});

after(async () => {
  await chrome?.close();
  await app?.stop();
  smtp?.stop();
  silent?.close();
  rmSync(work, { recursive: true, force: true });
});

const call = (name, ...args) => page.evaluate(async ([n, a]) => (await import('/js/api.js'))[n](...a), [name, args]);
const line = (id) => page.locator(`#view #${id}`);
const expectToast = (text) => page.locator('#toast', { hasText: text }).waitFor({ state: 'visible' });

test('a new user connects the mailbox from a tile, checks it and sends a test mail', async () => {
  await page.click('[data-view="email"]');
  await page.waitForSelector('#view .email-view');
  await page.click('#view .email-tile[data-tile="google"]');
  assert.equal(await page.inputValue('#smtp-host'), 'smtp.gmail.com');
  assert.equal(await page.inputValue('#smtp-port'), '465');
  await page.locator('#view .email-help h4', { hasText: 'Google — как подключить' }).waitFor();
  await page.fill('#smtp-user', 'shop@gmail.com');
  await page.locator('#smtp-hint', { hasText: 'Сервер определён автоматически: smtp.gmail.com:465 (SSL/TLS).' }).waitFor();
  // The server of this test is on this computer: the user changes it under "Дополнительно".
  await page.fill('#smtp-host', '127.0.0.1');
  await page.fill('#smtp-port', String(smtp.port));
  await page.selectOption('#smtp-enc', 'none');
  assert.equal(await page.textContent('#smtp-hint'), '');
  await page.fill('#smtp-pass', PASSWORD);
  await page.click('#view [data-act="save"]');
  await expectToast('Настройки почты сохранены');
  await line('smtp-result').filter({ hasText: 'SMTP-сервер отвечает — настройки сохранены.' }).waitFor();
  assert.equal(await page.inputValue('#smtp-pass'), '');
  assert.equal(await page.inputValue('#smtp-test-to'), 'shop@gmail.com');

  await page.click('#view [data-act="test"]');
  await line('smtp-result').filter({ hasText: 'Тестовое письмо отправлено (запись в логе #1).' }).waitFor();
  assert.deepEqual(mails().map((m) => [m.to, m.subject]), [[['shop@gmail.com'], 'Тестовое письмо Tarvik CRM']]);
  assert.match(mails()[0].body, /^Это тестовое письмо из Tarvik CRM\.\r?\n/);

  // Opened again, the view says the mail is connected and the password is stored.
  await page.click('[data-view="dashboard"]');
  await page.waitForFunction(() => document.body.dataset.view === 'dashboard');
  await page.click('[data-view="email"]');
  await page.waitForSelector('#view .email-view');
  await page.locator('#view .email-card .section-hint', { hasText: 'Почта подключена: shop@gmail.com.' }).waitFor();
  assert.equal(await page.getAttribute('#smtp-pass', 'placeholder'), '•••••••• (сохранён — можно не вводить)');
  assert.equal(await page.textContent('#smtp-secret-hint'),
    'Смена SMTP-сервера, порта или логина удаляет сохранённый пароль, если при сохранении не введён новый.');
  assert.deepEqual(problems, []);
});

test('an order\'s draft is prepared, sent and logged beside the test mail', async () => {
  await page.fill('#draft-id', String(ids.order));
  await page.click('#view [data-act="draft"]');
  await line('draft-meta').filter({ hasText: `Заказ #${ids.order}: Анна Иванова <anna@example.ru>` }).waitFor();
  assert.equal(await page.inputValue('#mail-to'), 'anna@example.ru');
  assert.equal(await page.inputValue('#mail-subject'), 'Заказ ЦН/1 — обновление статуса');
  await page.click('#view [data-act="send"]');
  await line('mail-result').filter({ hasText: 'Письмо отправлено.' }).waitFor();
  const sent = mails()[1];
  assert.equal(sent.subject, 'Заказ ЦН/1 — обновление статуса');
  assert.match(sent.body, /Здравствуйте, Анна Иванова!/);
  assert.match(sent.body, /Сумма заказа: 0 ₽/);

  await page.waitForFunction(() => document.querySelectorAll('#view .email-log tbody tr').length === 2);
  const rows = await page.$$eval('#view .email-log tbody tr', (trs) => trs.map((tr) => [...tr.cells].slice(1).map((c) => c.textContent.trim())));
  assert.deepEqual(rows, [
    ['anna@example.ru', 'Заказ ЦН/1 — обновление статуса', `Заказ #${ids.order}`, 'Отправлено'],
    ['shop@gmail.com', 'Тестовое письмо Tarvik CRM', '—', 'Отправлено'],
  ]);
  await page.screenshot({ path: `${artifacts}/email-view.png`, fullPage: true, animations: 'disabled' });
  // A draft for a record that does not exist says so and leaves the form as it was.
  await page.fill('#draft-id', '999');
  await page.click('#view [data-act="draft"]');
  // Worded from its code: a gone record by its kind.
  await line('draft-meta').filter({ hasText: 'Не найдено: заказ. Возможно, запись удалена.' }).waitFor();
  assert.equal(await page.inputValue('#mail-to'), 'anna@example.ru');
  assert.deepEqual(problems, []);
});

test('the factory pre-order mail and the invitation mail go out through the same account', async () => {
  const replies = await page.evaluate(async (orderId) => {
    const api = await import('/js/api.js');
    const { factoryMailRequest } = await import('/js/views/orders-factory.js');
    const { inviteMail } = await import('/js/views/sync-model.js');
    const factory = factoryMailRequest({ recipient: 'factory@example.ru', subject: 'Предзаказ: 1 заказ', body: 'Просим принять в работу.' },
      [{ order: { id: orderId } }]);
    const invite = inviteMail({ id: 7, invited_email: 'new@example.ru', link: 'tarvik://invite/abc', role_name: 'manager' });
    return [await api.sendEmail(factory), await api.sendEmail(invite)];
  }, ids.order);
  assert.deepEqual(replies.map((r) => r.ok), [true, true], JSON.stringify(replies));
  const [factory, invite] = mails().slice(2);
  assert.deepEqual([factory.to, factory.subject], [['factory@example.ru'], 'Предзаказ: 1 заказ']);
  assert.deepEqual([invite.to, invite.subject], [['new@example.ru'], 'Приглашение в Tarvik CRM']);
  assert.match(invite.body, /tarvik:\/\/invite\/abc/);
});

test('another command answers while a send waits on a silent server; the password stays sealed', async () => {
  // Another port without a password: the stored one is not taken there.
  const account = { host: '127.0.0.1', port: silent.address().port, encryption: 'none', username: 'shop@gmail.com', from: 'shop@gmail.com' };
  await call('setEmailSettings', account);
  assert.equal((await call('getEmailSettings')).hasPassword, false);
  const refused = await call('sendTestEmail', 'shop@gmail.com');
  assert.equal(refused.ok, false);
  assert.match(refused.error, /^не указан пароль SMTP для «shop@gmail\.com»: введите пароль в настройках почты/);
  await call('setEmailSettings', { ...account, password: PASSWORD });
  const waiting = call('sendTestEmail', 'shop@gmail.com');
  await new Promise((r) => setTimeout(r, 300));
  const t0 = Date.now();
  const view = await call('getEmailSettings');
  assert.ok(Date.now() - t0 < 3000, `the settings took ${Date.now() - t0} ms`);
  assert.equal(view.hasPassword, true);
  const reply = await waiting;
  assert.equal(reply.ok, false);
  assert.match(reply.error, /^ошибка SMTP: истекло время ожидания ответа от «127\.0\.0\.1»/);

  const file = join(appDir(app.home), 'email.json');
  const text = readFileSync(file, 'utf8');
  assert.match(text, /"password": "sealed:/);
  assert.equal(statSync(file).mode & 0o777, 0o600);
  assert.equal(statSync(appDir(app.home)).mode & 0o777, 0o700);
  for (const where of [text, app.stderr(), JSON.stringify(await call('listEmailLogs', 50)), JSON.stringify(view)]) {
    assert.ok(!where.includes(PASSWORD), where);
  }
});
