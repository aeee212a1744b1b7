// What each call of the kit's page must answer, on the browser mock and in the program
// alike: `true` for any answer, a JSON text for that exact answer, or { error } with the
// exact rejection text (a RegExp where the text holds a random id).
//   node expected.mjs OUTCOMES.json   checks a record and prints what differs
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const acl = (name) => ({ error: `Command ${name} not allowed by ACL` });
const args = (key, command, reason) => ({ error: `invalid args \`${key}\` for command \`${command}\`: ${reason}` });

export const EXPECTED = {
  'helpers.isShell': 'true',
  'helpers.ready': 'true',
  'helpers.listen+once': '[1,2,10]',
  'helpers.once(shell://move) registers': '"function"',
  'mock.installMock refuses a second shell': {
    error: 'Error: window.__SHELL__ is already there (inside the Quillet shell, or a mock installed before): ' +
           'the mock is not installed',
  },
  'mock.grantedCommands': '121',
  'core.isShell': 'true',
  'core.invoke(app|version) is text': '"string"',
  'core.invoke(bytes payload)': true,
  'core.invoke(Map payload)': '"a/b"',
  'core.invoke(not granted)': acl('plugin:window|show'),
  'core.invoke(granted, no such command)': { error: 'Command get_pending not found' },
  'core.invoke(unknown service command)': acl('plugin:updater|no_such_command'),
  'core.invoke(missing key)': args('path', 'normalize', 'command normalize missing required key path'),
  'core.invoke(wrong type)': args('path', 'normalize', 'expected a string, got number'),
  'core.invoke(bytes for named args)':
    args('path', 'normalize', 'command normalize expected a value for key path but the IPC call used a bytes payload'),
  'core.transformCallback': '"number"',
  'core.convertFileSrc': '"asset://localhost/%2Ftmp%2Fa%20b.png"',
  'core.checkPermissions': { error: 'Command check_permissions not found' },
  'core.requestPermissions': acl('plugin:notification|request_permissions'),
  'core.addPluginListener': { error: 'Command register_listener not found' },
  'core.Resource.close(unknown)': { error: 'The resource id 7 is invalid.' },
  'core.PluginListener.unregister': 'null',
  'set_tray_title': 'null',
  'set_tray_title(Map)': 'null',
  'set_tray_title(missing)': args('title', 'set_tray_title', 'command set_tray_title missing required key title'),
  'set_tray_image(not a PNG)': 'null',
  'set_tray_image(bad byte)': args('bytes', 'set_tray_image', 'invalid value: 256, expected u8'),
  'set_always_on_top': 'null',
  'Hide_Window(unknown name)': { error: 'Command Hide_Window not found' },
  'event.listen(bad name)':
    args('event', 'listen', 'Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.'),
  'event.emitTo': 'null',
  'event.emitTo(target object)': 'null',
  'event.ShellEvent': '"shell://move"',
  'dpi': '[{"type":"Physical","width":20,"height":40},{"type":"Logical","x":2,"y":3}]',
  'image.fromBytes(not PNG)': { error: 'Invalid PNG signature' },
  'image.new': '{}',
  'image.size': '{"height":1,"width":1}',
  'image.rgba': '[0,0,0,255]',
  'image.close': 'null',
  'menu.MenuItem.new': true,
  'menu.Menu.create': true,
  'menu.Submenu.create': true,
  'menu.append': 'null',
  'menu.items': '[["MenuItem","a"],["Submenu","sub"]]',
  'menu.get': '["Submenu","sub"]',
  'menu.get(none)': 'null',
  'menu.removeAt': '["MenuItem","a"]',
  'menu.text': '"B"',
  'menu.checked': 'true',
  'menu.append(itself)': { error: /^invalid args `items` for command `append`: the item \d+ is this menu or contains it$/ },
  'path.sep/delimiter': '["/",":"]',
  'path.join': '"a/c"',
  'path.normalize': '"/a/c"',
  'path.dirname': '"/a/b"',
  'path.extname': '"txt"',
  'path.basename': '"c"',
  'path.isAbsolute': 'false',
  'path.appConfigDir is absolute': 'true',
  'window.label': '"main"',
  'window.getAllWindows': '["main"]',
  'window.isClosable': 'true',
  'window.isFullscreen': 'false',
  'window.activityName': 'null',
  'window.sceneIdentifier': 'null',
  'window.theme': 'null',
  'window.cursorPosition': '{"x":0,"y":0}',
  'window.innerSize has width': '"number"',
  'window.outerPosition has x': '"number"',
  'window.scaleFactor is a number': '"number"',
  'window.primaryMonitor keys': '["name","position","scaleFactor","size"]',
  'window.show': acl('plugin:window|show'),
  'window.setAlwaysOnTop': acl('plugin:window|set_always_on_top'),
  'window(other label)': { error: 'window not found' },
  'webview.getAllWebviews': '["main"]',
  'webview.position': '{"x":0,"y":0}',
  'webview.print': acl('plugin:webview|print'),
  'window.print': acl('plugin:webview|print'),
  'webviewWindow.position': '{"x":0,"y":0}',
  'app.getName': true,
  'app.getBundleType': 'null',
  'app.supportsMultipleWindows': 'true',
  'app.getShellVersion is text': '"string"',
  'autostart.isEnabled': 'false',
  'autostart.enable': 'null',
  'autostart.isEnabled after enable': 'true',
  'autostart.disable': 'null',
  'autostart.isEnabled after disable': 'false',
  'deepLink.getCurrent': 'null',
  'deepLink.onOpenUrl': '"function"',
  'deepLink.register': acl('plugin:deep-link|register'),
  'log.info': acl('plugin:log|log'),
  'notification.isPermissionGranted': 'true',
  'notification.requestPermission': '"granted"',
  'notification.sendNotification': 'undefined',
  'notification.pending': { error: 'Command get_pending not found' },
  'notification.notify(bad id)': args('options', 'notify', '`id`: invalid type: string "x", expected i32'),
  'opener.openUrl(file:)': { error: 'Not allowed to open url file:///etc/hostname' },
  'opener.openUrl(with app)': { error: 'Not allowed to open url https://example.com/ with firefox' },
  'opener.openPath': acl('plugin:opener|open_path'),
  'opener.revealItemInDir(missing)': { error: 'No such file or directory' },
  'process.exit(bad code)': args('code', 'exit', 'invalid type: string "x", expected i32'),
  'updater.check(bad timeout)':
    args('timeout', 'check', 'expected a whole number from 0 to 18446744073709551615, got -1'),
  'updater.check': 'true',
  'updater.Update.install before download': { error: 'Update.install called before Update.download' },
  'updater.download(unknown rid)': { error: 'The resource id 3 is invalid.' },
  'windowState.filename': acl('plugin:window-state|filename'),
};

