// The page side of the bridge: callback registry, call transport and the internal
// objects. Runs before the page's own scripts. The invoke key and the name of the
// message handler live only in this closure, and every object that carries the key is
// built so that page scripts cannot observe it: no prototype (a page may put setters or
// getters on Object.prototype), only built-ins taken before the page ran, and no
// serialisation the page can hook.
(function () {
  'use strict';
  if (window.__SHELL_INTERNALS__) return;

  const INVOKE_KEY = "__SHELL_INVOKE_KEY_VALUE__";
  const WINDOW_LABEL = "__SHELL_WINDOW_LABEL_VALUE__";
  const MESSAGE_HANDLER = "__SHELL_MESSAGE_HANDLER_VALUE__";
  const READY_POLL_MS = 50;
  // Events on the document between this script and the relay in the shell's own script
  // world: a raw envelope answered through page callbacks, and the question whether the
  // relay is there (it cancels the probe).
  const RELAY_CALL = '__shell_relay_call__';
  const RELAY_PROBE = '__shell_relay_probe__';

  // Taken before any page script runs, so a page cannot wrap them to see the key.
  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const nativeFetch = typeof window.fetch === 'function' ? window.fetch.bind(window) : null;
  const promiseThen = uncurry(Promise.prototype.then);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const freeze = Object.freeze;
  const createObject = Object.create;
  const keysOf = Object.keys;
  const defineProperty = Object.defineProperty;
  const encodeComponent = encodeURIComponent;
  const StringRef = String;
  const randomValues = window.crypto.getRandomValues.bind(window.crypto);
  const setIntervalRef = window.setInterval.bind(window);
  const clearIntervalRef = window.clearInterval.bind(window);
  const documentRef = window.document;
  const CustomEventRef = typeof window.CustomEvent === 'function' ? window.CustomEvent : null;
  const dispatchEventOn = documentRef && CustomEventRef ? uncurry(documentRef.dispatchEvent) : null;
  const addEventListenerOn = documentRef ? uncurry(documentRef.addEventListener) : null;
  const indexOf = uncurry(String.prototype.indexOf);
  const slice = uncurry(String.prototype.slice);
  const charCodeAt = uncurry(String.prototype.charCodeAt);
  const parseNumber = Number;
  const ArrayBufferRef = ArrayBuffer;
  const isView = ArrayBuffer.isView;
  const isArray = Array.isArray;
  const Uint8ArrayRef = Uint8Array;
  const MapRef = Map;
  const PromiseRef = Promise;
  const getPrototypeOf = Object.getPrototypeOf;
  const objectPrototype = Object.prototype;
  // The transport's own message handler in the page's world, found by a name that only
  // this closure knows, and its post function, both taken before any page script ran.
  const messageHandlers = window.webkit && window.webkit.messageHandlers;
  const pageHandler = messageHandlers ? messageHandlers[MESSAGE_HANDLER] : undefined;
  const postToHandler = pageHandler && typeof pageHandler.postMessage === 'function'
      ? uncurry(pageHandler.postMessage) : null;
  // The document's own origin ("null" when opaque, as in a sandboxed page), which a
  // document keeps for its whole life; the address's origin would name the server.
  const DOCUMENT_ORIGIN = typeof window.origin === 'string' ? window.origin : 'null';
  const MESSAGE_HEAD = 'origin: ' + DOCUMENT_ORIGIN + '\nshell-invoke-key: ' + INVOKE_KEY + '\n\n';

  // A fresh object with no prototype: reading or writing a member never reaches code
  // the page installed on Object.prototype.
  function bare() {
    return createObject(null);
  }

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

  // The raw message handler is reachable only from the relay in the shell's own script
  // world (top frame only), which adds the key and the frame's origin.
  function relayEvent(type, detail) {
    const init = bare();
    init.cancelable = true;
    init.detail = detail;
    return new CustomEventRef(type, init);
  }

  // Once there, the relay stays for the life of the document.
  let relayUp = false;
  function relayReady() {
    if (!relayUp) relayUp = dispatchEventOn !== null && !dispatchEventOn(documentRef, relayEvent(RELAY_PROBE, null));
    return relayUp;
  }

  function transportReady() {
    return nativeFetch !== null || postToHandler !== null || relayReady();
  }

  function toBytes(payload) {
    if (payload === null || typeof payload !== 'object') return null;
    if (payload instanceof ArrayBufferRef) return new Uint8ArrayRef(payload);
    if (isView(payload)) return new Uint8ArrayRef(payload.buffer, payload.byteOffset, payload.byteLength);
    if (isArray(payload)) return Uint8ArrayRef.from(payload);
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
    const out = bare();
    if (!headers) return out;
    const entries = Array.isArray(headers) ? headers
        : typeof headers.entries === 'function' ? Array.from(headers.entries()) : Object.entries(headers);
    for (const [name, value] of entries) out[name] = StringRef(value);
    return out;
  }

  // The call without the key, as JSON text: {cmd, payload, bytes?, callback? (the ids
  // of a fetch this retries, or of the callbacks that answer a raw envelope), options?}.
  // Only page data goes through the page-visible serialisation here.
  // Plain objects whose members are all strings, numbers, booleans or null need none of
  // the replacer's conversions, which cost a call per member.
  function plainPrimitives(value) {
    if (value === null || typeof value !== 'object' || getPrototypeOf(value) !== objectPrototype) return false;
    for (const key in value) {
      const member = value[key];
      if ((member !== null && typeof member === 'object') || typeof member === 'function') return false;
    }
    return true;
  }

  // The start of each command's envelope, made once per name: a page calls few names
  // (the cache is emptied should one make up more).
  const envelopeStarts = new MapRef();
  function envelopeStart(cmd) {
    const name = StringRef(cmd);
    let start = envelopeStarts.get(name);
    if (start === undefined) {
      if (envelopeStarts.size >= 256) envelopeStarts.clear();
      start = '{"cmd":' + stringify(name) + ',"payload":';
      envelopeStarts.set(name, start);
    }
    return start;
  }

  function envelopeText(cmd, payload, options, bytes, ids) {
    const value = payload === undefined ? {} : payload;
    const json = bytes ? stringify(Array.from(bytes)) : plainPrimitives(value) ? stringify(value) : stringify(value, replacer);
    let text = envelopeStart(cmd) + (json === undefined ? 'null' : json);
    if (bytes) text += ',"bytes":true';
    if (ids !== null && ids.callback !== undefined) text += ',"callback":' + ids.callback + ',"error":' + ids.error;
    const extra = options && options.headers;
    if (extra) text += ',"options":{"headers":' + stringify(plainHeaders(extra)) + '}';
    return text + '}';
  }

  function messageEnvelope(message, bytes) {
    return envelopeText(message.cmd, message.payload, message.options, bytes, message);
  }

  function bytesOf(text) {
    const out = new Uint8ArrayRef(text.length);
    for (let i = 0; i < text.length; ++i) out[i] = charCodeAt(text, i);
    return out.buffer;
  }

  function never() {
    return new PromiseRef(function () {});
  }

  // The handler's reply, "<status> <content type>\n<body>", as what the call's promise
  // takes: the value, or a thrown failure value. JSON and text bodies as they are, any
  // other body one character per byte. A 204 is a dropped call: it never settles; so
  // does a call whose reply never comes (the page went away) or that the handler
  // refused (the program is shutting down).
  function answerOf(text) {
    if (typeof text !== 'string') return never();
    const status = parseNumber(slice(text, 0, 3));
    if (status === 204) return never();
    const newline = indexOf(text, '\n');
    const type = slice(text, 4, newline);
    const body = slice(text, newline + 1);
    let value;
    try {
      value = indexOf(type, 'application/json') === 0 ? parse(body) : indexOf(type, 'text/') === 0 ? body : bytesOf(body);
    } catch (e) {
      throw 'the answer does not parse: ' + e;
    }
    if (status >= 200 && status < 300) return value;
    throw value;
  }

  // One string to the handler (the origin and key as header lines, then the envelope),
  // one string back; the promise of its answer.
  function postEnvelope(envelope) {
    return promiseThen(postToHandler(pageHandler, MESSAGE_HEAD + envelope), answerOf, never);
  }

  function sendMessage(message, bytes) {
    promiseThen(postEnvelope(messageEnvelope(message, bytes)), message.resolve, message.reject);
  }

  // A raw envelope through the relay, answered through the message's page callbacks.
  function sendRelayCall(message, bytes) {
    dispatchEventOn(documentRef, relayEvent(RELAY_CALL, messageEnvelope(message, bytes)));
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

  // Page-supplied headers may not stand in for the call's own.
  const OWN_HEADERS = ['content-type', 'shell-command', 'shell-callback', 'shell-error', 'shell-invoke-key'];

  function sendFetch(message, bytes) {
    const extra = plainHeaders(message.options && message.options.headers);
    const headers = bare();
    for (const name of keysOf(extra)) {
      if (OWN_HEADERS.indexOf(StringRef(name).toLowerCase()) < 0) headers[name] = extra[name];
    }
    headers['Content-Type'] = bytes ? 'application/octet-stream' : 'application/json';
    headers['Shell-Command'] = encodeComponent(message.cmd);
    headers['Shell-Callback'] = StringRef(message.callback);
    headers['Shell-Error'] = StringRef(message.error);
    headers['Shell-Invoke-Key'] = INVOKE_KEY;
    const init = bare();
    init.method = 'POST';
    init.body = bytes ? bytes : stringify(message.payload === undefined ? {} : message.payload, replacer);
    init.headers = headers;
    promiseThen(
        nativeFetch('ipc://localhost/' + encodeComponent(message.cmd), init),
        function(response) {
          // 204: the call was dropped; it must never settle.
          if (response.status === 204) return;
          return decodeAnswer(response).then(function(value) {
            runCallback(response.ok ? message.callback : message.error, value);
          });
        },
        function() {
          // A request cut off because the page is going away may already have reached
          // native code: sending it again would run the command twice.
          if (leaving) return;
          // The scheme is unavailable in this page: use a message handler instead.
          if (postToHandler !== null) {
            sendMessage(message, bytes);
          } else if (relayReady()) {
            sendRelayCall(message, bytes);
          }
        });
  }

  // The page callbacks that answer a call over the scheme or a raw envelope. A retry
  // over the message handler names them so the bridge can tell it from a new call.
  function withCallbacks(message) {
    const resolve = message.resolve;
    const reject = message.reject;
    const forget = function () {
      callbacks.delete(message.callback);
      callbacks.delete(message.error);
    };
    message.resolve = function (value) { forget(); resolve(value); };
    message.reject = function (value) { forget(); reject(value); };
    message.callback = transformCallback(message.resolve, true);
    message.error = transformCallback(message.reject, true);
  }

  // A call made with `{via: 'scheme'}` takes the scheme even when the message handler is
  // there. The page scripts' own query at each load does, so that a page that never
  // calls the bridge does not start the engine's message channel (its first message
  // starts a JavaScript VM in the program's process and costs the page milliseconds).
  function viaScheme(options) {
    return nativeFetch !== null && options !== null && typeof options === 'object' && options.via === 'scheme';
  }

  // JSON calls take the transport's message handler; byte payloads take the scheme,
  // which carries them without a conversion. Without either, raw envelopes go through
  // the relay.
  function send(message) {
    const bytes = toBytes(message.payload);
    if (postToHandler !== null && (bytes === null || nativeFetch === null) && !viaScheme(message.options)) {
      return sendMessage(message, bytes);
    }
    withCallbacks(message);
    if (nativeFetch !== null) return sendFetch(message, bytes);
    sendRelayCall(message, bytes);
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
    // The common case, a JSON call with the handler there and nothing queued before it,
    // goes out at once, with no object of its own, and its promise follows the reply's.
    if (postToHandler !== null && queue.length === 0 && toBytes(payload) === null && !viaScheme(options)) {
      return postEnvelope(envelopeText(cmd, payload, options, null, null));
    }
    const message = bare();
    message.cmd = cmd;
    message.payload = payload;
    message.options = options;
    return new PromiseRef(function (resolve, reject) {
      message.resolve = resolve;
      message.reject = reject;
      enqueue(message);
    });
  }

  // A raw envelope for the message handler; the relay adds the key.
  function postMessage(message) {
    if (dispatchEventOn !== null) {
      dispatchEventOn(documentRef, relayEvent(RELAY_CALL, typeof message === 'string' ? message : stringify(message)));
    }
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
