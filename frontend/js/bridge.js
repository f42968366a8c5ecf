// The page's single channel to native code: named commands answered once,
// plus back-end events. Two transports exist (the desktop web view's message
// handler and plain HTTP for serve mode); callers never see which one runs.

function unwrap(envelope) {
  if (envelope && typeof envelope === 'object' && typeof envelope.ok === 'boolean') {
    return envelope.ok ? envelope.value : Promise.reject(envelope.error);
  }
  return Promise.reject('bridge: malformed reply');
}

function webkitTransport(win) {
  const handler = win.webkit.messageHandlers.ipc;
  let sink = null;
  // Defined up front so native code never calls an undefined function, even
  // before the first subscription exists.
  win.__tarvikEvent = (name, payload) => {
    if (sink) sink(name, payload);
  };
  return {
    // The desktop window, which has a file dialog of its own.
    window: true,
    invoke(cmd, args, options) {
      const message = options === undefined ? { cmd, args } : { cmd, args, options };
      return Promise.resolve(handler.postMessage(message));
    },
    subscribe(onEvent) {
      sink = onEvent;
    },
  };
}

// Serve mode's key: the printed address carries it once; the tab keeps it (a reload still
// works, a new tab needs the address again) and takes it out of the address bar. It travels
// only in a header, never as a cookie, which the browser would also send to other local ports.
const KEY_HEADER = 'X-Tarvik-Key';
const KEY_STORE = 'tarvik.serveKey';

function takeServeKey(win) {
  let key = null;
  try {
    key = win.sessionStorage.getItem(KEY_STORE);
  } catch { /* storage off: the key lives as long as the page */ }
  const address = new URL(win.location.href);
  const printed = address.searchParams.get('token');
  if (printed !== null) {
    key = printed;
    try {
      win.sessionStorage.setItem(KEY_STORE, key);
    } catch { /* as above */ }
    address.searchParams.delete('token');
    win.history.replaceState(win.history.state, '', `${address.pathname}${address.search}${address.hash}`);
  }
  return key ?? '';
}

// Why serve mode refuses this tab, or null: "missing" when it never had the key, "changed" when
// the key it has is refused (the program started again since, with a new one). The key cannot
// come right without the address, so once answered 401 the tab stops asking.
let refusal = null;
let refusalListeners = [];

function refuse() {
  refusal ??= 'changed';
  const waiting = refusalListeners;
  refusalListeners = [];
  for (const listener of waiting) {
    try {
      listener(refusal);
    } catch (err) {
      console.error('key refusal listener failed:', err);
    }
  }
}

/** Hands each complete server-sent message's data to `onData`; returns what is left incomplete. */
function splitEventStream(text, onData) {
  const blocks = text.split(/\r?\n\r?\n/);
  const rest = blocks.pop();
  for (const block of blocks) {
    const data = block.split(/\r?\n/).filter((line) => line.startsWith('data:'))
      .map((line) => line.slice(line.startsWith('data: ') ? 6 : 5));
    if (data.length > 0) onData(data.join('\n'));
  }
  return rest;
}

function httpTransport(win) {
  const key = takeServeKey(win);
  if (key === '') refusal = 'missing';
  let refused = false;
  const sleep = (ms) => new Promise((resolve) => win.setTimeout(resolve, ms));
  return {
    async invoke(cmd, args, options) {
      const message = options === undefined ? { cmd, args } : { cmd, args, options };
      if (refused) throw 'bridge: HTTP 401';
      let response;
      try {
        response = await win.fetch('/ipc', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Tarvik-Bridge': '1', [KEY_HEADER]: key },
          body: JSON.stringify(message),
          credentials: 'omit',
        });
      } catch (err) {
        throw `bridge: network error: ${err && err.message ? err.message : String(err)}`;
      }
      if (response.status === 401 && !refused) {
        refused = true;
        refuse();
      }
      if (response.status !== 200) {
        throw `bridge: HTTP ${response.status} ${response.statusText || ''}`.trim();
      }
      try {
        return await response.json();
      } catch {
        throw 'bridge: reply is not JSON';
      }
    },
    // A file the program saved for this user, fetched with the key and handed to the browser as
    // a download under its own name.
    async download(name) {
      if (refused) throw 'bridge: HTTP 401';
      let response;
      try {
        response = await win.fetch(`/exports/${encodeURIComponent(name)}`, {
          headers: { [KEY_HEADER]: key },
          credentials: 'omit',
          cache: 'no-store',
        });
      } catch (err) {
        throw `bridge: network error: ${err && err.message ? err.message : String(err)}`;
      }
      if (response.status !== 200) {
        let reason = '';
        try {
          reason = (await response.text()).trim();
        } catch { /* the status alone */ }
        throw reason || `bridge: HTTP ${response.status}`;
      }
      const url = win.URL.createObjectURL(await response.blob());
      const link = win.document.createElement('a');
      link.href = url;
      link.download = name;
      link.hidden = true;
      win.document.body.append(link);
      link.click();
      link.remove();
      // The browser has taken the file once the click is handled; the address goes a little later.
      win.setTimeout(() => win.URL.revokeObjectURL(url), 60000);
    },
    // The event stream is read with fetch, which can send the key's header (EventSource cannot),
    // and opened again after a growing pause whenever it ends.
    subscribe(onEvent) {
      const deliverData = (data) => {
        let record;
        try {
          record = JSON.parse(data);
        } catch {
          return;
        }
        if (record && typeof record.event === 'string') onEvent(record.event, record.payload);
      };
      const listen = async () => {
        for (let pause = 500; ; pause = Math.min(pause * 2, 8000)) {
          try {
            const response = await win.fetch('/events', {
              headers: { [KEY_HEADER]: key },
              credentials: 'omit',
              cache: 'no-store',
            });
            if (refused) return;
            if (response.status === 401) {
              refused = true;
              refuse();
              return;
            }
            if (response.ok && response.body) {
              const reader = response.body.getReader();
              const decoder = new TextDecoder();
              let pending = '';
              for (;;) {
                const { value, done } = await reader.read();
                if (done) break;
                pause = 500;
                pending = splitEventStream(pending + decoder.decode(value, { stream: true }), deliverData);
              }
            }
          } catch { /* the program is gone or restarting: try again */ }
          await sleep(pause);
        }
      };
      listen();
    },
  };
}

