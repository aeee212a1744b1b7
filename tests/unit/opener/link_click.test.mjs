// The injected link-click handler, run in a fresh JS context whose global is a
// stand-in window with a recording bridge; clicks are dispatched as the engine would.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { linkClickPath } from '../../support/page_scripts.mjs';
import vm from 'node:vm';

const source = readFileSync(linkClickPath, 'utf8');

function load() {
  const calls = [];
  const listeners = [];
  const window = {
    addEventListener(type, listener, options) {
      listeners.push({ type, listener, capture: options === true || options?.capture === true });
    },
    __SHELL_INTERNALS__: {
      invoke(command, args) {
        calls.push({ command, args });
        return Promise.reject(new Error('not answered in this test'));
      },
    },
    URL,
  };
  window.window = window;
  vm.createContext(window);
  vm.runInContext(source, window);
  return { calls, listeners };
}

const link = (href, target = '') => ({ nodeName: 'A', href, target });
const span = { nodeName: 'SPAN' };

function click(path, keys = {}) {
  return {
    type: 'click',
    button: keys.button ?? 0,
    metaKey: !!keys.meta, altKey: !!keys.alt, ctrlKey: !!keys.ctrl, shiftKey: !!keys.shift,
    defaultPrevented: !!keys.prevented,
    composedPath: () => path,
    preventDefault() { this.defaultPrevented = true; },
  };
}

test('listens to clicks on the window in the bubbling phase', () => {
  const { listeners } = load();
  assert.equal(listeners.length, 1);
  assert.equal(listeners[0].type, 'click');
  assert.equal(listeners[0].capture, false);
});

const cases = [
  // name, path, keys, opened url (null: left alone)
  ['blank https', [link('https://example.com/a?b=1', '_blank')], {}, 'https://example.com/a?b=1'],
  ['blank with Command', [link('https://example.com/', '_blank')], { meta: true }, null],
  ['blank with Option', [link('https://example.com/', '_blank')], { alt: true }, null],
  ['plain link', [link('https://example.com/')], {}, null],
  ['plain link with Shift', [link('https://example.com/')], { shift: true }, 'https://example.com/'],
  ['plain link with Ctrl', [link('http://example.com/')], { ctrl: true }, 'http://example.com/'],
  ['blank ftp', [link('ftp://example.com/f', '_blank')], {}, null],
  ['blank file', [link('file:///etc/hosts', '_blank')], {}, null],
  ['blank mailto', [link('mailto:a@example.com', '_blank')], {}, 'mailto:a@example.com'],
  ['blank tel', [link('tel:+123', '_blank')], {}, 'tel:+123'],
  ['already prevented', [link('https://example.com/', '_blank')], { prevented: true }, null],
  ['middle button', [link('https://example.com/', '_blank')], { button: 1 }, null],
  ['inside a link', [span, link('https://example.com/x', '_blank'), span], {}, 'https://example.com/x'],
  ['first link without href counts', [link('', '_blank'), link('https://example.com/', '_blank')], {}, null],
  ['no link', [span], { shift: true }, null],
  ['serialised form', [link('HTTPS://Example.COM', '_blank')], {}, 'https://example.com/'],
];

for (const [name, path, keys, opened] of cases) {
  test(name, () => {
    const { calls, listeners } = load();
    const event = click(path, keys);
    const wasPrevented = event.defaultPrevented;
    listeners[0].listener(event);
    if (opened === null) {
      assert.deepEqual(calls, []);
      assert.equal(event.defaultPrevented, wasPrevented);
    } else {
      assert.deepEqual(JSON.parse(JSON.stringify(calls)), [{ command: 'plugin:opener|open_url', args: { url: opened } }]);
      assert.equal(event.defaultPrevented, true);
    }
  });
}
