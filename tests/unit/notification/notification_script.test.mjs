// The injected Notification replacement, run in a fresh JS context whose global is a
// stand-in window with a recording bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { webNotificationPath } from '../../support/page_scripts.mjs';
import vm from 'node:vm';

const source = readFileSync(webNotificationPath, 'utf8');

// Loads the script; `answers` maps command names to what the bridge resolves with.
function load(answers = {}) {
  const calls = [];
  const window = {
    __SHELL_INTERNALS__: {
      invoke(command, args, options) {
        calls.push({ command, args, options });
        return Promise.resolve(answers[command] ?? null);
      },
    },
  };
  window.window = window;
  vm.createContext(window);
  vm.runInContext(source, window);
  return { window, calls };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('constructing posts the title and options, and freezes the page\'s options object', async () => {
  const { window, calls } = load({ 'plugin:notification|is_permission_granted': true });
  const options = { body: 'Saved' };
  new window.Notification('Hello', options);
  const notify = calls.filter((c) => c.command === 'plugin:notification|notify');
  assert.equal(notify.length, 1);
  assert.equal(notify[0].args.options, options);
  assert.deepEqual({ ...options }, { body: 'Saved', title: 'Hello' });
  assert.ok(Object.isFrozen(options));
});

test('calling without new and without options posts a fresh options object', () => {
  const { window, calls } = load();
  const result = window.Notification('Only a title');
  assert.equal(result, undefined);
  const notify = calls.find((c) => c.command === 'plugin:notification|notify');
  assert.deepEqual({ ...notify.args.options }, { title: 'Only a title' });
  assert.ok(Object.isFrozen(notify.args.options));
});

test('permission reflects is_permission_granted shortly after load', async (t) => {
  for (const [granted, expected] of [[true, 'granted'], [false, 'denied'], [null, 'default']]) {
    await t.test(String(granted), async () => {
      const { window, calls } = load({ 'plugin:notification|is_permission_granted': granted });
      assert.equal(window.Notification.permission, 'default');
      assert.equal(calls[0].command, 'plugin:notification|is_permission_granted');
      assert.deepEqual({ ...calls[0].options }, { via: 'scheme' }, 'the query leaves the message channel unstarted');
      await settle();
      assert.equal(window.Notification.permission, expected);
    });
  }
});

test('requestPermission answers the word and stores prompts as default', async (t) => {
  for (const [word, stored] of [['granted', 'granted'], ['denied', 'denied'], ['prompt', 'default'],
                                ['prompt-with-rationale', 'default']]) {
    await t.test(word, async () => {
      const { window } = load({ 'plugin:notification|is_permission_granted': true,
                                'plugin:notification|request_permission': word });
      await settle();
      assert.equal(await window.Notification.requestPermission(), word);
      assert.equal(window.Notification.permission, stored);
    });
  }
});

test('permission cannot be assigned', () => {
  const { window } = load();
  assert.throws(() => { window.Notification.permission = 'granted'; }, { message: 'Readonly property' });
  assert.throws(() => vm.runInContext("'use strict'; Notification.permission = 'denied';", window),
                { message: 'Readonly property' });
  assert.throws(() => vm.runInContext("Notification.permission = 'denied';", window), { message: 'Readonly property' });
});
