// Waits that never end do not hold the program up: with a printing browser that hangs, an SMTP
// server that goes silent at each stage of a send and a Bot API that never answers, the page's
// commands (over serve mode's bridge, as the page sends them) and the REST API keep answering,
// also with the program pinned to two processors; and the program stops within 5 s, the hanging
// browser's whole process group with it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { createServer as createHttpServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { binary, bridgeOf, restPort, startApp } from './harness.mjs';

const work = mkdtempSync(join(tmpdir(), 'tarvik-waits-'));
after(() => rmSync(work, { recursive: true, force: true }));

// The printing browser: answers its version, then prints nothing, ever, with a helper of its
// own in its group (as chromium has), whose process id it writes down.
const browser = join(work, 'chromium');
const helpers = join(work, 'helpers');
writeFileSync(browser, `#!/bin/sh
case "$1" in --version) echo "Chromium 120.0.0.0"; exit 0;; esac
sleep 600 &
echo $! >> "${helpers}"
wait
`);
chmodSync(browser, 0o755);

// Pinned to two processors, as on a small laptop.
const pinned = join(work, 'tarvik-pinned');
writeFileSync(pinned, `#!/bin/sh\nexec taskset -c 0,1 "${binary}" "$@"\n`);
chmodSync(pinned, 0o755);

// An SMTP server that answers until `stage`, then says nothing more; `reached` resolves once
// a client waits there.
const SMTP_STAGES = ['greeting', 'EHLO', 'MAIL', 'RCPT', 'DATA', 'message'];
function silentSmtp(stage) {
  const silentAt = SMTP_STAGES.indexOf(stage);
  let reach;
  const reached = new Promise((r) => { reach = r; });
  const sockets = new Set();
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
    if (silentAt === 0) return reach();
    socket.write('220 silent.test ESMTP\r\n');
    let step = 1;
    let inData = false;
    let buffer = '';
    socket.on('data', (chunk) => {
      buffer += chunk.toString('latin1');
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, nl).replace(/\r$/, '');
        buffer = buffer.slice(nl + 1);
        if (inData && line !== '.') continue;
        inData = false;
        if (step >= silentAt) { reach(); continue; }
        const verb = line.slice(0, 4).toUpperCase();
        if (verb === 'DATA') { socket.write('354 go on\r\n'); inData = true; } else socket.write('250 ok\r\n');
        step += 1;
      }
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port,
    reached,
    close: () => { for (const s of sockets) s.destroy(); server.close(); },
  })));
}

// A Bot API that takes every request and never answers it.
function silentBotApi() {
  let reach;
  const reached = new Promise((r) => { reach = r; });
  const server = createHttpServer(() => reach());
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}`,
    reached,
    close: () => { server.closeAllConnections(); server.close(); },
  })));
}

async function until(what, check, ms = 20000) {
  for (const end = Date.now() + ms; Date.now() < end;) {
    const v = await check();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Whether the process still runs: one killed but not yet reaped by whoever adopted it counts
// as ended.
function alive(pid) {
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

const CASES = [
  { name: 'on all processors', bin: binary },
  { name: 'pinned to two processors', bin: pinned },
];

for (const { name, bin } of CASES) {
  test(`page commands and REST answer while prints, mail and Telegram hang, ${name}; stop within 5 s`, async (t) => {
    writeFileSync(helpers, '');
    const bot = await silentBotApi();
    const smtps = await Promise.all(SMTP_STAGES.map(silentSmtp));
    const app = await startApp({ bin, env: { TARVIK_CHROME_PATH: browser, TARVIK_TELEGRAM_API_URL: bot.url } });
    try {
      const ipc = bridgeOf(app);
      await ipc('register_owner', { input: { username: 'owner', password: 'secret123', full_name: 'Владелец' } });
      const api = `http://127.0.0.1:${await restPort(app)}`;
      const shop = await ipc('create_shop', { input: { name: 'Магазин' } });
      const client = await ipc('create_client', { input: { full_name: 'Покупатель', phone: '+79000000001', shop_id: shop.id } });
      const order = await ipc('create_order', {
        input: { client_id: client.id, shop_id: shop.id, total_amount: 100 },
        items: [{ custom_name: 'Стол', quantity: 1, price: 100 }],
      });

      const token = await (await fetch(`${api}/api/auth/login`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ username: 'owner', password: 'secret123' }),
      })).json().then((b) => b.token);
      const auth = { headers: { Authorization: `Bearer ${token}` } };

      // Every wait begins, and each is seen to hang before the probes start: a send silent at
      // each stage, a print from the page and one over REST, a Telegram test.
      const pending = [];
      for (const smtp of smtps) {
        await ipc('set_email_settings', {
          settings: { host: '127.0.0.1', port: smtp.port, username: '', password: '', from: 'shop@example.test', encryption: 'none' },
        });
        pending.push(ipc('send_test_email', { recipient: 'buyer@example.test' }).catch(() => {}));
        await smtp.reached;
      }
      pending.push(ipc('export_order_blank', { orderId: order.id }).catch(() => {}));
      pending.push(fetch(`${api}/api/orders/${order.id}/blank`, auth).catch(() => {}));
      pending.push(ipc('test_telegram', { token: '123:abc', chatId: '42' }).catch(() => {}));
      await bot.reached;
      await until('both browsers to hang', () => readFileSync(helpers, 'utf8').trim().split('\n').length === 2);

      const probes = [
        ['get_notify_settings', () => ipc('get_notify_settings')],
        ['list_orders', () => ipc('list_orders', {})],
        ['GET /api/health', () => fetch(`${api}/api/health`).then((r) => assert.equal(r.status, 200))],
        ['GET /api/orders', () => fetch(`${api}/api/orders`, auth).then((r) => assert.equal(r.status, 200))],
      ];
      for (let round = 0; round < 5; round += 1) {
        for (const [what, probe] of probes) {
          const start = performance.now();
          await probe();
          const ms = performance.now() - start;
          assert.ok(ms < 1000, `${what} answered in ${ms.toFixed(0)} ms while the waits hang`);
        }
      }

      const group = readFileSync(helpers, 'utf8').trim().split('\n').map(Number);
      const start = performance.now();
      await app.stop({ keepData: true });
      const took = performance.now() - start;
      t.diagnostic(`stopped in ${took.toFixed(0)} ms`);
      assert.ok(took < 5000, `stopped in ${took.toFixed(0)} ms`);
      assert.equal(app.signalCode(), null, 'ended by itself');
      for (const pid of group) assert.ok(!alive(pid), `the browser's helper ${pid} ended with the program`);
      assert.doesNotMatch(app.stderr(), /which others wait behind/, 'no wait began on a thread others wait behind');
      assert.doesNotMatch(app.stderr(), /still running after/, 'every wait gave up, none had to be cut off');
      await Promise.all(pending);

      // The data is whole after the stop: the program starts on it again and finds the order.
      const again = await startApp({ bin, dataHome: app.home });
      try {
        const call = bridgeOf(again);
        await call('login', { username: 'owner', password: 'secret123' });
        const orders = await call('list_orders', {});
        assert.deepEqual(orders.map((o) => o.id), [order.id]);
      } finally {
        await again.stop();
      }
    } finally {
      await app.stop();
      bot.close();
      for (const s of smtps) s.close();
    }
  });
}
