// The global API object `__SHELL__` with the shell's core namespaces, each a thin
// layer over `__SHELL_INTERNALS__.invoke`.
(function () {
  'use strict';
  const internals = window.__SHELL_INTERNALS__;
  if (!internals || window.__SHELL__) return;
  const eventInternals = window.__SHELL_EVENT_PLUGIN_INTERNALS__;

  function invoke(cmd, args, options) {
    return internals.invoke(cmd, args === undefined ? {} : args, options);
  }
  function transformCallback(callback, once) {
    return internals.transformCallback(callback, !!once);
  }

  // ---- core ----
  class Channel {
    constructor(onmessage) {
      this.__next = 0;
      this.__pending = new Map();
      this.__end = null;
      this.onmessage = onmessage || function () {};
      this.id = transformCallback((raw) => this.__receive(raw), false);
    }
    __receive(raw) {
      const index = raw.index;
      if (raw.end) {
        this.__end = index;
      } else if (index === this.__next) {
        this.__next++;
        this.onmessage(raw.message);
        while (this.__pending.has(this.__next)) {
          const message = this.__pending.get(this.__next);
          this.__pending.delete(this.__next);
          this.__next++;
          this.onmessage(message);
        }
      } else {
        this.__pending.set(index, raw.message);
      }
      // The end marker removes the channel only once everything before it arrived.
      if (this.__end !== null && this.__end === this.__next) internals.unregisterCallback(this.id);
    }
    __SHELL_TO_IPC_KEY__() {
      return '__CHANNEL__:' + this.id;
    }
    toJSON() {
      return this.__SHELL_TO_IPC_KEY__();
    }
  }

  class Resource {
    #rid;
    constructor(rid) {
      this.#rid = rid;
    }
    get rid() {
      return this.#rid;
    }
    close() {
      return invoke('plugin:resources|close', { rid: this.#rid });
    }
  }

  class PluginListener {
    constructor(plugin, event, channelId) {
      this.plugin = plugin;
      this.event = event;
      this.channelId = channelId;
    }
    unregister() {
      return invoke('plugin:' + this.plugin + '|remove_listener', { event: this.event, channelId: this.channelId });
    }
  }

  function addPluginListener(plugin, event, callback) {
    const handler = new Channel(callback);
    return invoke('plugin:' + plugin + '|register_listener', { event: event, handler: handler })
        .then(() => new PluginListener(plugin, event, handler.id));
  }

  const core = {
    Channel: Channel,
    PluginListener: PluginListener,
    Resource: Resource,
    invoke: invoke,
    transformCallback: transformCallback,
    convertFileSrc: (path, protocol) => internals.convertFileSrc(path, protocol),
    isShell: () => !!window.isShell,
    addPluginListener: addPluginListener,
    checkPermissions: (plugin) => invoke('plugin:' + plugin + '|check_permissions'),
    requestPermissions: (plugin) => invoke('plugin:' + plugin + '|request_permissions'),
  };

  // ---- event ----
  function targetOf(target) {
    if (target === undefined || target === null) return { kind: 'Any' };
    return typeof target === 'string' ? { kind: 'AnyLabel', label: target } : target;
  }
  function unlisten(event, eventId) {
    eventInternals.unregisterListener(event, eventId);
    return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
  }
  function listen(event, handler, options) {
    const handlerId = transformCallback(handler, false);
    return invoke('plugin:event|listen', { event: event, target: targetOf(options && options.target), handler: handlerId })
        .then((eventId) => {
          eventInternals.registerListener(event, eventId, handlerId);
          return () => unlisten(event, eventId);
        }, (error) => {
          internals.unregisterCallback(handlerId);
          throw error;
        });
  }
  // The first delivery unlistens, then runs the handler.
  function once(event, handler, options) {
    let fired = false;
    return listen(event, (e) => {
      if (fired) return;
      fired = true;
      unlisten(event, e.id);
      handler(e);
    }, options);
  }
  const ShellEvent = Object.freeze({
    WINDOW_RESIZED: 'shell://resize',
    WINDOW_MOVED: 'shell://move',
    WINDOW_CLOSE_REQUESTED: 'shell://close-requested',
    WINDOW_DESTROYED: 'shell://destroyed',
    WINDOW_FOCUS: 'shell://focus',
    WINDOW_BLUR: 'shell://blur',
    WINDOW_SCALE_FACTOR_CHANGED: 'shell://scale-change',
    WINDOW_THEME_CHANGED: 'shell://theme-changed',
    WINDOW_CREATED: 'shell://window-created',
    WEBVIEW_CREATED: 'shell://webview-created',
    DRAG_ENTER: 'shell://drag-enter',
    DRAG_OVER: 'shell://drag-over',
    DRAG_DROP: 'shell://drag-drop',
    DRAG_LEAVE: 'shell://drag-leave',
  });
  const event = {
    ShellEvent: ShellEvent,
    listen: listen,
    once: once,
    emit: (name, payload) => invoke('plugin:event|emit', { event: name, payload: payload }),
    emitTo: (target, name, payload) =>
      invoke('plugin:event|emit_to', { target: targetOf(target), event: name, payload: payload }),
  };

  // ---- dpi ----
  class LogicalSize {
    constructor(width, height) { this.type = 'Logical'; this.width = width; this.height = height; }
    toPhysical(scale) { return new PhysicalSize(this.width * scale, this.height * scale); }
  }
  class PhysicalSize {
    constructor(width, height) { this.type = 'Physical'; this.width = width; this.height = height; }
    toLogical(scale) { return new LogicalSize(this.width / scale, this.height / scale); }
  }
  class LogicalPosition {
    constructor(x, y) { this.type = 'Logical'; this.x = x; this.y = y; }
    toPhysical(scale) { return new PhysicalPosition(this.x * scale, this.y * scale); }
  }
  class PhysicalPosition {
    constructor(x, y) { this.type = 'Physical'; this.x = x; this.y = y; }
    toLogical(scale) { return new LogicalPosition(this.x / scale, this.y / scale); }
  }
  const dpi = { LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition };

  // ---- image ----
  class Image extends Resource {
    static new(rgba, width, height) {
      return invoke('plugin:image|new', { rgba: rgba, width: width, height: height }).then((rid) => new Image(rid));
    }
    static fromBytes(bytes) {
      return invoke('plugin:image|from_bytes', { bytes: bytes }).then((rid) => new Image(rid));
    }
    static fromPath(path) {
      return invoke('plugin:image|from_path', { path: path }).then((rid) => new Image(rid));
    }
    rgba() {
      return invoke('plugin:image|rgba', { rid: this.rid }).then((buffer) => new Uint8Array(buffer));
    }
    size() {
      return invoke('plugin:image|size', { rid: this.rid });
    }
  }
  const image = { Image: Image };

  // ---- menu ----
  class MenuItemBase extends Resource {
    constructor(rid, id, kind) { super(rid); this.id = id; this.kind = kind; }
    [Symbol.toPrimitive]() { return this.rid; }
    toJSON() { return [this.rid, this.kind]; }
    text() { return invoke('plugin:menu|text', { rid: this.rid, kind: this.kind }); }
    setText(text) { return invoke('plugin:menu|set_text', { rid: this.rid, kind: this.kind, text: text }); }
    isEnabled() { return invoke('plugin:menu|is_enabled', { rid: this.rid, kind: this.kind }); }
    setEnabled(enabled) { return invoke('plugin:menu|set_enabled', { rid: this.rid, kind: this.kind, enabled: enabled }); }
    isChecked() { return invoke('plugin:menu|is_checked', { rid: this.rid, kind: this.kind }); }
    setChecked(checked) { return invoke('plugin:menu|set_checked', { rid: this.rid, kind: this.kind, checked: checked }); }
    setAccelerator(accelerator) {
      return invoke('plugin:menu|set_accelerator', { rid: this.rid, kind: this.kind, accelerator: accelerator });
    }
    static create(kind, options) {
      return invoke('plugin:menu|new', { kind: kind, options: options || {} })
          .then(([rid, id]) => new (kind === 'Menu' || kind === 'Submenu' ? Menu : MenuItem)(rid, id, kind));
    }
  }
  class MenuItem extends MenuItemBase {
    static new(options) { return MenuItemBase.create('MenuItem', options); }
  }
  class Menu extends MenuItemBase {
    static new(options) { return MenuItemBase.create('Menu', options); }
    static default() {
      return invoke('plugin:menu|create_default').then(([rid, id]) => new Menu(rid, id, 'Menu'));
    }
    append(items) { return invoke('plugin:menu|append', { rid: this.rid, kind: this.kind, items: items }); }
    prepend(items) { return invoke('plugin:menu|prepend', { rid: this.rid, kind: this.kind, items: items }); }
    insert(items, position) {
      return invoke('plugin:menu|insert', { rid: this.rid, kind: this.kind, items: items, position: position });
    }
    remove(item) { return invoke('plugin:menu|remove', { rid: this.rid, kind: this.kind, item: item }); }
    removeAt(position) { return invoke('plugin:menu|remove_at', { rid: this.rid, kind: this.kind, position: position }); }
    items() { return invoke('plugin:menu|items', { rid: this.rid, kind: this.kind }); }
    get(id) { return invoke('plugin:menu|get', { rid: this.rid, kind: this.kind, id: id }); }
    popup(at, window) { return invoke('plugin:menu|popup', { rid: this.rid, kind: this.kind, at: at, window: window }); }
    setAsAppMenu() { return invoke('plugin:menu|set_as_app_menu', { rid: this.rid }); }
    setAsWindowMenu(window) { return invoke('plugin:menu|set_as_window_menu', { rid: this.rid, window: window }); }
  }
  const menu = { Menu: Menu, MenuItem: MenuItem, Submenu: Menu };

  // ---- mocks: stand-ins for tests of page code outside the shell ----
  const mocks = {
    mockIPC(handler) {
      internals.invoke = (cmd, args) => Promise.resolve().then(() => handler(cmd, args));
    },
    mockWindows(current) {
      internals.metadata = { currentWindow: { label: current }, currentWebview: { windowLabel: current, label: current } };
    },
    clearMocks() {},
  };

  // ---- path ----
  const BaseDirectory = Object.freeze({
    Audio: 1, Cache: 2, Config: 3, Data: 4, LocalData: 5, Document: 6, Download: 7, Picture: 8, Public: 9,
    Video: 10, Resource: 11, Temp: 12, AppConfig: 13, AppData: 14, AppLocalData: 15, AppCache: 16, AppLog: 17,
    Desktop: 18, Executable: 19, Font: 20, Home: 21, Runtime: 22, Template: 23,
  });
  function dir(kind) {
    return () => invoke('plugin:path|resolve_directory', { directory: kind });
  }
  const path = {
    BaseDirectory: BaseDirectory,
    sep: () => internals.plugins.path.sep,
    delimiter: () => internals.plugins.path.delimiter,
    join: (...paths) => invoke('plugin:path|join', { paths: paths }),
    resolve: (...paths) => invoke('plugin:path|resolve', { paths: paths }),
    normalize: (p) => invoke('plugin:path|normalize', { path: p }),
    dirname: (p) => invoke('plugin:path|dirname', { path: p }),
    extname: (p) => invoke('plugin:path|extname', { path: p }),
    basename: (p, ext) => invoke('plugin:path|basename', { path: p, ext: ext }),
    isAbsolute: (p) => invoke('plugin:path|is_absolute', { path: p }),
    appConfigDir: dir(13), appDataDir: dir(14), appLocalDataDir: dir(15), appCacheDir: dir(16), appLogDir: dir(17),
    audioDir: dir(1), cacheDir: dir(2), configDir: dir(3), dataDir: dir(4), localDataDir: dir(5),
    documentDir: dir(6), downloadDir: dir(7), pictureDir: dir(8), publicDir: dir(9), videoDir: dir(10),
    resourceDir: dir(11), tempDir: dir(12), desktopDir: dir(18), executableDir: dir(19), fontDir: dir(20),
    homeDir: dir(21), runtimeDir: dir(22), templateDir: dir(23),
  };

  // ---- tray ----
  class TrayIcon extends Resource {
    constructor(rid, id) { super(rid); this.id = id; }
    static new(options) {
      const handler = new Channel((e) => options && options.action && options.action(e));
      return invoke('plugin:tray|new', { options: options || {}, handler: handler })
          .then(([rid, id]) => new TrayIcon(rid, id));
    }
    static getById(id) {
      return invoke('plugin:tray|get_by_id', { id: id }).then((rid) => (rid === null ? null : new TrayIcon(rid, id)));
    }
    static removeById(id) { return invoke('plugin:tray|remove_by_id', { id: id }); }
    setIcon(icon) { return invoke('plugin:tray|set_icon', { rid: this.rid, icon: icon instanceof Image ? icon.rid : icon }); }
    setMenu(menu) { return invoke('plugin:tray|set_menu', { rid: this.rid, menu: menu }); }
    setTooltip(tooltip) { return invoke('plugin:tray|set_tooltip', { rid: this.rid, tooltip: tooltip }); }
    setTitle(title) { return invoke('plugin:tray|set_title', { rid: this.rid, title: title }); }
    setVisible(visible) { return invoke('plugin:tray|set_visible', { rid: this.rid, visible: visible }); }
    setTempDirPath(path) { return invoke('plugin:tray|set_temp_dir_path', { rid: this.rid, path: path }); }
    setIconAsTemplate(asTemplate) {
      return invoke('plugin:tray|set_icon_as_template', { rid: this.rid, asTemplate: asTemplate });
    }
    setShowMenuOnLeftClick(onLeft) {
      return invoke('plugin:tray|set_show_menu_on_left_click', { rid: this.rid, onLeft: onLeft });
    }
  }
  const tray = { TrayIcon: TrayIcon };

  // ---- window / webview / webviewWindow ----
  function windowCommand(name, label, args) {
    return invoke('plugin:window|' + name, Object.assign({ label: label }, args || {}));
  }
  class Window {
    constructor(label) { this.label = label; }
    listen(name, handler) { return listen(name, handler, { target: { kind: 'Window', label: this.label } }); }
    once(name, handler) { return once(name, handler, { target: { kind: 'Window', label: this.label } }); }
    emit(name, payload) { return event.emit(name, payload); }
    emitTo(target, name, payload) { return event.emitTo(target, name, payload); }
    setSize(size) {
      return windowCommand('set_size', this.label, {
        value: { type: size.type || 'Logical', data: { width: size.width, height: size.height } },
      });
    }
    toggleMaximize() { return windowCommand('internal_toggle_maximize', this.label); }
    onResized(handler) { return this.listen(ShellEvent.WINDOW_RESIZED, handler); }
    onMoved(handler) { return this.listen(ShellEvent.WINDOW_MOVED, handler); }
    onFocusChanged(handler) {
      return Promise.all([
        this.listen(ShellEvent.WINDOW_FOCUS, (e) => handler(Object.assign({}, e, { payload: true }))),
        this.listen(ShellEvent.WINDOW_BLUR, (e) => handler(Object.assign({}, e, { payload: false }))),
      ]).then((stops) => () => stops.forEach((stop) => stop()));
    }
    onCloseRequested(handler) { return this.listen(ShellEvent.WINDOW_CLOSE_REQUESTED, handler); }
    onScaleChanged(handler) { return this.listen(ShellEvent.WINDOW_SCALE_FACTOR_CHANGED, handler); }
    onThemeChanged(handler) { return this.listen(ShellEvent.WINDOW_THEME_CHANGED, handler); }
  }
  const windowQueries = {
    activityName: 'activity_name', currentMonitor: 'current_monitor', cursorPosition: 'cursor_position',
    innerPosition: 'inner_position', innerSize: 'inner_size', isAlwaysOnTop: 'is_always_on_top',
    isClosable: 'is_closable', isDecorated: 'is_decorated', isEnabled: 'is_enabled', isFocused: 'is_focused',
    isFullscreen: 'is_fullscreen', isMaximizable: 'is_maximizable', isMaximized: 'is_maximized',
    isMinimizable: 'is_minimizable', isMinimized: 'is_minimized', isResizable: 'is_resizable',
    isVisible: 'is_visible', outerPosition: 'outer_position', outerSize: 'outer_size',
    scaleFactor: 'scale_factor', sceneIdentifier: 'scene_identifier', theme: 'theme', title: 'title',
    // Not granted to the page: refused by the bridge.
    show: 'show', hide: 'hide', close: 'close', setAlwaysOnTop: 'set_always_on_top', setFocus: 'set_focus',
    setTitle: 'set_title', center: 'center', minimize: 'minimize', maximize: 'maximize',
  };
  for (const [method, command] of Object.entries(windowQueries)) {
    Window.prototype[method] = function (value) {
      return windowCommand(command, this.label, value === undefined ? {} : { value: value });
    };
  }
  const currentLabel = () => internals.metadata.currentWindow.label;
  const window_ = {
    Window: Window,
    getCurrentWindow: () => new Window(currentLabel()),
    getAllWindows: () => invoke('plugin:window|get_all_windows').then((labels) => labels.map((l) => new Window(l))),
    primaryMonitor: () => windowCommand('primary_monitor', currentLabel()),
    availableMonitors: () => windowCommand('available_monitors', currentLabel()),
    currentMonitor: () => windowCommand('current_monitor', currentLabel()),
    monitorFromPoint: (x, y) => windowCommand('monitor_from_point', currentLabel(), { x: x, y: y }),
    cursorPosition: () => windowCommand('cursor_position', currentLabel()),
  };

  class Webview {
    constructor(windowLabel, label) { this.window = new Window(windowLabel); this.label = label; }
    position() { return invoke('plugin:webview|webview_position', { label: this.label }); }
    size() { return invoke('plugin:webview|webview_size', { label: this.label }); }
    listen(name, handler) { return listen(name, handler, { target: { kind: 'Webview', label: this.label } }); }
    once(name, handler) { return once(name, handler, { target: { kind: 'Webview', label: this.label } }); }
    emit(name, payload) { return event.emit(name, payload); }
    print() { return invoke('plugin:webview|print', {}); }
  }
  const webview = {
    Webview: Webview,
    getCurrentWebview: () => new Webview(internals.metadata.currentWebview.windowLabel, internals.metadata.currentWebview.label),
    getAllWebviews: () => invoke('plugin:webview|get_all_webviews')
        .then((all) => all.map((w) => new Webview(w.windowLabel, w.label))),
  };
  class WebviewWindow extends Window {
    size() { return invoke('plugin:webview|webview_size', { label: this.label }); }
    position() { return invoke('plugin:webview|webview_position', { label: this.label }); }
  }
  const webviewWindow = {
    WebviewWindow: WebviewWindow,
    getCurrentWebviewWindow: () => new WebviewWindow(currentLabel()),
    getAllWebviewWindows: () => invoke('plugin:window|get_all_windows')
        .then((labels) => labels.map((l) => new WebviewWindow(l))),
  };

  // ---- app ----
  const app = {
    getVersion: () => invoke('plugin:app|version'),
    getName: () => invoke('plugin:app|name'),
    getIdentifier: () => invoke('plugin:app|identifier'),
    getShellVersion: () => invoke('plugin:app|shell_version'),
    getBundleType: () => invoke('plugin:app|bundle_type'),
    supportsMultipleWindows: () => invoke('plugin:app|supports_multiple_windows'),
  };

  const api = {
    app: app,
    core: core,
    dpi: dpi,
    event: event,
    image: image,
    menu: menu,
    mocks: mocks,
    path: path,
    tray: tray,
    webview: webview,
    webviewWindow: webviewWindow,
    window: window_,
  };
  Object.defineProperty(window, '__SHELL__', { value: api, enumerable: false, configurable: false, writable: false });
})();
