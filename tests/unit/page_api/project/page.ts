// A page written against the installed package only, as a page author would: it uses
// every call the package declares (those that would end, restart or rearrange the
// program are compiled but not run), records what each run call answered or the text
// it was refused with, and posts the record to the server that served it. On an
// ordinary browser it installs the mock first; inside the program the same file runs
// against the real bridge.
import { isShell, ready, listen, once, NOT_IN_SHELL, type EventName, type DownloadEvent } from '@quillet/page-api';
import { installMock, grantedCommands, type ShellMock } from '@quillet/page-api/mock';

declare module '@quillet/page-api' {
  interface EventMap {
    'kit/ping': { n: number };
  }
}

interface Outcome {
  call: string;
  ok: boolean;
  /** The answer as JSON, or the rejection's text. */
  value: string;
}

const outcomes: Outcome[] = [];

function text(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return `Error: ${reason.message}`;
  return `non-string rejection: ${JSON.stringify(reason)}`;
}

async function run<T>(call: string, action: () => Promise<T> | T): Promise<T | undefined> {
  try {
    const value = await action();
    outcomes.push({ call, ok: true, value: value === undefined ? 'undefined' : JSON.stringify(value) });
    return value;
  } catch (reason) {
    outcomes.push({ call, ok: false, value: text(reason) });
    return undefined;
  }
}

function show(line: string): void {
  const out = document.getElementById('out');
  if (out) out.textContent += `${line}\n`;
}

