// JSON nested 100,000 levels deep sent to the real program by every road a stranger or a file
// has: refused with the depth text, and the program goes on answering.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { appDir, binary, startApp } from './harness.mjs';
import { freePort } from './sync_programs.mjs';

const DEPTH_TEXT = 'вложенность JSON в 128 уровней и глубже не принимается';
const deep = (before, after) => `${before}${'['.repeat(100000)}${']'.repeat(100000)}${after}`;

let app;
let rest;
let key;
before(async () => {
  const port = await freePort();
  rest = `http://127.0.0.1:${port}`;
  // The page's settings file is read by a call anybody may make before signing in.
  app = await startApp({ config: { api_port: port }, ui: { theme: 'x' } });
  writeFileSync(join(appDir(app.home), 'ui.json'), deep('{"theme":', '}'));
  key = new URL(app.url).searchParams.get('token');
});
after(async () => { await app?.stop(); });

const post = async (url, headers, body) => {
  const r = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json', ...headers }, body });
  return { status: r.status, text: await r.text() };
};
const call = (cmd, argsText) =>
  post(`${app.origin}/ipc`, { 'X-Tarvik-Bridge': '1', 'X-Tarvik-Key': key }, `{"cmd":${JSON.stringify(cmd)},"args":${argsText}}`);

test('deep JSON on each road is refused with the bound and the program still answers', async () => {
  const roads = [
    ['REST sign-in, no token', () => post(`${rest}/api/auth/login`, {}, deep('{"username":', ',"password":"x"}'))],
    ['the page, nobody signed in', () => call('login', deep('{"username":', ',"password":"x"}'))],
    ['the page, the settings file', () => call('get_ui_settings', '{}')],
  ];
  for (const [what, send] of roads) {
    const r = await send();
    assert.ok(r.text.includes(DEPTH_TEXT), `${what}: ${r.status} ${r.text.slice(0, 300)}`);
    assert.equal(app.exitCode(), null, what);
    assert.equal(app.signalCode(), null, what);
    // Still answering both roads.
    const login = await post(`${rest}/api/auth/login`, {}, '{"username":"nobody","password":"x"}');
    assert.equal(login.status, 404, `${what}: ${login.text}`);
    const health = await call('health', '{}');
    assert.match(health.text, /"ok":true/, what);
  }
});

test('a configuration file nested too deep stops the start with the bound, not a crash', async () => {
  const home = mkdtempSync(join(tmpdir(), 'tarvik-e2e-'));
  try {
    const dir = appDir(home);
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    writeFileSync(join(dir, 'config.json'), deep('{"api_port":0,"x":', '}'), { mode: 0o600 });
    const child = spawn(binary, ['--serve'], { env: { ...process.env, XDG_DATA_HOME: home }, stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    const [code, signal] = await new Promise((res) => child.on('exit', (c, s) => res([c, s])));
    assert.equal(signal, null, err);
    assert.notEqual(code, 0, err);
    assert.ok(err.includes(DEPTH_TEXT), err);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
