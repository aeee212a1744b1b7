// The browser mock: an in-memory stand-in for the Quillet program under the shell's own
// page scripts. `installMock()` puts the bridge objects on the window (`isShell`,
// `__SHELL_INTERNALS__`, `__SHELL_EVENT_PLUGIN_INTERNALS__`), then runs the same page
// scripts the program injects, so `window.__SHELL__` is the real page API. Only the
// native side is imitated here: the access rules, the argument checks and their texts,
// and each service's results, held in a state the page's tests can read and drive.
import { packageVersion, pageScripts } from './shell-scripts.js';

const MAIN = 'main';

// The commands the program grants to its page; every other service command is
// refused with the access-control text.
const GRANTS = {
  app: ['bundle_type', 'identifier', 'name', 'register_listener', 'remove_listener', 'supports_multiple_windows',
        'shell_version', 'version'],
  autostart: ['disable', 'enable', 'is_enabled'],
  'deep-link': ['get_current'],
  event: ['emit', 'emit_to', 'listen', 'unlisten'],
  image: ['from_bytes', 'from_path', 'new', 'rgba', 'size'],
  menu: ['append', 'create_default', 'get', 'insert', 'is_checked', 'is_enabled', 'items', 'new', 'popup', 'prepend',
         'remove', 'remove_at', 'set_accelerator', 'set_as_app_menu', 'set_as_help_menu_for_nsapp',
         'set_as_window_menu', 'set_as_windows_menu_for_nsapp', 'set_checked', 'set_enabled', 'set_icon', 'set_text',
         'text'],
  notification: ['batch', 'cancel', 'check_permissions', 'create_channel', 'delete_channel', 'get_active',
                 'get_pending', 'is_permission_granted', 'list_channels', 'notify', 'permission_state',
                 'register_action_types', 'register_listener', 'remove_active', 'request_permission', 'show'],
  opener: ['open_url', 'reveal_item_in_dir'],
  path: ['basename', 'dirname', 'extname', 'is_absolute', 'join', 'normalize', 'resolve', 'resolve_directory'],
  process: ['exit', 'restart'],
  resources: ['close'],
  tray: ['get_by_id', 'new', 'remove_by_id', 'set_icon', 'set_icon_as_template', 'set_icon_with_as_template',
         'set_menu', 'set_show_menu_on_left_click', 'set_temp_dir_path', 'set_title', 'set_tooltip', 'set_visible'],
  updater: ['check', 'download', 'download_and_install', 'install'],
  webview: ['get_all_webviews', 'internal_toggle_devtools', 'webview_position', 'webview_size'],
  window: ['activity_name', 'available_monitors', 'current_monitor', 'cursor_position', 'get_all_windows',
           'inner_position', 'inner_size', 'internal_toggle_maximize', 'is_always_on_top', 'is_closable',
           'is_decorated', 'is_enabled', 'is_focused', 'is_fullscreen', 'is_maximizable', 'is_maximized',
           'is_minimizable', 'is_minimized', 'is_resizable', 'is_visible', 'monitor_from_point', 'outer_position',
           'outer_size', 'primary_monitor', 'scale_factor', 'scene_identifier', 'set_size', 'theme', 'title'],
};
export const grantedCommands = Object.freeze(
  Object.entries(GRANTS).flatMap(([service, commands]) => commands.map((c) => `plugin:${service}|${c}`)).sort());
const GRANTED = new Set(grantedCommands);

// ------------------------------------------------------------------ argument decoding
// The same texts the program's argument reader answers with.

class CallError {
  constructor(message) { this.message = message; }
}
const invalidArgs = (key, command, reason) => `invalid args \`${key}\` for command \`${command}\`: ${reason}`;
const missingKey = (command, key) => `command ${command} missing required key ${key}`;
const bytesPayload = (command, key) =>
  `command ${command} expected a value for key ${key} but the IPC call used a bytes payload`;

function typeName(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'array';
  return typeof value === 'object' ? 'object' : typeof value;
}
const isInteger = (value) => typeof value === 'number' && Number.isInteger(value);

// Readers: each returns the value or throws the reason (without the key).
const read = {
  json: (value) => value,
  boolean(value) {
    if (typeof value !== 'boolean') throw `expected a boolean, got ${typeName(value)}`;
    return value;
  },
  string(value) {
    if (typeof value !== 'string') throw `expected a string, got ${typeName(value)}`;
    return value;
  },
  number(value) {
    if (typeof value !== 'number') throw `expected a number, got ${typeName(value)}`;
    return value;
  },
  // `max` may be given as text too, for 64-bit bounds a JS number cannot hold exactly.
  integer(min, max, maxText = String(max)) {
    return (value) => {
      const range = `expected a whole number from ${min} to ${maxText}`;
      if (typeof value !== 'number') throw `${range}, got ${typeName(value)}`;
      if (!isInteger(value) || value < min || value > max) throw `${range}, got ${JSON.stringify(value)}`;
      return value;
    };
  },
  array(element) {
    return (value) => {
      if (!Array.isArray(value)) throw `expected an array, got ${typeName(value)}`;
      return value.map((item, i) => {
        try {
          return element(item);
        } catch (reason) {
          throw `element ${i}: ${reason}`;
        }
      });
    };
  },
};
read.u32 = read.integer(0, 4294967295);
read.i32 = read.integer(-2147483648, 2147483647);
read.u64 = read.integer(0, Number.MAX_SAFE_INTEGER, '18446744073709551615');
read.usize = read.u64;
read.pair = (value) => {
  const pair = read.array(read.string)(value);
  if (pair.length !== 2) throw `expected a [name, value] pair, got ${pair.length} elements`;
  return pair;
};