// ---------------------------------------------------------------- calls that run
async function everySafeCall(shell: Quillet.Shell): Promise<void> {
  const { core, event, dpi, image, menu, path, app, webview, webviewWindow } = shell;

  // helpers
  await run('helpers.isShell', () => isShell());
  await run('helpers.ready', async () => (await ready()) === shell);
  const pings: number[] = [];
  const stopPing = await listen('kit/ping', (e) => pings.push(e.payload.n));
  await once('kit/ping', (e) => pings.push(e.payload.n * 10));
  await event.emit('kit/ping', { n: 1 });
  await event.emit('kit/ping', { n: 2 });
  await new Promise((resolve) => setTimeout(resolve, 300));
  await stopPing();
  await run('helpers.listen+once', () => pings.sort((a, b) => a - b));
  await run('mock.installMock refuses a second shell', () => installMock());
  await run('mock.grantedCommands', () => grantedCommands.length);
  const moved: EventName = 'shell://move';
  await run('helpers.once(shell://move) registers', async () => typeof (await once(moved, (e) => e.payload.x)));

  // core
  await run('core.isShell', () => core.isShell());
  await run('core.invoke(app|version) is text', async () => typeof (await core.invoke<string>('plugin:app|version')));
  await run('core.invoke(bytes payload)', () => core.invoke('plugin:app|name', new Uint8Array([1, 2])));
  await run('core.invoke(Map payload)', () => core.invoke('plugin:path|normalize', new Map([['path', 'a/./b']])));
  await run('core.invoke(not granted)', () => core.invoke('plugin:window|show', { label: 'main' }));
  await run('core.invoke(granted, no such command)', () => core.invoke('plugin:notification|get_pending'));
  await run('core.invoke(unknown service command)', () => core.invoke('plugin:updater|no_such_command'));
  await run('core.invoke(missing key)', () => core.invoke('plugin:path|normalize', {}));
  await run('core.invoke(wrong type)', () => core.invoke('plugin:path|normalize', { path: 5 }));
  await run('core.invoke(bytes for named args)', () => core.invoke('plugin:path|normalize', [1, 2, 3]));
  await run('core.transformCallback', () => typeof core.transformCallback(() => {}, true));
  await run('core.convertFileSrc', () => core.convertFileSrc('/tmp/a b.png'));
  await run('core.checkPermissions', () => core.checkPermissions('notification'));
  await run('core.requestPermissions', () => core.requestPermissions('notification'));
  await run('core.addPluginListener', () => core.addPluginListener('notification', 'actionPerformed', () => {}));
  await run('core.Resource.close(unknown)', () => new core.Resource(7).close());
  await run('core.PluginListener.unregister', () => new core.PluginListener('app', 'e', 1).unregister());

  // the program's own commands (those that leave the window where it is)
  await run('set_tray_title', () => core.invoke('set_tray_title', { title: 'Kit' }));
  await run('set_tray_title(Map)', () => core.invoke('set_tray_title', new Map<'title', string>([['title', 'Kit 2']])));
  await run('set_tray_title(missing)', () => core.invoke('set_tray_title', {} as { title: string }));
  await run('set_tray_image(not a PNG)', () => core.invoke('set_tray_image', { bytes: new Uint8Array([1, 2, 3]) }));
  await run('set_tray_image(bad byte)', () => core.invoke('set_tray_image', { bytes: [1, 256] }));
  await run('set_always_on_top', () => core.invoke('set_always_on_top', { on: false }));
  await run('Hide_Window(unknown name)', () =>
    core.invoke('Hide_Window' as unknown as Quillet.ServiceCommand));

  // events
  await run('event.listen(bad name)', () => event.listen('bad name', () => {}));
  await run('event.emitTo', () => event.emitTo('main', 'kit/ping', { n: 3 }));
  await run('event.emitTo(target object)', () => event.emitTo({ kind: 'Window', label: 'main' }, 'kit/ping'));
  await run('event.ShellEvent', () => event.ShellEvent.WINDOW_MOVED);

  // dpi
  await run('dpi', () => [new dpi.LogicalSize(10, 20).toPhysical(2), new dpi.PhysicalPosition(4, 6).toLogical(2)]);

  // image
  const png = await run('image.fromBytes(not PNG)', () => image.Image.fromBytes([1, 2, 3]));
  const picture = await run('image.new', () => image.Image.new([0, 0, 0, 255], 1, 1));
  if (picture) {
    await run('image.size', () => picture.size());
    await run('image.rgba', async () => Array.from(await picture.rgba()));
    await run('image.close', () => picture.close());
  }
  void png;

  // menu
  const item = await run('menu.MenuItem.new', () => menu.MenuItem.new({ id: 'a', text: 'A' }));
  const list = await run('menu.Menu.create', () => menu.Menu.create('Menu', { text: 'More' }));
  const sub = await run('menu.Submenu.create', () => menu.Submenu.create('Submenu', { id: 'sub' }));
  if (item && list && sub) {
    await run('menu.append', () => list.append([item, sub]));
    await run('menu.items', async () => (await list.items()).map(([, kind, id]) => [kind, id]));
    await run('menu.get', async () => (await list.get('sub'))?.slice(1));
    await run('menu.get(none)', () => list.get('none'));
    await run('menu.removeAt', async () => (await list.removeAt(0))?.slice(1));
    await run('menu.text', async () => {
      await item.setText('B');
      return item.text();
    });
    await run('menu.checked', async () => {
      const check = await menu.MenuItem.create('Check', { checked: false });
      await check.setChecked(true);
      return check.isChecked();
    });
    await run('menu.append(itself)', () => list.append(list));
  }

  // path
  await run('path.sep/delimiter', () => [path.sep(), path.delimiter()]);
  await run('path.join', () => path.join('a', 'b', '../c'));
  await run('path.normalize', () => path.normalize('/a/./b/../c/'));
  await run('path.dirname', () => path.dirname('/a/b/c.txt'));
  await run('path.extname', () => path.extname('/a/b/c.txt'));
  await run('path.basename', () => path.basename('/a/b/c.txt', '.txt'));
  await run('path.isAbsolute', () => path.isAbsolute('a/b'));
  await run('path.appConfigDir is absolute', async () => (await path.appConfigDir()).startsWith('/'));

  // window, webview
  const current = shell.window.getCurrentWindow();
  await run('window.label', () => current.label);
  await run('window.getAllWindows', async () => (await shell.window.getAllWindows()).map((w) => w.label));
  await run('window.isClosable', () => current.isClosable());
  await run('window.isFullscreen', () => current.isFullscreen());
  await run('window.activityName', () => current.activityName());
  await run('window.sceneIdentifier', () => current.sceneIdentifier());
  await run('window.theme', () => current.theme());
  await run('window.cursorPosition', () => current.cursorPosition());
  await run('window.innerSize has width', async () => typeof (await current.innerSize()).width);
  await run('window.outerPosition has x', async () => typeof (await current.outerPosition()).x);
  await run('window.scaleFactor is a number', async () => typeof (await current.scaleFactor()));
  await run('window.primaryMonitor keys', async () => Object.keys((await shell.window.primaryMonitor()) ?? {}).sort());
  await run('window.show', () => current.show());
  await run('window.setAlwaysOnTop', () => current.setAlwaysOnTop(true));
  await run('window(other label)', () => new shell.window.Window('other').title());
  await run('webview.getAllWebviews', async () => (await webview.getAllWebviews()).map((v) => v.label));
  await run('webview.position', () => webview.getCurrentWebview().position());
  await run('webview.print', () => webview.getCurrentWebview().print());
  await run('window.print', () => (window.print as unknown as () => Promise<void>)());
  await run('webviewWindow.position', () => webviewWindow.getCurrentWebviewWindow().position());

  // app
  await run('app.getName', () => app.getName());
  await run('app.getBundleType', () => app.getBundleType());
  await run('app.supportsMultipleWindows', () => app.supportsMultipleWindows());
  await run('app.getShellVersion is text', async () => typeof (await app.getShellVersion()));

  // services
  await run('autostart.isEnabled', () => shell.autostart.isEnabled());
  await run('autostart.enable', () => shell.autostart.enable());
  await run('autostart.isEnabled after enable', () => shell.autostart.isEnabled());
  await run('autostart.disable', () => shell.autostart.disable());
  await run('autostart.isEnabled after disable', () => shell.autostart.isEnabled());
  await run('deepLink.getCurrent', () => shell.deepLink.getCurrent());
  await run('deepLink.onOpenUrl', async () => typeof (await shell.deepLink.onOpenUrl(() => {})));
  await run('deepLink.register', () => shell.deepLink.register('quillet'));
  await run('log.info', () => shell.log.info('hello'));
  await run('notification.isPermissionGranted', () => shell.notification.isPermissionGranted());
  await run('notification.requestPermission', () => shell.notification.requestPermission());
  await run('notification.sendNotification', () => shell.notification.sendNotification({ title: 'Kit', body: 'Hi' }));
  await run('notification.pending', () => shell.notification.pending());
  await run('notification.notify(bad id)', () => core.invoke('plugin:notification|notify', { options: { id: 'x' } }));
  await run('opener.openUrl(file:)', () => shell.opener.openUrl('file:///etc/hostname'));
  await run('opener.openUrl(with app)', () => shell.opener.openUrl('https://example.com/', 'firefox'));
  await run('opener.openPath', () => shell.opener.openPath('/tmp'));
  await run('opener.revealItemInDir(missing)', () => shell.opener.revealItemInDir('/no/such/quillet/file'));
  await run('process.exit(bad code)', () => core.invoke('plugin:process|exit', { code: 'x' }));
  await run('updater.check(bad timeout)', () => shell.updater.check({ timeout: -1 }));
  await run('updater.check', async () => (await shell.updater.check({ headers: new Headers({ 'X-Kit': '1' }) })) === null);
  await run('updater.Update.install before download', () =>
    new shell.updater.Update({ rid: 1, currentVersion: '1', version: '2', date: null, body: null, rawJson: {} }).install());
  await run('updater.download(unknown rid)', () =>
    new shell.updater.Update({ rid: 3, currentVersion: '1', version: '2', date: null, body: null, rawJson: {} })
      .download());
  await run('windowState.filename', () => shell.windowState.filename());
}

