// The page's plain command (get_notify_settings over serve mode's bridge) and GET /api/health
// while 16 sends hang on a silent SMTP server and a print runs all the while (chromium printing
// one order after the other), on all processors and pinned to two: the p99 of each.
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { binary, bridgeOf, restPort, startApp } from '../tests/e2e/harness.mjs';

const SENDS = 16;
const PROBES = Number(process.env.PROBES ?? 400);
const TARGET_MS = 50;
const work = mkdtempSync(join(tmpdir(), 'tarvik-bench-waits-'));
let failed = false;

const pinned = join(work, 'tarvik-pinned');
writeFileSync(pinned, `#!/bin/sh\nexec taskset -c 0,1 "${binary}" "$@"\n`);
chmodSync(pinned, 0o755);

// Takes every connection and never says a word.
function silentServer() {
  const sockets = new Set();
  const server = createServer((s) => {
    sockets.add(s);
    s.on('error', () => {});
    s.on('close', () => sockets.delete(s));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port,
    held: () => sockets.size,
    close: () => { for (const s of sockets) s.destroy(); server.close(); },
  })));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function p99(times) {
  const sorted = [...times].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(sorted.length * 0.99) - 1)];
}

function line(what, ms, bare) {
  const ok = ms <= TARGET_MS;
  if (!ok) failed = true;
  console.log(`${what}: p99 ${ms.toFixed(1)} ms of ${PROBES} (nothing waiting: ${bare.toFixed(1)} ms) ` +
    `[target <= ${TARGET_MS} ms] ${ok ? 'PASS' : 'FAIL'}`);
}

async function run(label, bin) {
  const smtp = await silentServer();
  const app = await startApp({ bin });
  try {
    const ipc = bridgeOf(app);
    await ipc('register_owner', { input: { username: 'owner', password: 'secret123', full_name: 'Владелец' } });
    const rest = await restPort(app, 5000);
    const shop = await ipc('create_shop', { input: { name: 'Магазин' } });
    const client = await ipc('create_client', { input: { full_name: 'Покупатель', phone: '+79000000001', shop_id: shop.id } });
    const order = await ipc('create_order', {
      input: { client_id: client.id, shop_id: shop.id, total_amount: 100 },
      items: [{ custom_name: 'Стол', quantity: 1, price: 100 }],
    });
    const healthUrl = `http://127.0.0.1:${rest}/api/health`;
    const measure = async () => {
      const page = [];
      const health = [];
      for (let i = 0; i < PROBES; i += 1) {
        let t = performance.now();
        await ipc('get_notify_settings');
        page.push(performance.now() - t);
        t = performance.now();
        const r = await fetch(healthUrl);
        await r.text();
        health.push(performance.now() - t);
      }
      return { page: p99(page), health: p99(health) };
    };
    // The same calls with nothing waiting: what the machine gives at the moment.
    const bare = await measure();
    await ipc('set_email_settings', {
      settings: { host: '127.0.0.1', port: smtp.port, username: '', password: '', from: 'shop@example.test', encryption: 'none' },
    });
    for (let i = 0; i < SENDS; i += 1) ipc('send_test_email', { recipient: 'buyer@example.test' }).catch(() => {});
    for (let i = 0; i < 400 && smtp.held() < SENDS; i += 1) await sleep(25);
    if (smtp.held() < SENDS) throw new Error(`only ${smtp.held()} of ${SENDS} sends reached the server`);
    let printing = true;
    let prints = 0;
    const printer = (async () => {
      while (printing) {
        await ipc('export_order_blank', { orderId: order.id }).catch(() => {});
        prints += 1;
      }
    })();
    await sleep(300);

    const loaded = await measure();
    printing = false;
    line(`get_notify_settings over the page's bridge, ${SENDS} sends hanging and a print running, ${label}`,
      loaded.page, bare.page);
    line(`GET /api/health, ${SENDS} sends hanging and a print running, ${label}`, loaded.health, bare.health);
    console.log(`(${prints} prints finished meanwhile, ${label})`);
    await app.stop({ keepData: true });
    await printer;
  } finally {
    await app.stop();
    smtp.close();
  }
}

try {
  await run('all processors', binary);
  await run('pinned to two processors', pinned);
} finally {
  rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
