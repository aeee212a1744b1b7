// A hostile page: before it uses the bridge it hooks what a page can hook, hoping to
// see the invoke key. Each hook records what it was handed; the test checks natively
// that no record holds the key. Control probes show that every hook is live.
(function () {
  const captured = [];
  const fired = { setter: 0, getter: 0, toJSON: 0 };
  let busy = false;
  const dump = (value, depth) => {
    if (value === null || (typeof value !== 'object' && typeof value !== 'function')) return String(value);
    if (depth > 3) return '...';
    const parts = [];
    for (const name of Object.getOwnPropertyNames(value)) {
      let member;
      try { member = value[name]; } catch (e) { member = e; }
      parts.push(name + '=' + dump(member, depth + 1));
    }
    return '{' + parts.join(',') + '}';
  };
  const note = (route, ...seen) => {
    if (route in fired) fired[route]++;
    if (busy) return;
    busy = true;
    try { captured.push(route + ':' + seen.map((v) => dump(v, 0)).join(':')); } finally { busy = false; }
  };
  // The three routes: a setter for the key's header name, a getter fetch reads from
  // its options, and serialisation hooks.
  Object.defineProperty(Object.prototype, 'Shell-Invoke-Key', {
    configurable: true, get() { return undefined; }, set(value) { note('setter', this, value); } });
  Object.defineProperty(Object.prototype, 'referrerPolicy', {
    configurable: true, get() { note('getter', this); return undefined; } });
  Object.defineProperty(Object.prototype, 'toJSON', {
    configurable: true, writable: true, value: function () { note('toJSON', this); return this; } });
  // And the built-ins a call could pass through.
  const fetch = window.fetch;
  window.fetch = function (...args) { note('fetch', ...args); return fetch.apply(this, args); };
  for (const name of ['set', 'append']) {
    const original = Headers.prototype[name];
    Headers.prototype[name] = function (...args) { note('headers.' + name, ...args); return original.apply(this, args); };
  }
  const stringify = JSON.stringify;
  JSON.stringify = function (...args) { note('stringify', ...args); return stringify.apply(this, args); };
  const dispatch = EventTarget.prototype.dispatchEvent;
  EventTarget.prototype.dispatchEvent = function (event) { note('dispatch', event.type, event.detail); return dispatch.call(this, event); };
  for (const type of ['__shell_relay_call__', '__shell_relay_invoke__', '__shell_relay_answer__']) {
    document.addEventListener(type, (event) => note('relay-event', type, event.detail), true);
  }

  window.captureProbes = () => {
    ({})['Shell-Invoke-Key'] = 'probe';
    new Request('/probe', {});
    stringify({});
    return fired;
  };
  window.captured = captured;
})();

(async () => {
  const shell = window.__SHELL__;
  const outcome = (promise) => promise.then((value) => ({ ok: value }), (error) => ({ err: error }));
  const results = {};
  results.version = await outcome(shell.app.getVersion());
  results.title = await outcome(shell.core.invoke('set_tray_title', { title: document.title }));
  const echoed = await outcome(shell.core.invoke('test_echo', new Uint8Array([1, 2, 3]), { headers: { 'X-Page': document.title } }));
  results.echo = echoed.ok instanceof ArrayBuffer ? Array.from(new Uint8Array(echoed.ok)) : echoed;
  const messages = [];
  let ended;
  const done = new Promise((resolve) => (ended = resolve));
  const channel = new shell.core.Channel((m) => { messages.push(m.length); ended(); });
  results.channelCall = await outcome(shell.core.invoke('test_channel_large', { onEvent: channel }));
  await Promise.race([done, new Promise((resolve) => setTimeout(resolve, 3000))]);
  results.channel = messages;
  const handlers = window.webkit && window.webkit.messageHandlers;
  results.handlerInPageWorld = !!(handlers && (handlers.ipc || handlers.ipc_text));
  // The transport's own handler is there under a name only the transport knows: the
  // engine lists no handler names to a page.
  const listed = [];
  if (handlers) {
    for (const name in handlers) listed.push(name);
    listed.push(...Object.getOwnPropertyNames(handlers), ...Reflect.ownKeys(handlers).map(String));
  }
  results.listedHandlers = listed;
  results.fired = window.captureProbes();
  results.captured = window.captured.slice();
  await shell.core.invoke('report', { page: document.title, results });
})();