// ---------------------------------------------------------------- calls compiled, not run
// They would end or restart the program, move its window, or open things on the desktop.
async function compiledOnly(shell: Quillet.Shell, mock: ShellMock | null): Promise<void> {
  const { core, image, menu, tray, path, webview, webviewWindow } = shell;
  await core.invoke('hide_window');
  await core.invoke('set_micro_mode', { micro: true });
  await core.invoke('set_tray_image', { bytes: new ArrayBuffer(8) });
  const channel = new core.Channel<number>((n) => n.toFixed());
  channel.onmessage = (n) => void n;
  void [channel.id, channel.toJSON()];
  await image.Image.fromPath('/tmp/a.png');
  const defaults = await menu.Menu.default();
  const item = await menu.MenuItem.new();
  await defaults.prepend(item);
  await defaults.insert([item], 0);
  await defaults.remove(item);
  await defaults.popup(new shell.dpi.LogicalPosition(1, 1), 'main');
  await defaults.setAsAppMenu();
  await defaults.setAsWindowMenu('main');
  await item.isEnabled();
  await item.setEnabled(false);
  await item.setAccelerator(null);
  void item.toJSON();
  const icon = await tray.TrayIcon.new({ id: 'extra', action: (e) => e.type });
  const main = await tray.TrayIcon.getById('main');
  await main?.setIcon(null);
  await main?.setMenu(null);
  await main?.setTooltip('Quillet');
  await main?.setTitle(null);
  await main?.setVisible(true);
  await main?.setTempDirPath(null);
  await main?.setIconAsTemplate(true);
  await main?.setShowMenuOnLeftClick(false);
  await tray.TrayIcon.removeById(icon.id);
  await path.resolve('a');
  for (const dir of [path.appDataDir, path.appLocalDataDir, path.appCacheDir, path.appLogDir, path.audioDir,
    path.cacheDir, path.configDir, path.dataDir, path.localDataDir, path.documentDir, path.downloadDir,
    path.pictureDir, path.publicDir, path.videoDir, path.resourceDir, path.tempDir, path.desktopDir,
    path.executableDir, path.fontDir, path.homeDir, path.runtimeDir, path.templateDir]) await dir();
  const current = shell.window.getCurrentWindow();
  await current.setSize(new shell.dpi.LogicalSize(700, 820));
  await current.toggleMaximize();
  await current.onResized((e) => e.payload.width);
  await current.onMoved((e) => e.payload.x);
  (await current.onFocusChanged((e) => e.payload))();
  await current.onCloseRequested((e) => e.id);
  await current.onScaleChanged((e) => e.payload.scaleFactor);
  await current.onThemeChanged((e) => e.payload);
  await current.listen('x', (e) => e.payload);
  await current.once('x', (e) => e.payload);
  await current.emit('x');
  await current.emitTo('main', 'x');
  await Promise.all([current.innerPosition(), current.outerSize(), current.isAlwaysOnTop(), current.isDecorated(),
    current.isEnabled(), current.isFocused(), current.isMaximizable(), current.isMaximized(), current.isMinimizable(),
    current.isMinimized(), current.isResizable(), current.isVisible(), current.currentMonitor(), current.title(),
    current.hide(), current.close(), current.setFocus(), current.setTitle('t'), current.center(), current.minimize(),
    current.maximize()]);
  await shell.window.availableMonitors();
  await shell.window.currentMonitor();
  await shell.window.monitorFromPoint(1, 2);
  await shell.window.cursorPosition();
  const view = webview.getCurrentWebview();
  await view.size();
  await view.listen('x', () => {});
  await view.once('x', () => {});
  await view.emit('x');
  void new webview.Webview('main', 'main');
  await webviewWindow.getCurrentWebviewWindow().size();
  await webviewWindow.getAllWebviewWindows();
  await shell.app.getVersion();
  await shell.app.getIdentifier();
  await shell.deepLink.unregister('quillet');
  await shell.deepLink.isRegistered('quillet');
  void shell.log.LogLevel.Warn;
  await shell.log.trace('t');
  await shell.log.debug('d');
  await shell.log.warn('w');
  await shell.log.error('e');
  await shell.log.attachLogger((r) => r);
  await shell.log.attachConsole();
  const n = shell.notification;
  await Promise.all([n.active(), n.cancel([1]), n.cancelAll(), n.channels(), n.createChannel({ id: 'c' }),
    n.onAction(() => {}), n.onNotificationReceived(() => {}), n.registerActionTypes([]), n.removeActive([{ id: 1 }]),
    n.removeAllActive(), n.removeChannel('c'), n.batch({}), n.show({})]);
  await shell.opener.openUrl(new URL('https://example.com/'));
  await shell.opener.revealItemInDir(['/tmp/a', '/tmp/b']);
  await shell.process.exit(3);
  await shell.process.relaunch();
  const update = await shell.updater.check({ allowDowngrades: true, target: 'darwin-aarch64', proxy: 'http://p' });
  if (update) {
    const steps: DownloadEvent[] = [];
    await update.download((e) => steps.push(e), { timeout: 1000 });
    await update.install();
    await update.downloadAndInstall((e) => steps.push(e));
    await update.close();
    void [update.available, update.currentVersion, update.version, update.date, update.body, update.rawJson];
  }
  void shell.windowState.StateFlags.ALL;
  await shell.windowState.saveWindowState(3);
  await shell.windowState.restoreState('main', 3);
  await shell.windowState.restoreStateCurrent(3);
  shell.mocks.mockIPC((cmd, args) => [cmd, args]);
  shell.mocks.mockWindows('main');
  shell.mocks.clearMocks();
  window.__quilletCheckUpdates = async () => void (await shell.updater.check());
  void [window.isShell, window.__SHELL_INTERNALS__, window.__SHELL_EVENT_PLUGIN_INTERNALS__, NOT_IN_SHELL];
  if (mock) {
    mock.fireDeepLink(['quillet://kit']);
    mock.emit('kit/ping', { n: 1 });
    mock.moveWindow(1, 2);
    mock.resizeWindow(700, 820);
    mock.focusWindow(true);
    mock.requestClose();
    mock.checkForUpdates();
    mock.setUpdate(null);
    void [mock.state, grantedCommands];
  }
}

// ---------------------------------------------------------------- start
async function start(): Promise<void> {
  const mock = isShell() ? null : installMock({ update: null });
  show(mock ? 'running on the browser mock' : 'running in the program');
  const shell = await ready();
  await everySafeCall(shell);
  void compiledOnly;
  show(`${outcomes.length} calls`);
  for (const o of outcomes) show(`${o.ok ? 'ok   ' : 'error'} ${o.call}: ${o.value}`);
  await report(outcomes);
}

// One request per outcome, so the server's request log holds the whole record.
async function report(list: Outcome[]): Promise<void> {
  for (const [n, o] of list.entries()) {
    const query = new URLSearchParams({ n: String(n), call: o.call, ok: o.ok ? '1' : '0', value: o.value });
    await fetch(`/kit-report?${query}`).catch(() => {});
  }
  await fetch(`/kit-report?done=${list.length}`).catch(() => {});
}

start().catch((error: unknown) => {
  show(`failed: ${text(error)}`);
  void report([{ call: 'start', ok: false, value: text(error) }]);
});