class Call {
  constructor(command, service, name, payload) {
    this.command = command;    // "plugin:updater|check" or "set_tray_title"
    this.service = service;    // "updater", or "" for an application command
    this.name = name;          // "check", or the application command
    this.payload = payload;    // { json } or { bytes }
  }
  get short() { return this.service ? this.name : this.command; }
  raw(key) {
    if (this.payload.bytes) throw new CallError(invalidArgs(key, this.short, bytesPayload(this.short, key)));
    const json = this.payload.json;
    if (json === null || typeof json !== 'object' || Array.isArray(json)) {
      throw new CallError(invalidArgs(key, this.short, missingKey(this.short, key)));
    }
    return Object.prototype.hasOwnProperty.call(json, key) ? json[key] : undefined;
  }
  arg(key, reader) {
    const value = this.raw(key);
    if (value === undefined) throw new CallError(invalidArgs(key, this.short, missingKey(this.short, key)));
    return this.decode(key, value, reader);
  }
  optional(key, reader) {
    const value = this.raw(key);
    if (value === undefined || value === null) return null;
    return this.decode(key, value, reader);
  }
  decode(key, value, reader) {
    try {
      return reader(value);
    } catch (reason) {
      throw new CallError(invalidArgs(key, this.short, String(reason)));
    }
  }
  invalid(key, reason) {
    return new CallError(invalidArgs(key, this.short, reason));
  }
}

// ------------------------------------------------------------------ small helpers
function randomU32() {
  return crypto.getRandomValues(new Uint32Array(1))[0];
}
// A JSON copy with every object's keys in sorted order: the program's JSON objects keep
// their members sorted, so that is the order the page sees.
function clone(value) {
  if (value === undefined) return null;
  return JSON.parse(JSON.stringify(value), (key, member) => {
    if (member === null || typeof member !== 'object' || Array.isArray(member)) return member;
    const sorted = {};
    for (const name of Object.keys(member).sort()) sorted[name] = member[name];
    return sorted;
  });
}

function isValidEventName(name) {
  return typeof name === 'string' && name.length > 0 && /^[\p{L}\p{N}\-/:_]+$/u.test(name);
}

function normalizePath(text) {
  const absolute = text.startsWith('/');
  const out = [];
  for (const part of text.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') {
      if (out.length && out[out.length - 1] !== '..') out.pop();
      else if (!absolute) out.push('..');
    } else {
      out.push(part);
    }
  }
  const joined = (absolute ? '/' : '') + out.join('/');
  return joined === '' ? '.' : joined;
}
const joinPath = (base, part) => (part.startsWith('/') ? part : base === '' ? part : `${base}/${part}`);

// Width and height of a PNG, or null when the bytes are not one.
function pngSize(bytes) {
  const signature = [137, 80, 78, 71, 13, 10, 26, 10];
  if (bytes.length < 24 || signature.some((b, i) => bytes[i] !== b)) return null;
  if (String.fromCharCode(...bytes.slice(12, 16)) !== 'IHDR') return null;
  const u32 = (at) => ((bytes[at] << 24) >>> 0) + (bytes[at + 1] << 16) + (bytes[at + 2] << 8) + bytes[at + 3];
  const width = u32(16);
  const height = u32(20);
  return width > 0 && height > 0 ? { width, height } : null;
}

// Semantic-version order: major.minor.patch, then a pre-release below its release.
function compareVersions(a, b) {
  const parse = (v) => {
    const [core, pre = ''] = String(v).replace(/^v+/, '').split('+')[0].split(/-(.*)/s);
    return { nums: core.split('.').map((n) => Number(n) || 0), pre };
  };
  const x = parse(a);
  const y = parse(b);
  for (let i = 0; i < 3; i++) if ((x.nums[i] ?? 0) !== (y.nums[i] ?? 0)) return (x.nums[i] ?? 0) - (y.nums[i] ?? 0);
  if (x.pre === y.pre) return 0;
  if (!x.pre) return 1;
  if (!y.pre) return -1;
  return x.pre < y.pre ? -1 : 1;
}

