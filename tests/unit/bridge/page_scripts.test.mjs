// The injected page scripts (transport, core API, service namespaces) in a fresh JS
// context whose global stands in for the web view's window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { webcrypto } from 'node:crypto';
import vm from 'node:vm';
import { apiScripts, relayPath, transportPath } from '../../support/page_scripts.mjs';

const js = `${process.env.QUILLET_SOURCE_DIR}/src/shell/js`;
const KEY = 'k'.repeat(8) + '0123456789abcdef0123456789abcdef';
const HANDLER = 'ipc_fedcba9876543210';
const transport = readFileSync(transportPath, 'utf8')
  .replace('"__SHELL_INVOKE_KEY_VALUE__"', JSON.stringify(KEY))
  .replace('"__SHELL_MESSAGE_HANDLER_VALUE__"', JSON.stringify(HANDLER))
  .replace('"__SHELL_WINDOW_LABEL_VALUE__"', JSON.stringify('main'));
const relay = readFileSync(relayPath, 'utf8').replace('"__SHELL_INVOKE_KEY_VALUE__"', JSON.stringify(KEY));
const apis = apiScripts.map(([, file]) => readFileSync(file, 'utf8'));

function response(status, type, body) {
  const bytes = typeof body === 'string' ? new TextEncoder().encode(body) : body;
  return {
    status,
    ok: status >= 200 && status < 300,
    headers: { get: (name) => (name.toLowerCase() === 'content-type' ? type : null) },
    text: async () => new TextDecoder().decode(bytes),
    arrayBuffer: async () => bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength),
  };
}

