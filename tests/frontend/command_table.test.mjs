// The interface's command wrappers against the back end's command table, as the program lists
// it: every declared operation and the names of the commands still to come.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

import { setTransport } from '../../frontend/js/bridge.js';
import * as api from '../../frontend/js/api.js';

const root = new URL('../../', import.meta.url);
const source = (path) => readFileSync(new URL(path, root), 'utf8');

// Called by the page outside api.js, so it has no wrapper.
const CALLED_DIRECTLY = { close_splashscreen: 'frontend/js/main.js' };
// Sends the command its caller names.
const PASS_THROUGH = new Set(['exportDocCommand']);

// The built program (TARVIK_BIN, as the test run sets it, or the default build folder's).
function program() {
  const bin = process.env.TARVIK_BIN || fileURLToPath(new URL('build/tarvik', root));
  assert.ok(existsSync(bin), `the program is built: ${bin}`);
  return bin;
}

let listed = null;
function commandTable() {
  if (!listed) {
    const text = execFileSync(program(), ['--commands'], { encoding: 'utf8' });
    listed = text.split('\n').filter((line) => line !== '').map((line) => {
      const [name, mode, ...rest] = line.split('\t');
      assert.equal(rest.length, 0, line);
      return { name, mode };
    });
  }
  return listed;
}

// The command each wrapper sends, found by calling it against a recording transport.
async function wrapperCommands() {
  const sent = [];
  setTransport({
    invoke(cmd) {
      sent.push(cmd);
      return Promise.resolve({ ok: true, value: null });
    },
    subscribe() {},
  });
  const byWrapper = new Map();
  for (const [name, fn] of Object.entries(api)) {
    if (PASS_THROUGH.has(name)) continue;
    sent.length = 0;
    await fn().catch(() => {});
    assert.ok(sent.length > 0 && sent.every((cmd) => typeof cmd === 'string'), `${name} sends a named command`);
    for (const cmd of sent) byWrapper.set(`${name}:${cmd}`, { name, cmd });
  }
  return [...byWrapper.values()];
}

test('the program lists unique names, each with how it runs', () => {
  const entries = commandTable();
  assert.ok(entries.length > 100);
  const names = entries.map((e) => e.name);
  assert.equal(new Set(names).size, names.length, 'no name twice');
  for (const e of entries) {
    assert.match(e.name, /^[a-z][a-z0-9_]*$/, e.name);
    assert.ok(['sync', 'slow', 'wait'].includes(e.mode), `${e.name}: ${e.mode}`);
  }
  // Commands that wait on the network or the printing browser run on the pool for waits, so
  // they do not hold up the page's others.
  const waits = [
    'send_email', 'send_test_email', 'verify_email_connection', 'test_telegram', 'test_notify_channel',
    'preview_invite', 'accept_invite', 'relay_connect', 'profiles_update',
    'export_document', 'export_order_blank', 'export_invoice', 'export_korfa_label', 'export_revenue_pdf',
    'export_korfa_label_sheet', 'export_korfa_delivery_sheet', 'export_korfa_driver_list', 'export_korfa_packer_list',
  ];
  for (const name of waits) assert.equal(entries.find((e) => e.name === name)?.mode, 'wait', name);
  assert.equal(entries.find((e) => e.name === 'login')?.mode, 'slow', 'the password check runs on the worker pool');
});

test('every wrapper calls a command of the table, or a shell facility the bridge answers', async () => {
  const table = new Set(commandTable().map((e) => e.name));
  const bridge = source('src/shell/bridge.cpp');
  for (const { name, cmd } of await wrapperCommands()) {
    if (cmd.startsWith('plugin:')) assert.ok(bridge.includes(`"${cmd}"`), `${name}: ${cmd} is answered by the bridge`);
    else assert.ok(table.has(cmd), `${name}: ${cmd} is in the command table`);
  }
});

test('every command of the table has a wrapper', async () => {
  const wrapped = new Set((await wrapperCommands()).map((w) => w.cmd));
  const missing = commandTable().map((e) => e.name).filter((n) => !wrapped.has(n) && !(n in CALLED_DIRECTLY));
  assert.deepEqual(missing, []);
  for (const [cmd, file] of Object.entries(CALLED_DIRECTLY)) {
    assert.ok(!wrapped.has(cmd), `${cmd} needs no exception once it is wrapped`);
    assert.ok(source(file).includes(`invokeCommand('${cmd}'`), `${file} calls ${cmd}`);
  }
});