// Differences between a record ([{ call, ok, value }]) and the table, as lines.
export function differences(outcomes) {
  const lines = [];
  const seen = new Set();
  for (const { call, ok, value } of outcomes) {
    seen.add(call);
    if (!(call in EXPECTED)) {
      lines.push(`${call}: not in the table (${ok ? 'answered' : 'refused'} ${value})`);
      continue;
    }
    const want = EXPECTED[call];
    if (want === true) {
      if (!ok) lines.push(`${call}: refused with ${JSON.stringify(value)}, expected an answer`);
    } else if (typeof want === 'string') {
      if (!ok || value !== want) lines.push(`${call}: ${ok ? 'answered' : 'refused'} ${value}, expected ${want}`);
    } else {
      const matches = want.error instanceof RegExp ? want.error.test(value) : value === want.error;
      if (ok || !matches) lines.push(`${call}: ${ok ? 'answered' : 'refused'} ${value}, expected refusal ${want.error}`);
    }
  }
  for (const call of Object.keys(EXPECTED)) if (!seen.has(call)) lines.push(`${call}: never ran`);
  return lines;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const lines = differences(JSON.parse(readFileSync(process.argv[2], 'utf8')));
  for (const line of lines) console.log(line);
  process.exit(lines.length ? 1 : 0);
}
