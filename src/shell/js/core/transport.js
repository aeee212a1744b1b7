// The page side of the bridge: callback registry, call transport and the internal
// objects. Runs before the page's own scripts. The invoke key lives only in this
// closure; the public objects never expose it.
(function () {
  'use strict';
  if (window.__SHELL_INTERNALS__) return;

  const INVOKE_KEY = "__SHELL_INVOKE_KEY_VALUE__";
  const WINDOW_LABEL = "__SHELL_WINDOW_LABEL_VALUE__";
  const READY_POLL_MS = 50;

  // Taken before any page script runs, so a page cannot wrap them to see the key.
  const nativeFetch = typeof window.fetch === 'function' ? window.fetch.bind(window) : null;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const randomValues = window.crypto.getRandomValues.bind(window.crypto);
  const setIntervalRef = window.setInterval.bind(window);
  const clearIntervalRef = window.clearInterval.bind(window);
  const ArrayBufferRef = ArrayBuffer;
  const Uint8ArrayRef = Uint8Array;
  const MapRef = Map;

  const callbacks = new MapRef();

  function randomId() {
    return randomValues(new Uint32Array(1))[0];
  }

  function transformCallback(callback, once) {
    let id = randomId();
    while (callbacks.has(id)) id = randomId();
    callbacks.set(id, function (data) {
      if (once) callbacks.delete(id);
      return callback && callback(data);
    });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, data) {
    const callback = callbacks.get(id);
    if (callback) {
      callback(data);
    } else {
      window.console.warn('[shell] No callback with id ' + id + ': the page was probably reloaded while a command was running; ' +
           'the late answer is ignored.');
    }
  }

  function messageHandler() {
    const webkit = window.webkit;
    return webkit && webkit.messageHandlers && webkit.messageHandlers.ipc;
  }

  function transportReady() {
    return nativeFetch !== null || !!messageHandler();
  }

  function toBytes(payload) {
    if (payload instanceof ArrayBufferRef) return new Uint8ArrayRef(payload);
    if (ArrayBuffer.isView(payload)) return new Uint8ArrayRef(payload.buffer, payload.byteOffset, payload.byteLength);
    if (Array.isArray(payload)) return Uint8ArrayRef.from(payload);
    return null;
  }

  function replacer(key, value) {
    if (value instanceof MapRef) return Object.fromEntries(value);
    if (value instanceof Uint8ArrayRef) return Array.from(value);
    if (value instanceof ArrayBufferRef) return Array.from(new Uint8ArrayRef(value));
    if (value !== null && typeof value === 'object' && typeof value.__SHELL_TO_IPC_KEY__ === 'function') {
      return value.__SHELL_TO_IPC_KEY__();
    }
    return value;
  }

  // Headers from a Headers object, a Map, an array of pairs or a plain object.
  function plainHeaders(headers) {
    const out = {};
    if (!headers) return out;
    const entries = Array.isArray(headers) ? headers
        : typeof headers.entries === 'function' ? Array.from(headers.entries()) : Object.entries(headers);
    for (const [name, value] of entries) out[name] = String(value);
    return out;
  }

  function sendMessage(message) {
    const handler = messageHandler();
    if (!handler) return;
    const bytes = toBytes(message.payload);
    handler.postMessage(stringify({
      cmd: message.cmd,
      callback: message.callback,
      error: message.error,
      payload: bytes ? Array.from(bytes) : message.payload === undefined ? {} : parse(stringify(message.payload, replacer)),
      bytes: !!bytes,
      options: { headers: plainHeaders(message.options && message.options.headers) },
      invokeKey: INVOKE_KEY,
    }));
  }

  function decodeAnswer(response) {
    const type = response.headers.get('Content-Type') || '';
    if (type.startsWith('application/json')) return response.text().then(parse);
    if (type.startsWith('text/plain')) return response.text();
    return response.arrayBuffer();
  }

  let leaving = false;
  window.addEventListener('beforeunload', function () { leaving = true; });
  window.addEventListener('pagehide', function () { leaving = true; });
  window.addEventListener('pageshow', function () { leaving = false; });

  function sendFetch(message) {
    const bytes = toBytes(message.payload);
    const headers = plainHeaders(message.options && message.options.headers);
    headers['Content-Type'] = bytes ? 'application/octet-stream' : 'application/json';
    headers['Shell-Command'] = encodeURIComponent(message.cmd);
    headers['Shell-Callback'] = String(message.callback);
    headers['Shell-Error'] = String(message.error);
    headers['Shell-Invoke-Key'] = INVOKE_KEY;
    const body = bytes ? bytes : stringify(message.payload === undefined ? {} : message.payload, replacer);
    nativeFetch('ipc://localhost/' + encodeURIComponent(message.cmd), { method: 'POST', body: body, headers: headers })
        .then(function (response) {
          // 204: the call was dropped; it must never settle.
          if (response.status === 204) return;
          return decodeAnswer(response).then(function (value) {
            runCallback(response.ok ? message.callback : message.error, value);
          });
        }, function () {
          // A request cut off because the page is going away may already have reached
          // native code: sending it again would run the command twice.
          if (leaving) return;
          // The scheme is unavailable in this page: use the message handler instead.
          sendMessage(message);
        });
  }

  function send(message) {
    if (nativeFetch !== null) sendFetch(message); else sendMessage(message);
  }

  const queue = [];
  let poll = null;
  function enqueue(message) {
    if (queue.length === 0 && transportReady()) return send(message);
    queue.push(message);
    if (poll !== null) return;
    poll = setIntervalRef(function () {
      if (!transportReady()) return;
      clearIntervalRef(poll);
      poll = null;
      while (queue.length) send(queue.shift());
    }, READY_POLL_MS);
  }

  function invoke(cmd, payload, options) {
    if (payload === undefined) payload = {};
    return new Promise(function (resolve, reject) {
      const callback = transformCallback(function (value) {
        resolve(value);
        callbacks.delete(error);
      }, true);
      const error = transformCallback(function (value) {
        reject(value);
        callbacks.delete(callback);
      }, true);
      enqueue({ cmd: cmd, callback: callback, error: error, payload: payload, options: options });
    });
  }

  function postMessage(message) {
    const handler = messageHandler();
    if (handler) handler.postMessage(typeof message === 'string' ? message : stringify(message));
  }

  function convertFileSrc(filePath, protocol) {
    return (protocol || 'asset') + '://localhost/' + encodeURIComponent(filePath);
  }

  function deepFreeze(value) {
    if (value && typeof value === 'object') {
      for (const key of Object.keys(value)) deepFreeze(value[key]);
      freeze(value);
    }
    return value;
  }

  const internals = {
    invoke: invoke,
    transformCallback: transformCallback,
    unregisterCallback: unregisterCallback,
    runCallback: runCallback,
    convertFileSrc: convertFileSrc,
    postMessage: postMessage,
    metadata: {
      currentWindow: { label: WINDOW_LABEL },
      currentWebview: { windowLabel: WINDOW_LABEL, label: WINDOW_LABEL },
    },
    plugins: { path: { sep: '/', delimiter: ':' } },
    __SHELL_PATTERN__: deepFreeze({ pattern: 'direct' }),
  };
  defineProperty(window, '__SHELL_INTERNALS__', { value: internals, enumerable: false, configurable: false });

  // Event listeners: the handler id of each (event, event id), so delivery reaches
  // only listeners the page still has.
  const listeners = new MapRef();
  function listenerKey(event, eventId) {
    return event + '\u0000' + eventId;
  }
  const eventInternals = {
    unregisterListener: function (event, eventId) {
      const key = listenerKey(event, eventId);
      const handler = listeners.get(key);
      listeners.delete(key);
      if (handler !== undefined) unregisterCallback(handler);
    },
    registerListener: function (event, eventId, handlerId) {
      listeners.set(listenerKey(event, eventId), handlerId);
    },
    dispatch: function (eventObject, pairs) {
      for (const [eventId, handlerId] of pairs) {
        const key = listenerKey(eventObject.event, eventId);
        if (listeners.has(key) ? listeners.get(key) !== handlerId : false) continue;
        if (!callbacks.has(handlerId)) continue;
        runCallback(handlerId, { event: eventObject.event, payload: eventObject.payload, id: eventId });
      }
    },
  };
  defineProperty(window, '__SHELL_EVENT_PLUGIN_INTERNALS__', {
    value: eventInternals, enumerable: false, configurable: false,
  });

  defineProperty(window, 'isShell', { value: true, enumerable: false, configurable: false });

  // Printing is a shell command that this program does not grant: the promise is refused.
  window.print = function () {
    return invoke('plugin:webview|print', {});
  };
})();
