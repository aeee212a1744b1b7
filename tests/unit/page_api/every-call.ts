// Calls every function the page API declares, as a page author would, so that
// `tsc --strict` proves the declarations are usable and complete for each of them.
// Only type-checked, never run.

async function everyCall(): Promise<void> {
  // Absent in an ordinary browser: the declarations say so.
  const shell = window.__SHELL__;
  if (!shell) return;
  const { core, event, dpi, image, menu, mocks, path, tray, webview, webviewWindow, app } = shell;

  // core
  const channel = new core.Channel<number>((n) => n.toFixed());
  channel.onmessage = (n: number) => void n;
  const id: number = channel.id;
  const viaJson: string = channel.toJSON();
  const resource = new core.Resource(1);
  await resource.close();
  const rid: number = resource.rid;
  const answer = await core.invoke<{ ok: boolean }>('plugin:app|version', {}, { headers: { 'X-A': 'b' } });
  const ok: boolean = answer.ok;
  await core.invoke('plugin:x|y', new Uint8Array([1, 2]));
  await core.invoke('plugin:x|y', [1, 2, 3]);
  const callbackId: number = core.transformCallback((r: string) => r.length, true);
  const src: string = core.convertFileSrc('/tmp/a.png', 'asset');
  const inside: boolean = core.isShell();
  const listener = await core.addPluginListener<string>('notification', 'actionPerformed', (p) => p.length);
  await listener.unregister();
  const manual = new core.PluginListener('p', 'e', 3);
  await core.checkPermissions('notification');
  await core.requestPermissions('notification');

  // the program's own five commands
  const nothing: null = await core.invoke('set_tray_title', { title: 'Inbox 3' });
  await core.invoke('set_tray_image', { bytes: [137, 80, 78, 71] });
  await core.invoke('hide_window', {});
  await core.invoke('hide_window');
  await core.invoke('set_micro_mode', { micro: true });
  await core.invoke('set_always_on_top', { on: false });
  // @ts-expect-error: a title must be a string
  await core.invoke('set_tray_title', { title: null });
  // @ts-expect-error: micro is a boolean, not text
  await core.invoke('set_micro_mode', { micro: 'true' });

  // events
  const stop = await event.listen<{ n: number }>('demo/tick', (e) => e.payload.n + e.id, { target: 'main' });
  await stop();
  const stopOnce = await event.once<string>(event.ShellEvent.WINDOW_MOVED, (e) => e.event, {
    target: { kind: 'Window', label: 'main' },
  });
  await stopOnce();
  await event.emit('demo/tick', { n: 1 });
  await event.emitTo({ kind: 'AnyLabel', label: 'main' }, 'demo/tick');
  await event.emitTo('main', 'demo/tick', 2);

  // dpi
  const logical = new dpi.LogicalSize(10, 20).toPhysical(2).toLogical(2);
  const position = new dpi.LogicalPosition(1, 2).toPhysical(2).toLogical(2);
  const physical = new dpi.PhysicalSize(1, 1);
  const physicalPosition = new dpi.PhysicalPosition(3, 4);

  // image
  const picture = await image.Image.fromBytes(new Uint8Array([1]));
  const other = await image.Image.new([0, 0, 0, 255], 1, 1);
  const fromPath = await image.Image.fromPath('/tmp/a.png');
  const pixels: Uint8Array = await picture.rgba();
  const { width, height } = await other.size();
  await fromPath.close();

  // menu
  const item = await menu.MenuItem.new({ id: 'a', text: 'A' });
  const items = await menu.Menu.new({ items: [item] });
  const submenu = await menu.Submenu.new({ text: 'More' });
  const defaults = await menu.Menu.default();
  await items.append(submenu);
  await items.prepend([item]);
  await items.insert(item, 0);
  await items.remove(item);
  await items.removeAt(0);
  await items.items();
  await items.get('a');
  await items.popup(new dpi.LogicalPosition(1, 1), 'main');
  await defaults.setAsAppMenu();
  await defaults.setAsWindowMenu('main');
  const label: string = await item.text();
  await item.setText('B');
  const enabled: boolean = await item.isEnabled();
  await item.setEnabled(false);
  const checked: boolean = await item.isChecked();
  await item.setChecked(true);
  await item.setAccelerator('Ctrl+Q');
  const pair: [number, string] = item.toJSON();

  // mocks
  mocks.mockIPC((cmd, args) => [cmd, args]);
  mocks.mockWindows('main');
  mocks.clearMocks();

  // path
  const folder: number = path.BaseDirectory.AppConfig;
  const parts: string[] = [path.sep(), path.delimiter()];
  await path.join('a', 'b');
  await path.resolve('a');
  await path.normalize('a/../b');
  await path.dirname('/a/b');
  await path.extname('a.txt');
  await path.basename('/a/b.txt', '.txt');
  const absolute: boolean = await path.isAbsolute('/a');
  const dirs: Array<Promise<string>> = [
    path.appConfigDir(), path.appDataDir(), path.appLocalDataDir(), path.appCacheDir(), path.appLogDir(),
    path.audioDir(), path.cacheDir(), path.configDir(), path.dataDir(), path.localDataDir(), path.documentDir(),
    path.downloadDir(), path.pictureDir(), path.publicDir(), path.videoDir(), path.resourceDir(), path.tempDir(),
    path.desktopDir(), path.executableDir(), path.fontDir(), path.homeDir(), path.runtimeDir(), path.templateDir(),
  ];

  // tray
  const icon = await tray.TrayIcon.new({ id: 'extra', tooltip: 'x', action: (e) => e.type });
  const main = await tray.TrayIcon.getById('main');
  if (main) {
    await main.setIcon(picture);
    await main.setMenu(items);
    await main.setTooltip('Quillet');
    await main.setTitle(null);
    await main.setVisible(true);
    await main.setTempDirPath(null);
    await main.setIconAsTemplate(true);
    await main.setShowMenuOnLeftClick(false);
  }
  await tray.TrayIcon.removeById(icon.id);

  // window
  const current = shell.window.getCurrentWindow();
  const all = await shell.window.getAllWindows();
  const monitor = await shell.window.primaryMonitor();
  const monitors = await shell.window.availableMonitors();
  await shell.window.currentMonitor();
  await shell.window.monitorFromPoint(1, 2);
  const cursor = await shell.window.cursorPosition();
  const manualWindow = new shell.window.Window('main');
  await current.listen('x', (e) => e.payload);
  await current.once('x', (e) => e.payload);
  await current.emit('x', 1);
  await current.emitTo('main', 'x');
  await current.setSize(new dpi.LogicalSize(700, 820));
  await current.toggleMaximize();
  await current.onResized((e) => e.payload.width);
  await current.onMoved((e) => e.payload.x);
  const unFocus = await current.onFocusChanged((e) => e.payload === true);
  unFocus();
  await current.onCloseRequested((e) => e.id);
  await current.onScaleChanged((e) => e.payload.scaleFactor);
  await current.onThemeChanged((e) => e.payload === 'dark');
  const queries: Array<Promise<unknown>> = [
    current.activityName(), current.currentMonitor(), current.cursorPosition(), current.innerPosition(),
    current.innerSize(), current.isAlwaysOnTop(), current.isClosable(), current.isDecorated(), current.isEnabled(),
    current.isFocused(), current.isFullscreen(), current.isMaximizable(), current.isMaximized(),
    current.isMinimizable(), current.isMinimized(), current.isResizable(), current.isVisible(),
    current.outerPosition(), current.outerSize(), current.scaleFactor(), current.sceneIdentifier(),
    current.theme(), current.title(), current.show(), current.hide(), current.close(),
    current.setAlwaysOnTop(true), current.setFocus(), current.setTitle('t'), current.center(),
    current.minimize(), current.maximize(),
  ];

  // webview
  const view = webview.getCurrentWebview();
  const views = await webview.getAllWebviews();
  await view.position();
  await view.size();
  await view.listen('x', (e) => e.payload);
  await view.once('x', (e) => e.payload);
  await view.emit('x');
  await view.print();
  const manualView = new webview.Webview('main', 'main');
  const ww = webviewWindow.getCurrentWebviewWindow();
  await ww.size();
  await ww.position();
  await webviewWindow.getAllWebviewWindows();

  // app
  const version: string = await app.getVersion();
  await app.getName();
  await app.getIdentifier();
  await app.getShellVersion();
  await app.getBundleType();
  await app.supportsMultipleWindows();

  // launch at login
  await shell.autostart.enable();
  await shell.autostart.disable();
  const autostart: boolean = await shell.autostart.isEnabled();

  // deep links
  const links = await shell.deepLink.getCurrent();
  const stopLinks = await shell.deepLink.onOpenUrl((urls) => urls.join(' '));
  await stopLinks();
  await shell.deepLink.register('quillet');
  await shell.deepLink.unregister('quillet');
  await shell.deepLink.isRegistered('quillet');

  // log
  const level: number = shell.log.LogLevel.Warn;
  await shell.log.trace('t');
  await shell.log.debug('d');
  await shell.log.info('i', { file: 'a.ts', line: 1 });
  await shell.log.warn('w');
  await shell.log.error('e');
  await shell.log.attachLogger((r) => r);
  await shell.log.attachConsole();

  // notifications
  const granted: boolean = await shell.notification.isPermissionGranted();
  const word = await shell.notification.requestPermission();
  shell.notification.sendNotification('Hello');
  shell.notification.sendNotification({ title: 'Hi', body: 'there', sound: 'NSUserNotificationDefaultSoundName' });
  await shell.notification.active();
  await shell.notification.cancel([1]);
  await shell.notification.cancelAll();
  await shell.notification.channels();
  await shell.notification.createChannel({ id: 'c' });
  await shell.notification.onAction((n) => n);
  await shell.notification.onNotificationReceived((n) => n);
  await shell.notification.pending();
  await shell.notification.registerActionTypes([]);
  await shell.notification.removeActive([{ id: 1 }]);
  await shell.notification.removeAllActive();
  await shell.notification.removeChannel('c');
  await shell.notification.batch({});
  await shell.notification.show({});

  // links
  await shell.opener.openUrl('https://example.com/');
  await shell.opener.openUrl(new URL('https://example.com/'), 'inAppBrowser');
  await shell.opener.openPath('/tmp');
  await shell.opener.revealItemInDir('/tmp/a');
  await shell.opener.revealItemInDir(['/tmp/a', '/tmp/b']);

  // process
  await shell.process.exit();
  await shell.process.exit(3);
  await shell.process.relaunch();

  // updates
  const update = await shell.updater.check({ timeout: 30000, headers: [['X-A', 'b']], allowDowngrades: false });
  if (update) {
    const info: string = `${update.currentVersion} → ${update.version} ${update.date ?? ''} ${update.body ?? ''}`;
    const manifest = update.rawJson;
    let total = 0;
    await update.download((e) => {
      if (e.event === 'Started') total = e.data.contentLength ?? 0;
      else if (e.event === 'Progress') total -= e.data.chunkLength;
    }, { timeout: 60000 });
    await update.install();
    await update.downloadAndInstall(undefined, { headers: { 'X-A': 'b' } });
    await update.close();
  }
  const made = new shell.updater.Update({ rid: 1, currentVersion: '1', version: '2', date: null, body: null, rawJson: {} });

  // window state
  const flags: number = shell.windowState.StateFlags.ALL;
  await shell.windowState.saveWindowState(flags);
  await shell.windowState.restoreState('main', flags);
  await shell.windowState.restoreStateCurrent(flags);
  const file: string = await shell.windowState.filename();

  // the tray menu's "Check for Updates…" hook
  window.__quilletCheckUpdates = async () => {
    await shell.updater.check();
  };
  window.__quilletCheckUpdates = undefined;
  const inShell: boolean | undefined = window.isShell;
}
void everyCall;