// ------------------------------------------------------------------ the mock
export function installMock(options = {}) {
  if (typeof window === 'undefined') throw new Error('installMock needs a browser window');
  if (window.isShell === true) {
    throw new Error('window.__SHELL__ is already there (inside the Quillet shell, or a mock installed before): ' +
                    'the mock is not installed');
  }
  const o = options;
  const version = o.version ?? packageVersion;
  const identifier = o.identifier ?? 'io.quillet.app';
  const productName = o.name ?? 'Quillet';
  const home = o.homeDir ?? '/home/quillet';
  const latency = o.latency ?? 0;
  const monitor = {
    name: 'Mock monitor',
    position: { x: 0, y: 0 },
    size: { width: o.monitor?.width ?? 1440, height: o.monitor?.height ?? 900 },
    scaleFactor: o.monitor?.scaleFactor ?? 1,
  };
  const scale = monitor.scaleFactor;
  // No frame between outer and inner geometry, as the program reports without a window manager.
  const frame = 0;

  const state = {
    window: {
      label: MAIN,
      title: productName,
      visible: o.window?.visible ?? true,
      focused: o.window?.visible ?? true,
      alwaysOnTop: false,
      maximized: false,
      minimized: false,
      innerSize: { width: o.window?.width ?? Math.round(700 * scale), height: o.window?.height ?? Math.round(820 * scale) },
      minInnerSize: { width: Math.round(560 * scale), height: Math.round(560 * scale) },
      outerPosition: { x: 0, y: 0 },
    },
    tray: { id: MAIN, title: null, tooltip: productName, icon: null, iconAsTemplate: true, visible: true },
    autostart: o.autostart ?? false,
    notifications: [],
    openedUrls: [],
    revealed: [],
    deepLinks: o.deepLinks ? o.deepLinks.map((u) => new URL(u).href) : null,
    update: o.update ?? null,
    installedVersion: null,
    exitCode: null,
    relaunches: 0,
    calls: [],
  };
  state.window.outerPosition = o.window?.x !== undefined
    ? { x: o.window.x, y: o.window.y ?? 0 }
    : topRight(state.window.innerSize.width);

  function topRight(width) {
    return {
      x: monitor.position.x + monitor.size.width - width - Math.trunc(10 * scale),
      y: monitor.position.y + Math.trunc(30 * scale),
    };
  }

  // ---------------------------------------------------------------- page-side bridge
  // The same registry and call semantics as the program's transport script.
  const callbacks = new Map();
  function transformCallback(callback, once) {
    let id = randomU32();
    while (callbacks.has(id)) id = randomU32();
    callbacks.set(id, (data) => {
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
    if (callback) callback(data);
    else console.warn(`[shell] No callback with id ${id}: the page was probably reloaded while a command was ` +
                      'running; the late answer is ignored.');
  }

  function toBytes(payload) {
    if (payload instanceof ArrayBuffer) return new Uint8Array(payload);
    if (ArrayBuffer.isView(payload)) return new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
    if (Array.isArray(payload)) return Uint8Array.from(payload);
    return null;
  }
  function replacer(key, value) {
    if (value instanceof Map) return Object.fromEntries(value);
    if (value instanceof Uint8Array) return Array.from(value);
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
    if (value !== null && typeof value === 'object' && typeof value.__SHELL_TO_IPC_KEY__ === 'function') {
      return value.__SHELL_TO_IPC_KEY__();
    }
    return value;
  }
  // What native code receives: raw bytes, or the JSON the page's payload turns into.
  function encode(payload) {
    const bytes = toBytes(payload);
    if (bytes) return { bytes: Array.from(bytes) };
    const text = JSON.stringify(payload === undefined ? {} : payload, replacer);
    return { json: text === undefined ? null : JSON.parse(text) };
  }

  function invoke(cmd, payload, options) {
    if (payload === undefined) payload = {};
    return new Promise((resolve, reject) => {
      const callback = transformCallback((value) => {
        resolve(value);
        callbacks.delete(error);
      }, true);
      const error = transformCallback((value) => {
        reject(value);
        callbacks.delete(callback);
      }, true);
      let encoded;
      try {
        encoded = encode(payload);
      } catch (e) {
        // The real transport fails the same way: serialising throws in the page.
        callbacks.delete(callback);
        callbacks.delete(error);
        throw e;
      }
      setTimeout(() => dispatch(String(cmd), encoded, options, callback, error), latency);
    });
  }

  const listeners = new Map(); // "event\0id" -> handler id
  const listenerKey = (event, eventId) => `${event}\u0000${eventId}`;
  const eventInternals = {
    unregisterListener(event, eventId) {
      const key = listenerKey(event, eventId);
      const handler = listeners.get(key);
      listeners.delete(key);
      if (handler !== undefined) unregisterCallback(handler);
    },
    registerListener(event, eventId, handlerId) {
      listeners.set(listenerKey(event, eventId), handlerId);
    },
    dispatch(eventObject, pairs) {
      for (const [eventId, handlerId] of pairs) {
        const key = listenerKey(eventObject.event, eventId);
        if (listeners.has(key) && listeners.get(key) !== handlerId) continue;
        if (!callbacks.has(handlerId)) continue;
        runCallback(handlerId, { event: eventObject.event, payload: eventObject.payload, id: eventId });
      }
    },
  };

  const internals = {
    invoke,
    transformCallback,
    unregisterCallback,
    runCallback,
    convertFileSrc: (filePath, protocol) => `${protocol || 'asset'}://localhost/${encodeURIComponent(filePath)}`,
    postMessage() {}, // the message-handler transport: nothing listens in a browser
    metadata: {
      currentWindow: { label: MAIN },
      currentWebview: { windowLabel: MAIN, label: MAIN },
    },
    plugins: { path: { sep: '/', delimiter: ':' } },
    __SHELL_PATTERN__: Object.freeze({ pattern: 'direct' }),
  };

  // ---------------------------------------------------------------- native side
  function answer(callbackId, value) {
    runCallback(callbackId, clone(value));
  }

  function dispatch(cmd, payload, options, callbackId, errorId) {
    let service = '';
    let name = cmd;
    if (cmd.startsWith('plugin:')) {
      const rest = cmd.slice('plugin:'.length);
      const bar = rest.indexOf('|');
      service = bar < 0 ? rest : rest.slice(0, bar);
      name = bar < 0 ? '' : rest.slice(bar + 1);
    }
    const call = new Call(cmd, service, name, payload);
    const record = { command: cmd, args: payload.json ?? payload.bytes };
    state.calls.push(record);
    const succeed = (value) => {
      record.result = clone(value);
      answer(callbackId, value);
    };
    const fail = (message) => {
      record.error = message;
      answer(errorId, message);
    };
    let handler;
    if (service) {
      if (cmd === 'plugin:__SHELL_CHANNEL__|fetch') return fail('Channel data not found');
      if (!GRANTED.has(cmd)) return fail(`Command ${cmd} not allowed by ACL`);
      handler = services[service] && Object.prototype.hasOwnProperty.call(services[service], name)
        ? services[service][name] : null;
      if (!handler) return fail(`Command ${name} not found`);
    } else {
      handler = Object.prototype.hasOwnProperty.call(appCommands, cmd) ? appCommands[cmd] : null;
      if (!handler) return fail(`Command ${cmd} not found`);
    }
    let result;
    try {
      result = handler(call);
    } catch (e) {
      if (e instanceof CallError) return fail(e.message);
      throw e;
    }
    Promise.resolve(result).then((value) => succeed(value === undefined ? null : value), (e) => {
      if (e instanceof CallError) fail(e.message);
      else if (typeof e === 'string') fail(e);
      else throw e;
    });
  }

  // Events: listeners as native code keeps them, and delivery through the page's dispatcher.
  let nextEventId = 1;
  const hub = new Map(); // event -> [{ id, handler, target }]
  function accepts(listener, sent) {
    if (listener.kind === 'Any' || sent.kind === 'Any') return true;
    if (sent.kind === 'App' || listener.kind === 'App') return sent.kind === listener.kind;
    if (listener.label !== sent.label) return false;
    if (sent.kind === 'AnyLabel' || listener.kind === 'AnyLabel') return true;
    if (sent.kind === 'WebviewWindow' || listener.kind === 'WebviewWindow') return true;
    return sent.kind === listener.kind;
  }
  function emitTo(target, event, payload) {
    const pairs = (hub.get(event) || []).filter((l) => accepts(l.target, target)).map((l) => [l.id, l.handler]);
    if (pairs.length === 0) return;
    const object = clone({ event, payload: payload === undefined ? null : payload });
    setTimeout(() => eventInternals.dispatch(object, pairs), latency);
  }
  const emit = (event, payload) => emitTo({ kind: 'Any' }, event, payload);
  const windowEvent = (event, payload) => emitTo({ kind: 'Window', label: MAIN }, event, payload);

  const TARGET_KINDS = ['Any', 'AnyLabel', 'App', 'Window', 'Webview', 'WebviewWindow'];
  function targetArg(call) {
    const raw = call.raw('target');
    if (raw === undefined || raw === null) return { kind: 'Any' };
    if (typeof raw === 'string') return { kind: 'AnyLabel', label: raw };
    if (typeof raw !== 'object' || Array.isArray(raw) || typeof raw.kind !== 'string') {
      throw call.invalid('target', 'expected an event target object with a `kind`');
    }
    if (!TARGET_KINDS.includes(raw.kind)) {
      throw call.invalid('target', `unknown variant \`${raw.kind}\`, expected one of \`Any\`, \`AnyLabel\`, ` +
                                   '`App`, `Window`, `Webview`, `WebviewWindow`');
    }
    if (raw.kind === 'Any' || raw.kind === 'App') return { kind: raw.kind };
    if (typeof raw.label !== 'string') throw call.invalid('target', 'missing field `label`');
    return { kind: raw.kind, label: raw.label };
  }
  function eventArg(call) {
    const name = call.arg('event', read.string);
    if (!isValidEventName(name)) {
      throw call.invalid('event', 'Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.');
    }
    return name;
  }

  // Channels: ordered messages to the page's callback, then the end marker.
  function channelArg(call, key) {
    const raw = call.arg(key, read.string);
    const found = /^__CHANNEL__:(\d+)$/.exec(raw);
    if (!found) throw call.invalid(key, `invalid channel value \`${raw}\`, expected a string in the \`__CHANNEL__:ID\` format`);
    const id = Number(found[1]);
    let index = 0;
    return {
      send: (message) => runCallback(id, { message: clone(message), index: index++ }),
      end: () => runCallback(id, { end: true, index: index++ }),
    };
  }

  // Resources: per-window records under random ids.
  const resources = new Map();
  function addResource(record) {
    let rid = randomU32();
    while (resources.has(rid)) rid = randomU32();
    resources.set(rid, record);
    return rid;
  }
  function resource(rid, kind) {
    const record = resources.get(rid);
    if (!record || (kind && record.kind !== kind)) throw new CallError(`The resource id ${rid} is invalid.`);
    return record;
  }

  function targetWindow(call) {
    if (!call.payload.bytes) {
      const label = call.optional('label', read.string);
      if (label !== null && label !== MAIN) throw new CallError('window not found');
    }
    return state.window;
  }
  const outerSize = () => ({ width: state.window.innerSize.width, height: state.window.innerSize.height + frame });
  const innerPosition = () => ({ x: state.window.outerPosition.x, y: state.window.outerPosition.y + frame });

  function setInnerSize(size) {
    const w = state.window;
    const width = Math.max(size.width, w.minInnerSize.width);
    const height = Math.max(size.height, w.minInnerSize.height);
    if (width === w.innerSize.width && height === w.innerSize.height) return;
    w.innerSize = { width, height };
    windowEvent('shell://resize', w.innerSize);
  }
  function moveWindow(x, y) {
    const w = state.window;
    if (x === w.outerPosition.x && y === w.outerPosition.y) return;
    w.outerPosition = { x, y };
    windowEvent('shell://move', w.outerPosition);
  }
  function showWindow() {
    const w = state.window;
    w.visible = true;
    if (!w.focused) {
      w.focused = true;
      windowEvent('shell://focus', null);
    }
  }
  function hideWindow() {
    const w = state.window;
    w.visible = false;
    if (w.focused) {
      w.focused = false;
      windowEvent('shell://blur', null);
    }
  }

  // Directories by the number the page names them with, as the program's XDG places.
  function directory(kind) {
    const data = `${home}/.local/share`;
    const config = `${home}/.config`;
    const cache = `${home}/.cache`;
    const dirs = {
      1: `${home}/Music`, 2: cache, 3: config, 4: data, 5: data, 6: `${home}/Documents`, 7: `${home}/Downloads`,
      8: `${home}/Pictures`, 9: `${home}/Public`, 10: `${home}/Videos`, 11: '/opt/quillet', 12: '/tmp',
      13: `${config}/${identifier}`, 14: `${data}/${identifier}`, 15: `${data}/${identifier}`,
      16: `${cache}/${identifier}`, 17: `${data}/${identifier}/logs`, 18: `${home}/Desktop`, 19: `${data}/../bin`,
      20: `${data}/fonts`, 21: home, 22: '/tmp', 23: `${home}/Templates`,
    };
    if (!(kind in dirs)) throw new CallError('unknown path');
    return dirs[kind];
  }
  const existing = new Set(o.files ?? []);
  for (const kind of [2, 3, 4, 6, 7, 12, 13, 14, 16, 21]) existing.add(normalizePath(directory(kind)));
  const exists = (path) => existing.has(normalizePath(path));

  function headersArg(call) {
    return call.optional('headers', read.array(read.pair));
  }

  // The update the mock's check finds: a manifest, its archive size, and failures to imitate.
  function updateRecord(call, rid) {
    return resource(rid, 'update');
  }
  function downloadUpdate(call, update, channel) {
    const size = update.size ?? 1048576;
    const chunk = Math.max(1, update.chunkSize ?? 65536);
    const delay = update.chunkDelay ?? 4;
    return new Promise((resolve, reject) => {
      if (update.downloadStatus) {
        reject(new CallError(`\`Download request failed with status: ${update.downloadStatus}\``));
        return;
      }
      let sent = 0;
      const step = () => {
        if (sent === 0 && size > 0) {
          channel.send({ event: 'Started', data: { contentLength: update.contentLength === false ? null : size } });
        }
        if (sent < size) {
          const length = Math.min(chunk, size - sent);
          sent += length;
          channel.send({ event: 'Progress', data: { chunkLength: length } });
          setTimeout(step, delay);
          return;
        }
        channel.send({ event: 'Finished' });
        channel.end();
        // Verification comes after the whole archive is in.
        if (update.signatureError) reject(new CallError(update.signatureError));
        else resolve(size);
      };
      setTimeout(step, delay);
    });
  }
  function installUpdate(update) {
    if (update.installError) throw new CallError(update.installError);
    state.installedVersion = update.version;
  }

  // ---------------------------------------------------------------- the program's commands
  const appCommands = {
    set_tray_title(call) {
      const title = call.arg('title', read.string);
      state.tray.title = title === '' ? null : title;
      return null;
    },
    set_tray_image(call) {
      const value = call.arg('bytes', read.json);
      if (!Array.isArray(value)) {
        throw call.invalid('bytes', `invalid type: ${typeName(value)}, expected a sequence of bytes`);
      }
      for (const element of value) {
        if (!isInteger(element) || element < 0 || element > 255) {
          throw call.invalid('bytes', `invalid value: ${JSON.stringify(element)}, expected u8`);
        }
      }
      // Bytes that are not a PNG leave the icon as it was; the answer is null all the same.
      if (pngSize(value)) {
        state.tray.iconAsTemplate = false;
        state.tray.icon = value.slice();
        state.tray.title = null;
      }
      return null;
    },
    hide_window() {
      hideWindow();
      return null;
    },
    set_micro_mode(call) {
      const micro = call.arg('micro', read.boolean);
      const [min, size] = micro ? [[300, 148], [360, 200]] : [[560, 560], [700, 820]];
      state.window.minInnerSize = { width: Math.round(min[0] * scale), height: Math.round(min[1] * scale) };
      setInnerSize({ width: Math.round(size[0] * scale), height: Math.round(size[1] * scale) });
      const place = topRight(Math.round(size[0] * scale));
      moveWindow(place.x, place.y);
      showWindow();
      if (micro) state.window.alwaysOnTop = true;
      return null;
    },
    set_always_on_top(call) {
      state.window.alwaysOnTop = call.arg('on', read.boolean);
      return null;
    },
  };

  // ---------------------------------------------------------------- services
  const menus = () => ({
    new(call) {
      const kind = call.arg('kind', read.string);
      const given = call.optional('options', read.json) ?? {};
      const items = Array.isArray(given.items) ? given.items.map((item) => menuItemRid(call, item)) : [];
      const id = typeof given.id === 'string' ? given.id : `menu-item-${nextMenuId++}`;
      const rid = addResource({
        kind: 'menu', itemKind: kind, id, text: typeof given.text === 'string' ? given.text : '',
        enabled: given.enabled !== false, checked: given.checked === true,
        accelerator: typeof given.accelerator === 'string' ? given.accelerator : null, items,
      });
      return [rid, id];
    },
    create_default() {
      const id = `menu-item-${nextMenuId++}`;
      return [addResource({ kind: 'menu', itemKind: 'Menu', id, text: '', enabled: true, checked: false,
                            accelerator: null, items: [] }), id];
    },
    append: (call) => insertItems(call, 'end'),
    prepend: (call) => insertItems(call, 'start'),
    insert: (call) => insertItems(call, 'at'),
    remove(call) {
      const menu = menuOf(call);
      const rid = menuItemRid(call, call.arg('item', read.json));
      menu.items = menu.items.filter((r) => r !== rid);
      return null;
    },
    remove_at(call) {
      const menu = menuOf(call);
      const position = call.arg('position', read.usize);
      if (position >= menu.items.length) return null;
      const [rid] = menu.items.splice(position, 1);
      return reference(rid);
    },
    items: (call) => menuOf(call).items.map(reference).filter(Boolean),
    get(call) {
      const menu = menuOf(call);
      const id = call.arg('id', read.string);
      return menu.items.map(reference).find((ref) => ref && ref[2] === id) ?? null;
    },
    text: (call) => menuOf(call).text,
    set_text: (call) => void (menuOf(call).text = call.arg('text', read.string)),
    is_enabled: (call) => menuOf(call).enabled,
    set_enabled: (call) => void (menuOf(call).enabled = call.arg('enabled', read.boolean)),
    is_checked: (call) => menuOf(call).checked,
    set_checked: (call) => void (menuOf(call).checked = call.arg('checked', read.boolean)),
    set_accelerator: (call) => void (menuOf(call).accelerator = call.optional('accelerator', read.string)),
    set_icon: () => null,
    popup: () => null,
    set_as_app_menu: () => null,
    set_as_help_menu_for_nsapp: () => null,
    set_as_window_menu: () => null,
    set_as_windows_menu_for_nsapp: () => null,
  });
  let nextMenuId = 1;
  const menuOf = (call) => resource(call.arg('rid', read.u32), 'menu');
  function menuItemRid(call, item) {
    const raw = Array.isArray(item) && item.length ? item[0] : item;
    if (!isInteger(raw) || raw < 0 || raw > 4294967295) {
      throw call.invalid('items', 'expected a menu item resource id or [rid, kind]');
    }
    resource(raw, 'menu');
    return raw;
  }
  function reference(rid) {
    const record = resources.get(rid);
    return record && record.kind === 'menu' ? [rid, record.itemKind, record.id] : null;
  }
  function insertItems(call, where) {
    const menu = menuOf(call);
    const raw = call.arg('items', read.json);
    const single = isInteger(raw) || (Array.isArray(raw) && raw.length > 0 && isInteger(raw[0]));
    if (!single && !Array.isArray(raw)) throw call.invalid('items', 'expected menu items');
    const rids = (single ? [raw] : raw).map((item) => menuItemRid(call, item));
    // A menu inside itself would make every later walk over it endless.
    const self = call.arg('rid', read.u32);
    for (const rid of rids) {
      if (rid === self || contains(rid, self)) throw call.invalid('items', `the item ${rid} is this menu or contains it`);
    }
    let at = menu.items.length;
    if (where === 'start') at = 0;
    if (where === 'at') at = Math.min(call.arg('position', read.usize), menu.items.length);
    menu.items.splice(at, 0, ...rids);
    return null;
  }
  function contains(menuRid, wanted) {
    const record = resources.get(menuRid);
    return !!record && record.kind === 'menu' && record.items.some((r) => r === wanted || contains(r, wanted));
  }

  function imageArg(call, value, key) {
    if (typeof value === 'number') return resource(call.decode(key, value, read.u32), 'image');
    if (value !== null && typeof value === 'object' && !Array.isArray(value) && 'rgba' in value) {
      const rgba = call.decode(key, value.rgba, (v) => read.array(read.integer(0, 255))(v));
      const width = call.decode(key, value.width ?? null, read.u32);
      const height = call.decode(key, value.height ?? null, read.u32);
      if (rgba.length !== width * height * 4) throw call.invalid(key, 'the RGBA data does not match the size');
      return { kind: 'image', width, height, rgba };
    }
    if (!Array.isArray(value)) throw call.invalid(key, 'expected an image resource id, RGBA data or PNG bytes');
    const bytes = call.decode(key, value, read.array(read.integer(0, 255)));
    // The pixels stay blank: the mock reads only the picture's size.
    const size = pngSize(bytes);
    if (!size) throw new CallError('Invalid PNG signature');
    return { kind: 'image', ...size, rgba: new Array(size.width * size.height * 4).fill(0) };
  }

  function unsupportedDeepLink(call) {
    call.arg('protocol', read.string);
    throw new CallError('unsupported platform');
  }

  const trayResource = (call) => {
    const record = resource(call.arg('rid', read.u32), 'tray');
    return record.id === MAIN ? state.tray : record.tray;
  };
  const extraTrays = new Map();

  const services = {
    app: {
      bundle_type: () => null,
      identifier: () => identifier,
      name: () => productName,
      register_listener: () => null,
      remove_listener: () => null,
      supports_multiple_windows: () => true,
      shell_version: () => `quillet-shell ${version}`,
      version: () => version,
    },
    autostart: {
      enable() {
        state.autostart = true;
        return null;
      },
      disable() {
        state.autostart = false;
        return null;
      },
      is_enabled: () => state.autostart,
    },
    'deep-link': {
      get_current: () => state.deepLinks,
      // Not granted to the page: the access check refuses these before they get here.
      register: unsupportedDeepLink,
      unregister: unsupportedDeepLink,
      is_registered: unsupportedDeepLink,
    },
    event: {
      listen(call) {
        const event = eventArg(call);
        const target = targetArg(call);
        const handler = call.arg('handler', read.u32);
        const id = nextEventId++;
        if (!hub.has(event)) hub.set(event, []);
        hub.get(event).push({ id, handler, target });
        return id;
      },
      unlisten(call) {
        const event = eventArg(call);
        const id = call.arg('eventId', read.u32);
        if (hub.has(event)) hub.set(event, hub.get(event).filter((l) => l.id !== id));
        return null;
      },
      emit(call) {
        const event = eventArg(call);
        emit(event, call.raw('payload') ?? null);
        return null;
      },
      emit_to(call) {
        const target = targetArg(call);
        const event = eventArg(call);
        emitTo(target, event, call.raw('payload') ?? null);
        return null;
      },
    },
    image: {
      new(call) {
        const rgba = call.arg('rgba', read.array(read.integer(0, 255)));
        const width = call.arg('width', read.u32);
        const height = call.arg('height', read.u32);
        if (rgba.length !== width * height * 4) throw new CallError(invalidArgs('rgba', 'new', 'the RGBA data does not match the size'));
        return addResource({ kind: 'image', width, height, rgba });
      },
      from_bytes(call) {
        const bytes = call.payload.bytes ?? call.arg('bytes', read.array(read.integer(0, 255)));
        const size = pngSize(bytes);
        if (!size) throw new CallError('Invalid PNG signature');
        return addResource({ kind: 'image', ...size, rgba: new Array(size.width * size.height * 4).fill(0) });
      },
      from_path(call) {
        const path = call.arg('path', read.string);
        throw new CallError(`failed to read ${path}`);
      },
      rgba: (call) => resource(call.arg('rid', read.u32), 'image').rgba,
      size(call) {
        const image = resource(call.arg('rid', read.u32), 'image');
        return { width: image.width, height: image.height };
      },
    },
    menu: menus(),
    notification: {
      notify(call) {
        const options = call.arg('options', read.json);
        const describe = (v) => (v === null ? 'null' : typeof v === 'boolean' ? `boolean \`${v}\``
          : isInteger(v) ? `integer \`${v}\`` : typeof v === 'number' ? `floating point \`${v}\``
          : typeof v === 'string' ? `string ${JSON.stringify(v)}` : Array.isArray(v) ? 'sequence' : 'map');
        if (options === null || typeof options !== 'object' || Array.isArray(options)) {
          throw call.invalid('options', `invalid type: ${describe(options)}, expected a map`);
        }
        const kinds = {
          title: 's', body: 's', sound: 's', icon: 's', id: 'i', channelId: 's', schedule: 'o', largeBody: 's',
          summary: 's', actionTypeId: 's', group: 's', groupSummary: 'b', inboxLines: 'S', largeIcon: 's',
          iconColor: 's', attachments: 'O', extra: 'o', ongoing: 'b', autoCancel: 'b', silent: 'b',
        };
        const expected = { s: 'a string', i: 'i32', b: 'a boolean', o: 'a map', S: 'a sequence of strings',
                           O: 'a sequence of maps' };
        const isMap = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
        const fits = {
          s: (v) => typeof v === 'string', i: isInteger, b: (v) => typeof v === 'boolean', o: isMap,
          S: (v) => Array.isArray(v) && v.every((e) => typeof e === 'string'),
          O: (v) => Array.isArray(v) && v.every(isMap),
        };
        for (const [key, kind] of Object.entries(kinds)) {
          const value = options[key];
          if (value === undefined || value === null) continue;
          if (!fits[kind](value)) {
            throw call.invalid('options', `\`${key}\`: invalid type: ${describe(value)}, expected ${expected[kind]}`);
          }
          if (kind === 'i' && (value < -2147483648 || value > 2147483647)) {
            throw call.invalid('options', `\`${key}\`: invalid value: ${describe(value)}, expected i32`);
          }
        }
        state.notifications.push({
          title: options.title ?? productName,
          body: options.body ?? '',
          sound: options.sound ? options.sound : null,
        });
        return null;
      },
      request_permission: () => 'granted',
      is_permission_granted: () => true,
    },
    opener: {
      open_url(call) {
        const url = call.arg('url', read.string);
        const application = call.optional('with', read.string);
        const allowed = application === null && /^(mailto:|tel:|http:\/\/|https:\/\/)/.test(url);
        if (!allowed) throw new CallError(`Not allowed to open url ${url}${application === null ? '' : ` with ${application}`}`);
        state.openedUrls.push(url);
        return null;
      },
      reveal_item_in_dir(call) {
        const paths = call.arg('paths', read.array(read.string));
        for (const path of paths) if (!exists(path)) throw new CallError('No such file or directory');
        state.revealed.push(paths.map(normalizePath));
        return null;
      },
    },
    path: {
      basename(call) {
        let name = normalizePath(call.arg('path', read.string)).split('/').pop();
        const ext = call.optional('ext', read.string);
        if (ext !== null && name.endsWith(ext)) name = name.slice(0, name.length - ext.length);
        return name;
      },
      dirname(call) {
        const path = normalizePath(call.arg('path', read.string));
        const at = path.lastIndexOf('/');
        return at < 0 ? '.' : at === 0 ? '/' : path.slice(0, at);
      },
      extname(call) {
        const name = call.arg('path', read.string).split('/').pop();
        const at = name.lastIndexOf('.');
        return at <= 0 || name === '..' ? '' : name.slice(at + 1);
      },
      is_absolute: (call) => call.arg('path', read.string).startsWith('/'),
      join: (call) => normalizePath(call.arg('paths', read.array(read.string)).filter((p) => p !== '')
        .reduce(joinPath, '')),
      normalize: (call) => normalizePath(call.arg('path', read.string)),
      resolve: (call) => normalizePath(call.arg('paths', read.array(read.string)).reduce(joinPath, home)),
      resolve_directory(call) {
        const base = directory(call.arg('directory', read.i32));
        const rest = call.optional('path', read.string);
        return normalizePath(rest ? joinPath(base, rest) : base);
      },
    },
    process: {
      exit(call) {
        const raw = call.raw('code');
        if (raw === undefined) throw call.invalid('code', missingKey(call.short, 'code'));
        if (!isInteger(raw)) {
          const found = typeof raw === 'string' ? `string ${JSON.stringify(raw)}` : typeof raw === 'boolean'
            ? `boolean \`${raw}\`` : typeof raw === 'number' ? `floating point \`${raw}\`` : Array.isArray(raw)
            ? 'sequence' : raw === null ? 'null' : 'map';
          throw call.invalid('code', `invalid type: ${found}, expected i32`);
        }
        if (raw < -2147483648 || raw > 2147483647) {
          throw call.invalid('code', `invalid value: integer \`${raw}\`, expected i32`);
        }
        state.exitCode = raw;
        return null;
      },
      restart() {
        // The program ends and starts again: the call never answers.
        state.relaunches += 1;
        return new Promise(() => {});
      },
    },
    resources: {
      close(call) {
        const rid = call.arg('rid', read.u32);
        resource(rid);
        resources.delete(rid);
        return null;
      },
    },
    tray: {
      new(call) {
        const given = call.optional('options', read.json) ?? {};
        const id = typeof given.id === 'string' ? given.id : `tray-${resources.size + 1}`;
        extraTrays.set(id, { id, title: given.title ?? null, tooltip: given.tooltip ?? null, icon: null,
                             iconAsTemplate: given.iconAsTemplate === true, visible: true });
        return [addResource({ kind: 'tray', id, tray: extraTrays.get(id) }), id];
      },
      get_by_id(call) {
        const id = call.arg('id', read.string);
        if (id !== MAIN && !extraTrays.has(id)) return null;
        return addResource({ kind: 'tray', id, tray: extraTrays.get(id) });
      },
      remove_by_id(call) {
        extraTrays.delete(call.arg('id', read.string));
        return null;
      },
      set_icon(call) {
        const tray = trayResource(call);
        const raw = call.raw('icon');
        tray.icon = raw === undefined || raw === null ? null : imageArg(call, raw, 'icon');
        return null;
      },
      set_icon_as_template: (call) => void (trayResource(call).iconAsTemplate = call.arg('asTemplate', read.boolean)),
      set_icon_with_as_template(call) {
        services.tray.set_icon(call);
        trayResource(call).iconAsTemplate = call.arg('asTemplate', read.boolean);
        return null;
      },
      set_menu: (call) => void trayResource(call),
      set_show_menu_on_left_click: (call) => void (trayResource(call), call.arg('onLeft', read.boolean)),
      set_temp_dir_path: () => null,
      set_title: (call) => void (trayResource(call).title = call.optional('title', read.string)),
      set_tooltip: (call) => void (trayResource(call).tooltip = call.optional('tooltip', read.string)),
      set_visible: (call) => void (trayResource(call).visible = call.arg('visible', read.boolean)),
    },
    updater: {
      check(call) {
        headersArg(call);
        call.optional('timeout', read.u64);
        call.optional('proxy', read.string);
        const target = call.optional('target', read.string);
        const downgrades = call.optional('allowDowngrades', read.boolean) ?? false;
        const update = state.update;
        return new Promise((resolve, reject) => setTimeout(() => {
          if (update && update.checkError) return reject(new CallError(update.checkError));
          if (!update) return resolve(null);
          const order = compareVersions(update.version, version);
          if (downgrades ? order === 0 : order <= 0) return resolve(null);
          const rawJson = {
            version: update.version,
            notes: update.notes ?? null,
            pub_date: update.date ?? null,
            url: update.url ?? `https://quillet.invalid/updater/Quillet-${update.version}.tar.gz`,
            signature: 'mock',
          };
          if (target) rawJson.target = target;
          const rid = addResource({ kind: 'update', update });
          resolve({
            rid, currentVersion: version, version: String(update.version).replace(/^v+/, ''),
            date: update.date ?? null, body: update.notes ?? null, rawJson,
          });
        }, latency));
      },
      download(call) {
        const record = updateRecord(call, call.arg('rid', read.u32));
        const channel = channelArg(call, 'onEvent');
        headersArg(call);
        call.optional('timeout', read.u64);
        return downloadUpdate(call, record.update, channel)
          .then(() => addResource({ kind: 'bytes', update: record.update }));
      },
      install(call) {
        const record = updateRecord(call, call.arg('updateRid', read.u32));
        const bytesRid = call.arg('bytesRid', read.u32);
        resource(bytesRid, 'bytes');
        installUpdate(record.update);
        resources.delete(bytesRid);
        return null;
      },
      download_and_install(call) {
        const record = updateRecord(call, call.arg('rid', read.u32));
        const channel = channelArg(call, 'onEvent');
        headersArg(call);
        call.optional('timeout', read.u64);
        return downloadUpdate(call, record.update, channel).then(() => {
          installUpdate(record.update);
          return null;
        });
      },
    },
    webview: {
      get_all_webviews: () => [{ windowLabel: MAIN, label: MAIN }],
      internal_toggle_devtools: () => null,
      webview_position: (call) => (targetWindow(call), { x: 0, y: 0 }),
      webview_size: (call) => targetWindow(call).innerSize,
    },
    window: {
      activity_name: (call) => (targetWindow(call), null),
      available_monitors: (call) => (targetWindow(call), [monitor]),
      current_monitor: (call) => (targetWindow(call), monitor),
      cursor_position: (call) => (targetWindow(call), { x: 0, y: 0 }),
      get_all_windows: () => [MAIN],
      inner_position: (call) => (targetWindow(call), innerPosition()),
      inner_size: (call) => targetWindow(call).innerSize,
      internal_toggle_maximize(call) {
        const w = targetWindow(call);
        w.maximized = !w.maximized;
        return null;
      },
      is_always_on_top: (call) => targetWindow(call).alwaysOnTop,
      is_closable: (call) => (targetWindow(call), true),
      is_decorated: (call) => (targetWindow(call), true),
      is_enabled: (call) => (targetWindow(call), true),
      is_focused: (call) => targetWindow(call).focused,
      is_fullscreen: (call) => (targetWindow(call), false),
      is_maximizable: (call) => (targetWindow(call), true),
      is_maximized: (call) => targetWindow(call).maximized,
      is_minimizable: (call) => (targetWindow(call), true),
      is_minimized: (call) => targetWindow(call).minimized,
      is_resizable: (call) => (targetWindow(call), true),
      is_visible: (call) => targetWindow(call).visible,
      monitor_from_point(call) {
        targetWindow(call);
        const x = call.arg('x', read.number);
        const y = call.arg('y', read.number);
        const m = monitor;
        const inside = x >= m.position.x && x < m.position.x + m.size.width && y >= m.position.y &&
                       y < m.position.y + m.size.height;
        return inside ? m : null;
      },
      outer_position: (call) => (targetWindow(call), state.window.outerPosition),
      outer_size: (call) => (targetWindow(call), outerSize()),
      primary_monitor: (call) => (targetWindow(call), monitor),
      scale_factor: (call) => (targetWindow(call), scale),
      scene_identifier: (call) => (targetWindow(call), null),
      set_size(call) {
        targetWindow(call);
        const value = call.arg('value', read.json);
        const invalid = (reason) => call.invalid('value', reason);
        if (value === null || typeof value !== 'object' || Array.isArray(value)) {
          throw invalid('expected a size with `width` and `height`');
        }
        const size = 'data' in value ? value.data : value;
        if (size === null || typeof size !== 'object' || !('width' in size) || !('height' in size)) {
          throw invalid('expected a size with `width` and `height`');
        }
        const type = value.type ?? 'Logical';
        if (typeof type !== 'string') throw invalid(`\`type\`: expected a string, got ${typeName(type)}`);
        if (type === 'Physical') {
          let width;
          let height;
          try {
            width = read.u32(size.width);
          } catch (reason) {
            throw invalid(`\`width\`: ${reason}`);
          }
          try {
            height = read.u32(size.height);
          } catch (reason) {
            throw invalid(`\`height\`: ${reason}`);
          }
          setInnerSize({ width, height });
          return null;
        }
        const ok = (n) => typeof n === 'number' && n >= 0 && n <= 4294967295;
        if (!ok(size.width) || !ok(size.height)) throw invalid('expected `width` and `height` from 0 to 4294967295');
        setInnerSize({ width: Math.round(size.width * scale), height: Math.round(size.height * scale) });
        return null;
      },
      theme: (call) => (targetWindow(call), null),
      title: (call) => targetWindow(call).title,
    },
  };

  // ---------------------------------------------------------------- install
  Object.defineProperty(window, '__SHELL_INTERNALS__', { value: internals, enumerable: false, configurable: false });
  Object.defineProperty(window, '__SHELL_EVENT_PLUGIN_INTERNALS__', {
    value: eventInternals, enumerable: false, configurable: false,
  });
  Object.defineProperty(window, 'isShell', { value: true, enumerable: false, configurable: false });
  window.print = () => invoke('plugin:webview|print', {});
  for (const script of pageScripts) script.run(window);

  const mock = {
    state,
    fireDeepLink(urls) {
      const parsed = [];
      for (const text of urls) {
        try {
          parsed.push(new URL(text).href);
        } catch {
          // the program drops what does not parse as a URL
        }
      }
      if (parsed.length === 0) return;
      emit('deep-link://new-url', parsed);
      state.deepLinks = parsed;
    },
    emit(event, payload) {
      emit(event, payload);
    },
    moveWindow(x, y) {
      moveWindow(x, y);
    },
    resizeWindow(width, height) {
      setInnerSize({ width, height });
    },
    focusWindow(focused) {
      if (focused) showWindow();
      else if (state.window.focused) {
        state.window.focused = false;
        windowEvent('shell://blur', null);
      }
    },
    requestClose() {
      windowEvent('shell://close-requested', null);
      hideWindow();
    },
    checkForUpdates() {
      const hook = window.__quilletCheckUpdates;
      if (typeof hook === 'function') {
        showWindow();
        try {
          hook();
        } catch (e) {
          console.warn('[shell] the page\'s update hook failed:', e);
        }
      }
    },
    setUpdate(update) {
      state.update = update;
    },
  };
  Object.defineProperty(window, '__SHELL_MOCK__', { value: mock, enumerable: false, configurable: false });
  return mock;
}
