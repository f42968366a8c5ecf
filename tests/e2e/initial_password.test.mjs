// The initial password handed to the real program in its environment: it signs the first
// account in, and then neither the program's environment as /proc shows it nor a program it
// starts (a stand-in for the printing browser that writes down what it inherited) holds it.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { appDir, startApp } from './harness.mjs';
import { freePort } from './sync_programs.mjs';

const NAME = 'TARVIK_INITIAL_PASSWORD';
const PASSWORD = 'Начальный-пароль-7Q';

let app;
let rest;
let bin;
let home;

before(async () => {
  bin = mkdtempSync(join(tmpdir(), 'tarvik-standin-'));
  const browser = join(bin, 'chromium');
  writeFileSync(browser, '#!/bin/sh\ncat /proc/$$/environ > "$0.env.$$"\nexit 1\n', { mode: 0o755 });
  // The data folder's own template for a document that needs no lines.
  home = mkdtempSync(join(tmpdir(), 'tarvik-e2e-'));
  const templates = join(appDir(home), 'templates', 'retail');
  mkdirSync(templates, { recursive: true });
  writeFileSync(join(templates, 'invoice.html'), '<html><body>{{order.number}}</body></html>');
  const port = await freePort();
  rest = `http://127.0.0.1:${port}`;
  app = await startApp({
    dataHome: home, config: { api_port: port }, env: { [NAME]: PASSWORD, TARVIK_CHROME_PATH: browser },
  });
});
after(async () => {
  await app?.stop();
  for (const dir of [bin, home]) if (dir) rmSync(dir, { recursive: true, force: true });
});

const send = async (method, path, token, body) => {
  const r = await fetch(`${rest}${path}`, {
    method,
    headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    ...(body ? { body: JSON.stringify(body) } : {}),
  });
  return { status: r.status, body: await r.text() };
};

const traces = (bytes) => [PASSWORD, NAME].filter((s) => bytes.includes(Buffer.from(s)));

test('the initial password signs in and leaves no trace in the environment or in a child', async () => {
  const login = await send('POST', '/api/auth/login', null, { username: 'admin', password: PASSWORD });
  assert.equal(login.status, 200, login.body);
  const { token } = JSON.parse(login.body);
  assert.ok(token);

  assert.deepEqual(traces(readFileSync(`/proc/${app.pid}/environ`)), []);

  // A document of an order starts the printing browser.
  const made = async (path, body) => {
    const r = await send('POST', path, token, body);
    assert.equal(r.status, 201, r.body);
    return JSON.parse(r.body).id;
  };
  const shop = await made('/api/shops', { name: 'Салон «Уют»', prefix: 'УЮ' });
  const client = await made('/api/clients', { full_name: 'Анна', phone: '+79001234567', shop_id: shop });
  const order = await made('/api/orders', { client_id: client, shop_id: shop });
  await send('GET', `/api/orders/${order}/invoice`, token);
  const written = readdirSync(bin).filter((f) => f.startsWith('chromium.env.'));
  assert.ok(written.length > 0, 'the browser stand-in ran');
  for (const f of written) {
    const environ = readFileSync(join(bin, f));
    assert.ok(environ.includes(Buffer.from('XDG_DATA_HOME=')), 'the stand-in wrote its environment');
    assert.deepEqual(traces(environ), [], f);
  }
});
