// The project's relay as a real program for the e2e tests: `tarvik-relay` on a loopback port
// with its state in a folder, alone or with its rooms on a real `nats-server -js` at the
// broker's default payload. Runs only inside the test network namespace.
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { createConnection } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { binary } from './harness.mjs';
import { freePort, planDevices, startDevice } from './sync_programs.mjs';

const answers = (port) => new Promise((res) => {
  const s = createConnection({ host: '127.0.0.1', port }, () => { s.destroy(); res(true); });
  s.on('error', () => res(false));
});

export async function startNats() {
  const port = await freePort();
  const dir = mkdtempSync(join(tmpdir(), 'tarvik-nats-'));
  const child = spawn('/usr/sbin/nats-server', ['-js', '-a', '127.0.0.1', '-p', String(port), '-sd', dir, '--no_advertise'],
    { stdio: 'ignore' });
  const end = Date.now() + 10000;
  while (!(await answers(port))) {
    if (Date.now() > end) throw new Error('nats-server did not start');
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    url: `nats://127.0.0.1:${port}`,
    async stop() {
      if (child.exitCode === null) {
        const done = new Promise((r) => child.once('exit', r));
        child.kill('SIGKILL');
        await done;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// `port` to start again where one ran before; `nats` for rooms on that broker.
export async function startRelay({ port, nats } = {}) {
  const at = port ?? await freePort();
  const state = mkdtempSync(join(tmpdir(), 'tarvik-relay-'));
  const args = ['--listen', `127.0.0.1:${at}`, '--state', state, ...(nats ? ['--nats', nats] : [])];
  const child = spawn(join(dirname(binary), 'tarvik-relay'), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  await new Promise((res, rej) => {
    let out = '';
    let err = '';
    const timer = setTimeout(() => rej(new Error(`the relay printed no address: ${err}`)), 10000);
    child.stderr.on('data', (d) => { err += d; });
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('/relay/ws')) { clearTimeout(timer); res(); }
    });
    child.on('exit', (code) => { clearTimeout(timer); rej(new Error(`relay exited ${code}: ${err}`)); });
  });
  return {
    port: at,
    url: `ws://127.0.0.1:${at}/relay/ws`,
    async stop() {
      if (child.exitCode === null) {
        const done = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await done;
      }
      rmSync(state, { recursive: true, force: true });
    },
  };
}

// Two programs with LAN synchronisation off, each with its owner, joined to one new room at
// `url`, and a trade point made on the first; `running` gets what stops them.
export async function meetAtRelay(url, running) {
  const devices = [];
  for (const p of await planDevices(['Касса 1', 'Касса 2'], { linked: false, lan: false })) {
    const d = await startDevice(p);
    running.push(async () => { await d.app.stop(); rmSync(d.home, { recursive: true, force: true }); });
    devices.push(d);
    await d.bridge.call('register_owner', { input: { username: 'owner', password: 'secret123', full_name: `Владелец ${d.name}` } });
  }
  const room = { url, room: `room-${randomUUID()}`, token: randomUUID(), caFile: '' };
  for (const d of devices) await d.bridge.call('relay_connect', room);
  const shop = await devices[0].bridge.call('create_shop', { input: { name: 'Салон', address: '', phone: '', responsible_phone: '', prefix: 'Т1' } });
  return { devices, room, shop };
}
