import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';

import { setTransport, invokeCommand, listenEvent, unlistenEvent } from '../../frontend/js/bridge.js';

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A fake native side: records calls, answers plugin:event|listen with fresh
// ids, lets a test hold or fail particular commands, and emits events.
function fakeNative() {
  const native = {
    calls: [],
    emit: null,
    nextId: 100,
    hold: new Map(), // cmd -> deferred envelope
    fail: new Map(), // cmd -> error value
    subscribeCount: 0,
  };
  setTransport({
    invoke(cmd, args) {
      native.calls.push({ cmd, args });
      if (native.hold.has(cmd)) return native.hold.get(cmd).promise;
      if (native.fail.has(cmd)) return Promise.resolve({ ok: false, error: native.fail.get(cmd) });
      if (cmd === 'plugin:event|listen') {
        native.lastId = native.nextId++;
        return Promise.resolve({ ok: true, value: native.lastId });
      }
      return Promise.resolve({ ok: true, value: null });
    },
    subscribe(onEvent) {
      native.subscribeCount += 1;
      native.emit = onEvent;
    },
  });
  return native;
}

let native;
beforeEach(() => {
  native = fakeNative();
});

test('invokeCommand resolves with the value and rejects with the error unchanged', async () => {
  const cases = [
    [{ ok: true, value: 'tarvik-desktop 0.5.0' }, 'resolves', 'tarvik-desktop 0.5.0'],
    [{ ok: true, value: null }, 'resolves', null],
    [{ ok: false, error: { message: 'нет доступа' } }, 'rejects', null],
    [{ ok: false, error: 'unknown command' }, 'rejects', 'unknown command'],
  ];
  for (const [envelope, outcome, expected] of cases) {
    setTransport({ invoke: async () => envelope, subscribe() {} });
    const p = invokeCommand('health');
    if (outcome === 'resolves') assert.equal(await p, expected);
    else await assert.rejects(p, (e) => e === envelope.error);
  }
});

test('a malformed reply or a throwing transport rejects instead of resolving', async () => {
  setTransport({ invoke: async () => 'not an envelope', subscribe() {} });
  await assert.rejects(invokeCommand('health'), (e) => typeof e === 'string');
  setTransport({
    invoke() {
      throw 'boom';
    },
    subscribe() {},
  });
  await assert.rejects(invokeCommand('health'), (e) => e === 'boom');
});

test('listenEvent registers with the shell and delivers event records', async () => {
  const got = [];
  await listenEvent('sync://updated', (e) => got.push(e));
  const listen = native.calls.find((c) => c.cmd === 'plugin:event|listen');
  assert.equal(listen.args.event, 'sync://updated');
  assert.deepEqual(listen.args.target, { kind: 'Any' });
  assert.equal(typeof listen.args.handler, 'number');

  native.emit('sync://updated', { applied: 3 });
  native.emit('sync://updated', undefined);
  native.emit('relay://updated', { applied: 1 });
  assert.deepEqual(got, [
    { event: 'sync://updated', payload: { applied: 3 } },
    { event: 'sync://updated', payload: {} },
  ]);
});

test('the transport event stream is opened once, on the first subscription', async () => {
  assert.equal(native.subscribeCount, 0);
  await listenEvent('a://x', () => {});
  await listenEvent('b://y', () => {});
  assert.equal(native.subscribeCount, 1);
});

test('stop function stops deliveries at once, before the native unlisten confirms', async () => {
  const got = [];
  const stop = await listenEvent('sync://updated', (e) => got.push(e.payload.n));
  const eventId = native.lastId;

  const confirm = deferred();
  native.hold.set('plugin:event|unlisten', confirm);
  native.emit('sync://updated', { n: 1 });
  const stopping = stop();
  native.emit('sync://updated', { n: 2 });
  assert.deepEqual(got, [1]);

  const unlisten = native.calls.find((c) => c.cmd === 'plugin:event|unlisten');
  assert.deepEqual(unlisten.args, { event: 'sync://updated', eventId });
  confirm.resolve({ ok: true, value: null });
  await stopping;
  native.emit('sync://updated', { n: 3 });
  assert.deepEqual(got, [1]);
});