function unavailableTransport() {
  return {
    invoke: () => Promise.reject('bridge: no native transport'),
    subscribe() {},
  };
}

function detectTransport() {
  const win = typeof window === 'undefined' ? undefined : window;
  if (win?.webkit?.messageHandlers?.ipc) return webkitTransport(win);
  if (win && typeof win.fetch === 'function') return httpTransport(win);
  return unavailableTransport();
}

let transport = detectTransport();
let subscribed = false;

// Page-side listener registry. A listener receives deliveries only once the
// native side has confirmed it with an event id.
let nextCallback = 1;
const callbacks = new Map(); // callback number -> handler
let listeners = []; // { event, eventId, callback }

function deliver(name, payload) {
  const record = { event: name, payload: payload ?? {} };
  // Snapshot: a handler may unsubscribe itself or others while we iterate.
  for (const l of listeners.filter((x) => x.event === name && x.eventId !== null)) {
    if (!listeners.includes(l)) continue;
    const handler = callbacks.get(l.callback);
    if (!handler) continue;
    try {
      const result = handler(record);
      if (result && typeof result.catch === 'function') {
        result.catch((err) => console.error(`event handler for ${name} failed:`, err));
      }
    } catch (err) {
      console.error(`event handler for ${name} failed:`, err);
    }
  }
}

function ensureSubscribed() {
  if (subscribed) return;
  subscribed = true;
  transport.subscribe(deliver);
}

/** Replace the transport (tests inject a fake). Drops all local listeners. */
export function setTransport(t) {
  transport = t;
  subscribed = false;
  callbacks.clear();
  listeners = [];
}

/** Why serve mode refuses this tab ("missing" or "changed"), or null while it has not. */
export function keyRefusal() {
  return refusal;
}

/** Calls `listener` once with the reason when serve mode first refuses the tab's key. */
export function onKeyRefused(listener) {
  if (typeof listener === 'function') refusalListeners.push(listener);
}

/** Whether the page runs in the desktop window (not in a browser against serve mode). */
export function inDesktopWindow() {
  return transport.window === true;
}

/** Whether saved files come to this page as downloads (serve mode) rather than being opened. */
export function downloadsFiles() {
  return typeof transport.download === 'function';
}

/** Downloads the saved file of that path (its name in the exports folder) in serve mode. */
export function downloadSavedFile(path) {
  if (!downloadsFiles()) return Promise.reject('bridge: no downloads');
  const name = String(path ?? '').split(/[\\/]/).pop();
  try {
    return Promise.resolve(transport.download(name));
  } catch (err) {
    return Promise.reject(err);
  }
}

export function invokeCommand(cmd, args = {}, options) {
  let pending;
  try {
    pending = Promise.resolve(transport.invoke(cmd, args, options));
  } catch (err) {
    return Promise.reject(err);
  }
  return pending.then(unwrap);
}

export async function listenEvent(event, handler) {
  ensureSubscribed();
  const callback = nextCallback++;
  callbacks.set(callback, handler);
  const entry = { event, eventId: null, callback };
  listeners.push(entry);
  let eventId;
  try {
    eventId = await invokeCommand('plugin:event|listen', {
      event,
      target: { kind: 'Any' },
      handler: callback,
    });
  } catch (err) {
    listeners = listeners.filter((l) => l !== entry);
    callbacks.delete(callback);
    throw err;
  }
  entry.eventId = eventId;
  return () => unlistenEvent(event, eventId);
}

export function unlistenEvent(event, eventId) {
  // Local removal comes first so deliveries stop before native confirms.
  const dropped = listeners.filter((l) => l.event === event && l.eventId === eventId);
  listeners = listeners.filter((l) => !dropped.includes(l));
  for (const l of dropped) callbacks.delete(l.callback);
  return invokeCommand('plugin:event|unlisten', { event, eventId });
}
