// Several real programs that sync with each other: each on a data folder of its own with sync
// enabled on a free port, the others configured as its peers, driven through the command bridge
// of serve mode. Runs only inside the test network namespace (make test sets it up).
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomUUID } from 'node:crypto';
import { appDir, bridgeOf, startApp } from './harness.mjs';

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The identities first, so each configuration can list the others as confirmed peers.
// `lan: false` leaves LAN synchronisation off, for programs that meet only at a relay.
export async function planDevices(names, { psk = randomUUID(), linked = true, lan = true } = {}) {
  const devices = [];
  for (const name of names) {
    const home = mkdtempSync(join(tmpdir(), 'tarvik-sync-'));
    devices.push({ name, home, id: randomUUID(), port: await freePort(), psk });
  }
  for (const d of devices) {
    const peers = linked
      ? devices.filter((o) => o !== d).map((o) => ({
        id: o.id, name: o.name, addr: `127.0.0.1:${o.port}`, last_seen: null, online: false,
        last_error: null, psk: null, enabled: true,
      }))
      : [];
    const dir = appDir(d.home);
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    writeFileSync(join(dir, 'config.json'), JSON.stringify({
      device_id: d.id, device_name: d.name, api_port: 0, listen_port: d.port, psk: d.psk, enabled: lan, peers,
    }), { mode: 0o600 });
  }
  return devices;
}

// A signed-in bridge to a running program, without a browser.
export class Bridge {
  constructor(app) { this.app = app; }

  async open() {
    this.key = new URL(this.app.url).searchParams.get('token');
    return this;
  }

  call(cmd, args = {}) {
    this.send ??= bridgeOf(this.app);
    return this.send(cmd, args);
  }
}

export async function startDevice(device, { pauseMs = 700, profile } = {}) {
  const app = await startApp({ dataHome: device.home, env: { TARVIK_SYNC_PAUSE_MS: String(pauseMs) }, ...(profile === undefined ? {} : { profile }) });
  const bridge = await new Bridge(app).open();
  return { ...device, app, bridge, db: join(appDir(device.home), 'tarvik.db') };
}

// Rows of a database file read with the sqlite3 program while the program runs (the log lets a
// reader in beside the writer).
export function query(dbFile, sql) {
  const out = execFileSync('sqlite3', ['-readonly', '-json', dbFile, sql], { encoding: 'utf8' });
  return out.trim() ? JSON.parse(out) : [];
}

export async function until(what, check, { timeout = 60000, every = 250 } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      last = await check();
      if (last === true) return;
    } catch (e) { last = e.message; }
    await new Promise((r) => setTimeout(r, every));
  }
  throw new Error(`timed out waiting for ${what}; last: ${JSON.stringify(last)}`);
}