test('dropping one subscription leaves the others of the same event', async () => {
  const got = [];
  const stopA = await listenEvent('profiles://updated', () => got.push('a'));
  await listenEvent('profiles://updated', () => got.push('b'));
  await stopA();
  native.emit('profiles://updated', {});
  assert.deepEqual(got, ['b']);
});

test('a refused subscription rejects unchanged and leaves no handler behind', async () => {
  const refusal = { message: 'event.listen not allowed' };
  native.fail.set('plugin:event|listen', refusal);
  let called = false;
  await assert.rejects(listenEvent('notify://push', () => (called = true)), (e) => e === refusal);
  native.emit('notify://push', { title: 't' });
  assert.equal(called, false);
});

test('unlistenEvent drops the local handler even when the native unlisten fails', async () => {
  let count = 0;
  await listenEvent('relay://updated', () => count++);
  native.fail.set('plugin:event|unlisten', 'unknown listener');
  await assert.rejects(unlistenEvent('relay://updated', native.lastId), (e) => e === 'unknown listener');
  native.emit('relay://updated', {});
  assert.equal(count, 0);
});

test('a throwing handler does not keep other handlers from the event', async () => {
  const got = [];
  const origError = console.error;
  console.error = () => {};
  try {
    await listenEvent('sync://updated', () => {
      throw new Error('handler bug');
    });
    await listenEvent('sync://updated', () => got.push('ok'));
    native.emit('sync://updated', {});
  } finally {
    console.error = origError;
  }
  assert.deepEqual(got, ['ok']);
});

// The real transports are picked at module load from what the page offers,
// so each is loaded as a fresh module instance with a fake window in place.
async function loadBridgeWith(win, tag) {
  const saved = globalThis.window;
  globalThis.window = win;
  try {
    return await import(`../../frontend/js/bridge.js?${tag}`);
  } finally {
    if (saved === undefined) delete globalThis.window;
    else globalThis.window = saved;
  }
}

test('desktop transport: posts {cmd, args} and takes events from __tarvikEvent', async () => {
  const posted = [];
  const win = {
    webkit: {
      messageHandlers: {
        ipc: {
          postMessage(msg) {
            posted.push(msg);
            if (msg.cmd === 'plugin:event|listen') return Promise.resolve({ ok: true, value: 7 });
            return Promise.resolve({ ok: false, error: { message: 'нет' } });
          },
        },
      },
    },
    fetch() {
      throw new Error('serve mode must not be used inside the web view');
    },
  };
  const bridge = await loadBridgeWith(win, 'webkit');
  await assert.rejects(bridge.invokeCommand('get_config'), (e) => e.message === 'нет');
  assert.deepEqual(posted[0], { cmd: 'get_config', args: {} });

  const got = [];
  await bridge.listenEvent('sync://updated', (e) => got.push(e));
  win.__tarvikEvent('sync://updated', null);
  assert.deepEqual(got, [{ event: 'sync://updated', payload: {} }]);
});

// A fake tab of serve mode: its address, its session storage (which a reload keeps) and the
// requests it makes; /events answers a stream the test writes into with `push`.
function fakeTab(href, storage = new Map()) {
  const tab = {
    requests: [],
    storage,
    location: { href },
    history: {
      state: null,
      replaceState(state, title, url) {
        tab.location.href = new URL(url, tab.location.href).href;
      },
    },
    sessionStorage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, String(v)) },
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    reply: () => ({ status: 200, json: async () => ({ ok: true, value: 'tarvik-desktop 0.5.0' }) }),
    async fetch(url, init) {
      tab.requests.push({ url, init });
      if (url !== '/events') return tab.reply();
      if (tab.refuseEvents) return { ok: false, status: 401, body: null };
      const body = new ReadableStream({
        start(c) {
          tab.push = (text) => c.enqueue(new TextEncoder().encode(text));
        },
      });
      return { ok: true, status: 200, body };
    },
  };
  return tab;
}

