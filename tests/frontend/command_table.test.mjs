// The interface's command wrappers against the back end's command table, read as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import { setTransport } from '../../frontend/js/bridge.js';
import * as api from '../../frontend/js/api.js';

const root = new URL('../../', import.meta.url);
const source = (path) => readFileSync(new URL(path, root), 'utf8');

// Called by the page outside api.js, so it has no wrapper.
const CALLED_DIRECTLY = { close_splashscreen: 'frontend/js/main.js' };
// Sends the command its caller names.
const PASS_THROUGH = new Set(['exportDocCommand']);

function commandTable() {
  const text = source('src/shell/command_table.h');
  const body = /kCommandTable\[\]\s*=\s*\{([\s\S]*?)\n\};/.exec(text)?.[1];
  assert.ok(body, 'the table is found');
  const entries = [...body.matchAll(/\{"([^"]+)",\s*(\d+),\s*CommandMode::(Sync|Async)\},/g)]
    .map(([, name, subsystem, mode]) => ({ name, subsystem: Number(subsystem), mode }));
  // An entry written any other way would be missed silently.
  assert.equal(entries.length, (body.match(/CommandMode::/g) ?? []).length, 'every entry parsed');
  return entries;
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

test('the command table parses into unique names of known subsystems', () => {
  const entries = commandTable();
  assert.ok(entries.length > 100);
  const names = entries.map((e) => e.name);
  assert.equal(new Set(names).size, names.length, 'no name twice');
  for (const e of entries) {
    assert.match(e.name, /^[a-z][a-z0-9_]*$/, e.name);
    assert.ok(Number.isInteger(e.subsystem) && e.subsystem >= 1, `${e.name}: subsystem ${e.subsystem}`);
  }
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