// `withFetch`: the custom-scheme transport is available from the start. `withHandler`:
// the transport's own message handler is in the page's world under its secret name
// (text form). The raw handler exists only in the shell's own script world:
// `enableMessages` runs the relay there (a second context sharing the page's
// document). `posted` collects what either handler receives, with the origin and the
// key it names; `replies` answers text-form calls as the handler would (a string
// reply, or nothing).
function load({ withFetch = true, withHandler = false, replies = () => new Promise(() => {}) } = {}) {
  const sent = [];
  const posted = [];
  const warnings = [];
  const document = new EventTarget();
  const window = {
    console: { warn: (...args) => warnings.push(args.join(' ')), log() {} },
    crypto: webcrypto,
    document,
    CustomEvent,
    setInterval,
    clearInterval,
    setTimeout,
    listeners: {},
    addEventListener(type, fn) {
      (this.listeners[type] ||= []).push(fn);
    },
    dispatch(type) {
      for (const fn of this.listeners[type] || []) fn({ type });
    },
  };
  if (withFetch) {
    // Reads the init dictionary's members the way the engine does.
    window.fetch = (url, init) => new Promise((resolve, reject) => {
      for (const member of ['method', 'headers', 'body', 'referrer', 'referrerPolicy', 'mode', 'credentials']) {
        void init[member];
      }
      sent.push({ url, init, resolve, reject });
    });
  }
  window.window = window;
  window.origin = 'https://app.example';
  // The raw form ({headers, body}, answered by page callbacks) and the text form
  // ("name: value" lines, an empty line, the body; answered by the reply).
  const ipc = {
    postMessage: ({ headers, body }) => posted.push({ ...JSON.parse(body), origin: headers.origin }),
  };
  const textHandler = {
    postMessage: (text) => {
      const split = text.indexOf('\n\n');
      const headers = Object.fromEntries(text.slice(0, split).split('\n').map((line) => line.split(': ')));
      const envelope = JSON.parse(text.slice(split + 2));
      posted.push({ ...envelope, origin: headers.origin, invokeKey: headers['shell-invoke-key'] });
      return replies(envelope);
    },
  };
  if (withHandler) window.webkit = { messageHandlers: { [HANDLER]: textHandler } };
  vm.createContext(window);
  for (const script of [transport, ...apis]) vm.runInContext(script, window);
  const enableMessages = () => {
    const world = { document, CustomEvent, origin: 'https://app.example', webkit: { messageHandlers: { ipc } } };
    world.window = world;
    vm.createContext(world);
    vm.runInContext(relay, world);
  };
  return { window, sent, posted, warnings, enableMessages, document };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const run = (window, code) => vm.runInContext(code, window);

test('calls made before the transport is ready are queued and sent in order', async () => {
  const { window, posted, enableMessages } = load({ withFetch: false });
  run(window, `__SHELL_INTERNALS__.invoke('first', {n: 1}); __SHELL_INTERNALS__.invoke('second', [1, 2])`);
  await sleep(120);
  assert.equal(posted.length, 0);
  enableMessages();
  await sleep(80);
  assert.deepEqual(posted.map((m) => m.cmd), ['first', 'second']);
  assert.equal(posted[0].invokeKey, KEY, 'the relay adds the key');
  assert.equal(posted[0].origin, 'https://app.example');
  assert.deepEqual(posted[0].payload, { n: 1 });
  assert.equal(posted[1].bytes, true);
  assert.deepEqual(posted[1].payload, [1, 2]);
});

test('payloads: arrays, buffers and views as raw bytes, the rest as converted JSON', async () => {
  const { window, sent } = load();
  run(window, `
    const i = __SHELL_INTERNALS__;
    i.invoke('a', [1, 2, 300]);
    i.invoke('b', new Uint16Array([1, 2]).buffer);
    i.invoke('c', new Uint8Array([9, 8, 7]).subarray(1));
    i.invoke('d', { m: new Map([['x', 1]]), u: new Uint8Array([5]), b: new Uint8Array([6]).buffer,
                    ch: new __SHELL__.core.Channel(() => {}) });
    i.invoke('plugin:x|y', undefined, { headers: { 'X-Extra': 'v' } });
  `);
  await settle();
  const [a, b, c, d, e] = sent;
  for (const raw of [a, b, c]) assert.equal(raw.init.headers['Content-Type'], 'application/octet-stream');
  assert.deepEqual(Array.from(a.init.body), [1, 2, 44]);
  assert.deepEqual(Array.from(b.init.body), [1, 0, 2, 0]);
  assert.deepEqual(Array.from(c.init.body), [8, 7]);
  assert.equal(d.init.headers['Content-Type'], 'application/json');
  const body = JSON.parse(d.init.body);
  assert.deepEqual(body.m, { x: 1 });
  assert.deepEqual(body.u, [5]);
  assert.deepEqual(body.b, [6]);
  assert.match(body.ch, /^__CHANNEL__:\d+$/);
  assert.equal(e.url, 'ipc://localhost/plugin%3Ax%7Cy');
  assert.equal(e.init.headers['Shell-Command'], 'plugin%3Ax%7Cy');
  assert.equal(e.init.headers['X-Extra'], 'v');
  assert.equal(e.init.headers['Shell-Invoke-Key'], KEY);
  assert.equal(e.init.body, '{}');
});

test('answers decode by content type; errors reject; a dropped call never settles', async () => {
  const { window, sent } = load();
  const results = [];
  for (let n = 0; n < 5; n++) {
    run(window, `__SHELL_INTERNALS__.invoke('c${n}')`).then((v) => results.push([n, 'ok', v]),
                                                             (e) => results.push([n, 'err', e]));
  }
  await settle();
  sent[0].resolve(response(200, 'application/json', '{"a":[1]}'));
  sent[1].resolve(response(200, 'text/plain', 'plain'));
  sent[2].resolve(response(200, 'application/octet-stream', new Uint8Array([1, 2])));
  sent[3].resolve(response(400, 'application/json', '"Command c3 not allowed by ACL"'));
  sent[4].resolve(response(204, '', ''));
  await sleep(20);
  results.sort((x, y) => x[0] - y[0]);
  assert.equal(JSON.stringify(results.slice(0, 2)), JSON.stringify([[0, 'ok', { a: [1] }], [1, 'ok', 'plain']]));
  assert.equal(results[2][1], 'ok');
  assert.deepEqual(Array.from(new Uint8Array(results[2][2])), [1, 2]);
  assert.deepEqual(results[3], [3, 'err', 'Command c3 not allowed by ACL']);
  assert.equal(results.length, 4, 'the dropped call stays pending');
});

test('callbacks: one-shot removal, both sides of a call removed, late answers warned and ignored', async () => {
  const { window, sent, warnings } = load();
  let seen = 0;
  const id = run(window, `__SHELL_INTERNALS__.transformCallback`)(() => seen++, true);
  run(window, `__SHELL_INTERNALS__.runCallback`)(id, 1);
  run(window, `__SHELL_INTERNALS__.runCallback`)(id, 2);
  assert.equal(seen, 1);
  assert.equal(warnings.length, 1);
  run(window, `__SHELL_INTERNALS__.invoke('x')`);
  await settle();
  const { 'Shell-Callback': ok, 'Shell-Error': err } = sent[0].init.headers;
  run(window, `__SHELL_INTERNALS__.runCallback(${ok}, 'done')`);
  run(window, `__SHELL_INTERNALS__.runCallback(${err}, 'late')`);
  assert.equal(warnings.length, 2);
  assert.match(warnings[1], /reloaded/);
});

test('the invoke key cannot be read through the public objects or a wrapped fetch', async () => {
  const { window, sent } = load();
  const seen = [];
  const visit = (value, depth = 0) => {
    if (depth > 4 || value === null || (typeof value !== 'object' && typeof value !== 'function')) {
      seen.push(String(value));
      return;
    }
    if (typeof value === 'function') seen.push(Function.prototype.toString.call(value));
    for (const name of Object.getOwnPropertyNames(value)) {
      try {
        visit(value[name], depth + 1);
      } catch {}
    }
  };
  visit(run(window, '__SHELL_INTERNALS__'));
  visit(run(window, '__SHELL_EVENT_PLUGIN_INTERNALS__'));
  visit(run(window, '__SHELL__'));
  run(window, `window.fetch = (u, init) => { window.stolen = JSON.stringify(init); }; __SHELL_INTERNALS__.invoke('x')`);
  await settle();
  assert.equal(run(window, 'window.stolen'), undefined);
  assert.equal(sent.length, 1, 'the transport used the fetch it took before the page ran');
  assert.ok(seen.length > 50);
  assert.ok(seen.every((text) => !text.includes(KEY)));
});

test('hooks a page installs after the transport ran see no key on either transport', async () => {
  const { window, sent, posted, enableMessages } = load({ withHandler: true });
  enableMessages();
  run(window, `
    window.seen = [];
    const note = (route) => function (value) { window.seen.push(route + ':' + JSON.stringify([this, value])); };
    Object.defineProperty(Object.prototype, 'Shell-Invoke-Key', { set: note('setter'), configurable: true });
    Object.defineProperty(Object.prototype, 'referrerPolicy', { get: note('getter'), configurable: true });
    Object.prototype.toJSON = function () { window.seen.push('toJSON:' + Object.keys(this).join()); return this; };
    for (const type of ['__shell_relay_call__', '__shell_relay_invoke__', '__shell_relay_answer__']) {
      document.addEventListener(type, (e) => window.seen.push('event:' + e.detail));
    }
    __SHELL_INTERNALS__.invoke('over_fetch', [1]);
    __SHELL_INTERNALS__.invoke('over_fetch_then_message', [2]);
    __SHELL_INTERNALS__.invoke('over_message', { b: 2 });
    __SHELL_INTERNALS__.postMessage({ cmd: 'over_relay', payload: { c: 3 } });
  `);
  await settle();
  assert.equal(sent.length, 2, 'bytes take the scheme');
  assert.deepEqual(posted.map((m) => m.cmd), ['over_message', 'over_relay'], 'JSON takes the message handler');
  assert.deepEqual(posted[0].payload, { b: 2 });
  sent[1].reject(new TypeError('scheme unavailable'));
  await sleep(10);
  assert.equal(posted.length, 3, 'the fallback still works');
  for (const message of posted) assert.equal(message.invokeKey, KEY);
  assert.deepEqual(posted[2].payload, [2]);
  assert.equal(posted[2].bytes, true);
  assert.equal(typeof posted[2].callback, 'number', 'the retry names the fetch it retries');
  const seen = run(window, 'window.seen');
  assert.ok(seen.some((text) => text.startsWith('event:')), 'the page sees the relayed call, without its key');
  assert.ok(seen.every((text) => !text.includes(KEY)), seen.join('\n'));
  assert.equal(Object.getPrototypeOf(sent[0].init), null);
  assert.equal(Object.getPrototypeOf(sent[0].init.headers), null);
});

test('globals: namespaces in order, frozen pattern, metadata, print refused through the bridge', async () => {
  const { window, sent } = load();
  assert.deepEqual([...Object.keys(run(window, '__SHELL__'))], [
    'app', 'core', 'dpi', 'event', 'image', 'menu', 'mocks', 'path', 'tray', 'webview', 'webviewWindow', 'window',
    'autostart', 'deepLink', 'log', 'notification', 'opener', 'process', 'updater', 'windowState',
  ]);
  assert.equal(run(window, 'isShell'), true);
  assert.ok(run(window, 'Object.isFrozen(__SHELL_INTERNALS__.__SHELL_PATTERN__)'));
  assert.equal(run(window, '__SHELL_INTERNALS__.metadata.currentWindow.label'), 'main');
  assert.equal(run(window, 'JSON.stringify(__SHELL_INTERNALS__.plugins.path)'), '{"sep":"/","delimiter":":"}');
  const printed = run(window, 'window.print()');
  await settle();
  assert.equal(sent[0].init.headers['Shell-Command'], encodeURIComponent('plugin:webview|print'));
  sent[0].resolve(response(400, 'application/json', '"Command plugin:webview|print not allowed by ACL"'));
  await assert.rejects(printed, (e) => e === 'Command plugin:webview|print not allowed by ACL');
});

test('channels hand messages over in index order and end only after the last one', () => {
  const { window, warnings } = load();
  const got = [];
  const channel = run(window, `new __SHELL__.core.Channel()`);
  channel.onmessage = (m) => got.push(m);
  const deliver = run(window, '__SHELL_INTERNALS__.runCallback');
  // Whether the channel's callback is still registered: running a missing one warns.
  const callbacks = () => (id) => {
    const before = warnings.length;
    deliver(id, { index: 99, message: 'probe' });
    return warnings.length === before;
  };
  deliver(channel.id, { index: 0, message: 'a' });
  deliver(channel.id, { index: 2, message: 'c' });
  assert.deepEqual(got, ['a']);
  deliver(channel.id, { index: 3, end: true });
  assert.ok(callbacks()(channel.id), 'still registered while index 1 is missing');
  deliver(channel.id, { index: 1, message: 'b' });
  assert.deepEqual(got, ['a', 'b', 'c']);
  assert.equal(callbacks()(channel.id), false, 'removed once everything arrived');
});

test('events: listen registers a persistent handler, dispatch reaches listeners still registered', async () => {
  const { window, sent } = load();
  const got = [];
  const unlistenPromise = run(window, '__SHELL__.event.listen')('ping', (e) => got.push(e));
  await settle();
  const args = JSON.parse(sent[0].init.body);
  assert.deepEqual(args.target, { kind: 'Any' });
  assert.equal(args.event, 'ping');
  sent[0].resolve(response(200, 'application/json', '7'));
  const unlisten = await unlistenPromise;
  const dispatch = run(window, '__SHELL_EVENT_PLUGIN_INTERNALS__.dispatch');
  dispatch({ event: 'ping', payload: 1 }, [[7, args.handler]]);
  dispatch({ event: 'ping', payload: 2 }, [[7, args.handler]]);
  assert.deepEqual(got.map((e) => [e.event, e.payload, e.id]), [['ping', 1, 7], ['ping', 2, 7]]);
  unlisten();
  await settle();
  assert.deepEqual(JSON.parse(sent[1].init.body), { event: 'ping', eventId: 7 });
  dispatch({ event: 'ping', payload: 3 }, [[7, args.handler]]);
  assert.equal(got.length, 2);
  run(window, `__SHELL__.event.emitTo('main', 'e', 5)`);
  await settle();
  assert.deepEqual(JSON.parse(sent[2].init.body), { target: { kind: 'AnyLabel', label: 'main' }, event: 'e', payload: 5 });
});

test('updater: check wraps the result, headers become pairs, install needs a download first', async () => {
  const { window, sent } = load();
  const checked = run(window, `__SHELL__.updater.check({headers: new Map([['X-A', '1']]), allowDowngrades: true})`);
  await settle();
  assert.deepEqual(JSON.parse(sent[0].init.body), { headers: [['X-A', '1']], allowDowngrades: true });
  sent[0].resolve(response(200, 'application/json',
                           '{"rid":5,"currentVersion":"0.1.6","version":"0.2.0","date":null,"body":null,"rawJson":{}}'));
  const update = await checked;
  assert.equal(update.available, true);
  assert.equal(update.version, '0.2.0');
  assert.equal(update.rid, 5);
  await assert.rejects(update.install(), (e) => e === 'Update.install called before Update.download');
  const downloaded = update.download(() => {});
  await settle();
  const download = JSON.parse(sent[1].init.body);
  assert.equal(download.rid, 5);
  assert.match(download.onEvent, /^__CHANNEL__:\d+$/);
  sent[1].resolve(response(200, 'application/json', '9'));
  await downloaded;
  update.install();
  await settle();
  assert.deepEqual(JSON.parse(sent[2].init.body), { updateRid: 5, bytesRid: 9 });
});

test('a fetch cut off because the page is leaving is not sent again over the message handler', async () => {
  const { window, sent, posted, enableMessages } = load({ withHandler: true });
  enableMessages();
  run(window, `__SHELL_INTERNALS__.invoke('leaving', [1])`);
  assert.equal(sent.length, 1);
  window.dispatch('beforeunload');
  sent[0].reject(new TypeError('Load cancelled'));
  await new Promise((resolve) => setTimeout(resolve, 10));
  assert.equal(posted.length, 0);
});

test('a fetch that fails while the page stays falls back to the message handler', async () => {
  const { window, sent, posted, enableMessages } = load({ withHandler: true });
  enableMessages();
  run(window, `__SHELL_INTERNALS__.invoke('blocked', [1])`);
  sent[0].reject(new TypeError('scheme unavailable'));
  await new Promise((resolve) => setTimeout(resolve, 10));
  assert.equal(posted.length, 1);
  assert.equal(posted[0].cmd, 'blocked');
});

test('JSON calls take the message handler and settle from its string replies', async () => {
  const answers = {
    json: '200 application/json\n{"a":[1,"\u00e9"]}',
    text: '200 text/plain\nplain',
    bytes: '200 application/octet-stream\n\u0001\u00ff',
    refused: '400 application/json\n"Command refused not allowed by ACL"',
    dropped: '204 \n',
  };
  const { window, sent, posted } = load({
    withHandler: true,
    replies: (envelope) => Promise.resolve(answers[envelope.cmd]),
  });
  const results = [];
  for (const cmd of Object.keys(answers)) {
    run(window, `__SHELL_INTERNALS__.invoke(${JSON.stringify(cmd)}, { n: 1 })`).then(
      (value) => results.push([cmd, 'ok', value]), (error) => results.push([cmd, 'err', error]));
  }
  await sleep(20);
  assert.equal(sent.length, 0, 'no fetch');
  assert.deepEqual(posted.map((m) => [m.cmd, m.origin, m.invokeKey, m.callback]),
                   Object.keys(answers).map((cmd) => [cmd, 'https://app.example', KEY, undefined]));
  assert.deepEqual(posted[0].payload, { n: 1 });
  const byCommand = Object.fromEntries(results.map(([cmd, kind, value]) => [cmd, [kind, value]]));
  assert.equal(JSON.stringify(byCommand.json), JSON.stringify(['ok', { a: [1, '\u00e9'] }]));
  assert.deepEqual(byCommand.text, ['ok', 'plain']);
  assert.equal(byCommand.bytes[0], 'ok');
  assert.deepEqual(Array.from(new Uint8Array(byCommand.bytes[1])), [1, 255]);
  assert.deepEqual(byCommand.refused, ['err', 'Command refused not allowed by ACL']);
  assert.equal('dropped' in byCommand, false, 'a dropped call never settles');
});

test('a call made with {via: "scheme"} takes the scheme beside the handler, and the handler without it', async () => {
  const cases = [
    // [options, withFetch, over the scheme?]
    [`{ via: 'scheme' }`, true, true],
    [`{ via: 'scheme', headers: { 'X-Trace': '1' } }`, true, true],
    [`{ via: 'message' }`, true, false],
    [`undefined`, true, false],
    [`{ via: 'scheme' }`, false, false],
  ];
  for (const [options, withFetch, overScheme] of cases) {
    const { window, sent, posted } = load({ withFetch, withHandler: true });
    const answered = run(window, `__SHELL_INTERNALS__.invoke('plugin:notification|is_permission_granted', {}, ${options})`);
    await settle();
    assert.equal(sent.length, overScheme ? 1 : 0, options);
    assert.equal(posted.length, overScheme ? 0 : 1, options);
    if (!overScheme) continue;
    const { url, init } = sent[0];
    assert.equal(url, 'ipc://localhost/plugin%3Anotification%7Cis_permission_granted');
    assert.equal(init.headers['Shell-Invoke-Key'], KEY);
    if (options.includes('X-Trace')) assert.equal(init.headers['X-Trace'], '1');
    sent[0].resolve(response(200, 'application/json', 'true'));
    assert.equal(await answered, true, options);
  }
});

test('a reply the handler never gives, or not as text, settles nothing', async () => {
  const replies = [undefined, null, 5, Promise.reject(new Error('shutting down'))];
  let next = 0;
  const { window, posted } = load({ withHandler: true, replies: () => Promise.resolve(replies[next++]) });
  let settled = 0;
  for (let n = 0; n < replies.length; n++) {
    run(window, `__SHELL_INTERNALS__.invoke('held')`).then(() => settled++, () => settled++);
  }
  await sleep(20);
  assert.equal(posted.length, replies.length);
  assert.equal(settled, 0);
});

test('without the fetch, bytes take the message handler too; its name is nowhere in the page objects', async () => {
  const { window, posted } = load({ withFetch: false, withHandler: true });
  run(window, `__SHELL_INTERNALS__.invoke('raw', new Uint8Array([7, 8]))`);
  await settle();
  assert.equal(posted.length, 1);
  assert.equal(posted[0].bytes, true);
  assert.deepEqual(posted[0].payload, [7, 8]);
  const names = [];
  for (const object of ['__SHELL_INTERNALS__', '__SHELL_EVENT_PLUGIN_INTERNALS__', '__SHELL__']) {
    names.push(JSON.stringify(run(window, object), (key, value) => (typeof value === 'function' ? String(value) : value)));
  }
  assert.ok(names.every((text) => !text.includes(HANDLER) && !text.includes(KEY)));
});