test('serve transport: the key comes from the address once and goes in a header with calls and events', async () => {
  const tab = fakeTab('http://127.0.0.1:4000/?token=k1&lang=en#clients');
  const bridge = await loadBridgeWith(tab, 'http');
  assert.equal(tab.location.href, 'http://127.0.0.1:4000/?lang=en#clients', 'the key leaves the address bar');

  assert.equal(await bridge.invokeCommand('health'), 'tarvik-desktop 0.5.0');
  const { url, init } = tab.requests[0];
  assert.equal(url, '/ipc');
  assert.equal(init.method, 'POST');
  assert.equal(init.credentials, 'omit');
  assert.deepEqual(init.headers, { 'Content-Type': 'application/json', 'X-Tarvik-Bridge': '1', 'X-Tarvik-Key': 'k1' });
  assert.deepEqual(JSON.parse(init.body), { cmd: 'health', args: {} });

  const failures = [
    () => ({ status: 500, statusText: 'Internal Server Error', json: async () => ({}) }),
    () => {
      throw new TypeError('Failed to fetch');
    },
    () => ({ status: 200, json: async () => JSON.parse('<html>') }),
  ];
  for (const f of failures) {
    tab.reply = f;
    await assert.rejects(bridge.invokeCommand('health'), (e) => typeof e === 'string' && e.length > 0);
  }

  const streams = () => tab.requests.filter((r) => r.url === '/events');
  assert.equal(streams().length, 0, 'event stream is opened lazily');
  tab.reply = () => ({ status: 200, json: async () => ({ ok: true, value: 1 }) });
  const got = [];
  await bridge.listenEvent('relay://updated', (e) => got.push(e));
  await new Promise((r) => setTimeout(r, 10));
  assert.equal(streams().length, 1);
  assert.equal(streams()[0].init.headers['X-Tarvik-Key'], 'k1');
  // Messages split anywhere across chunks; comments and data that is not JSON are passed over.
  tab.push(': connected\n\ndata: {"event":"relay://updated",');
  tab.push('"payload":{"applied":2}}\n\ndata: not json\n\nda');
  tab.push('ta: {"event":"relay://updated","payload":{"applied":3}}\r\n\r\n');
  await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(got.map((e) => e.payload.applied), [2, 3]);

  // A reload finds the key in the tab's storage; a new tab has none.
  const reloaded = fakeTab('http://127.0.0.1:4000/', tab.storage);
  await (await loadBridgeWith(reloaded, 'http-reload')).invokeCommand('health');
  assert.equal(reloaded.requests[0].init.headers['X-Tarvik-Key'], 'k1');
  const other = fakeTab('http://127.0.0.1:4000/');
  await (await loadBridgeWith(other, 'http-new-tab')).invokeCommand('health');
  assert.equal(other.requests[0].init.headers['X-Tarvik-Key'], '');
});

test('serve transport: a tab without its key, or refused its key by a call or the event stream, says so once and stops asking', async () => {
  const refused = () => ({ status: 401, statusText: 'Unauthorized', json: async () => ({}) });
  const cases = [
    { name: 'no key', href: 'http://127.0.0.1:4000/', before: 'missing', refuse: 'call', reason: 'missing' },
    { name: 'stale key, call', href: 'http://127.0.0.1:4000/?token=old', before: null, refuse: 'call', reason: 'changed' },
    { name: 'stale key, events', href: 'http://127.0.0.1:4000/?token=old', before: null, refuse: 'events', reason: 'changed' },
  ];
  for (const [i, c] of cases.entries()) {
    const tab = fakeTab(c.href);
    const bridge = await loadBridgeWith(tab, `http-refused-${i}`);
    assert.equal(bridge.keyRefusal(), c.before, c.name);
    const heard = [];
    bridge.onKeyRefused((reason) => heard.push(reason));
    if (c.refuse === 'call') {
      tab.reply = refused;
      await assert.rejects(bridge.invokeCommand('health'), /401/);
    } else {
      tab.refuseEvents = true;
      tab.reply = () => ({ status: 200, json: async () => ({ ok: true, value: 1 }) });
      await bridge.listenEvent('sync://updated', () => {});
      await new Promise((r) => setTimeout(r, 10));
    }
    assert.deepEqual(heard, [c.reason], c.name);
    assert.equal(bridge.keyRefusal(), c.reason, c.name);
    const asked = tab.requests.length;
    await assert.rejects(bridge.invokeCommand('health'), /401/);
    await new Promise((r) => setTimeout(r, 600));
    assert.equal(tab.requests.length, asked, `${c.name}: nothing more is asked, the event stream is not opened again`);
    assert.deepEqual(heard, [c.reason], c.name);
  }
});
