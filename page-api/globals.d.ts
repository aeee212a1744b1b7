/**
 * The objects the Quillet shell puts on every page of its window, as global
 * declarations: `window.__SHELL__` and its namespaces (types under `Quillet.*`), the
 * bridge's internal objects, and `window.__quilletCheckUpdates` (a hook the page
 * defines). The package's module (index.d.ts) references this file, so importing
 * anything from "@quillet/page-api" or `/// <reference types="@quillet/page-api" />`
 * brings these in.
 *
 * Every call goes over the bridge and returns a promise. A refused or failed call
 * rejects with one string (never an Error object). Texts the bridge itself can reject
 * with, for any call:
 *
 *     "Command <name> not allowed by ACL"        the page may not call it (see below)
 *     "Command <name> not found"                  granted, but no such command
 *     "invalid args `<key>` for command `<name>`: <reason>"   an argument of the wrong type
 *     "command <name> missing required key <key>"             a required argument absent
 *     "command <name> expected a value for key <key> but the IPC call used a bytes payload"
 *     "The resource id <rid> is invalid."         a closed or foreign resource id
 *
 * Who may call what: a page on the service's own host (or the development front end)
 * may call everything granted to it and the program's five commands; the preview host
 * only the granted service commands; any other page nothing. Commands marked "not
 * granted" below exist on the page but the program refuses them everywhere.
 *
 * @module
 */

/**
 * The shell's page API. Present on every page the Quillet window shows, defined before
 * the page's own scripts run; absent in an ordinary browser (use `isShell()` or
 * `ready()` from "@quillet/page-api", or install the browser mock from
 * "@quillet/page-api/mock" to develop without the program).
 */
declare var __SHELL__: Quillet.Shell | undefined;
/**
 * The bridge underneath `__SHELL__`: the call transport and the callback registry.
 * Present in every page of the window, absent in an ordinary browser.
 */
declare var __SHELL_INTERNALS__: Quillet.Internals | undefined;
/** The page side of event delivery. Present in every page of the window. */
declare var __SHELL_EVENT_PLUGIN_INTERNALS__: Quillet.EventPluginInternals | undefined;
/**
 * Defined by the page: the tray menu's "Check for Updates…" calls it (when it is
 * defined) in the page the window shows. Its result is not awaited.
 */
declare var __quilletCheckUpdates: (() => unknown) | undefined;
/** True inside the shell; absent in an ordinary browser. */
declare var isShell: boolean | undefined;

declare namespace Quillet {
  /** A JSON value as the bridge carries it. */
  type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

  /**
   * A payload: an object of named arguments, sent as JSON, or raw bytes (an
   * ArrayBuffer, a typed-array view or an array of numbers), sent as
   * application/octet-stream. On the way to JSON the bridge converts a `Map` into a
   * plain object, a `Uint8Array` or an `ArrayBuffer` into an array of numbers, and a
   * channel or resource into its id, at any depth.
   */
  type Payload = object;

  /**
   * Request headers in any of the usual collections: a `Headers` object, a `Map`, an
   * array of [name, value] pairs or a plain object.
   */
  type HeaderCollection =
    | Headers
    | ReadonlyMap<string, string>
    | ReadonlyArray<readonly [string, string]>
    | Readonly<Record<string, string>>;

  interface InvokeOptions {
    /** Extra request headers for this call. */
    headers?: HeaderCollection;
  }

  /**
   * A platform-service command name: "plugin:", the service, "|" and the command
   * (for example "plugin:updater|check"). The program's own five commands are called by
   * their bare names through `AppCommands`' typed signatures only.
   */
  type ServiceCommand = `plugin:${string}`;

  /** The named arguments of an application command, as an object or a `Map`. */
  type AppCommandArgs<K extends keyof AppCommands> =
    | AppCommands[K]
    | ReadonlyMap<keyof AppCommands[K] & string, AppCommands[K][keyof AppCommands[K]]>;

  /** The rest of an application command's call: its arguments (optional when it takes none) and options. */
  type AppCommandRest<K extends keyof AppCommands> = {} extends AppCommands[K]
    ? [args?: AppCommandArgs<K>, options?: InvokeOptions]
    : [args: AppCommandArgs<K>, options?: InvokeOptions];

  /**
   * Calls a command and resolves with its answer. Application commands (see
   * `AppCommands`) by bare name, checked against their arguments and answering null;
   * service commands as "plugin:<service>|<command>" with any payload, answering the
   * type you name (`invoke<string>('plugin:app|version')`). Rejects with the texts
   * listed at the top of this file or the service's own text. The payload defaults to
   * an empty object.
   */
  interface Invoke {
    <K extends keyof AppCommands>(cmd: K, ...rest: AppCommandRest<K>): Promise<null>;
    <T = unknown>(cmd: ServiceCommand, args?: Payload, options?: InvokeOptions): Promise<T>;
  }

  /** `window.__SHELL_INTERNALS__`: the bridge's own objects under `__SHELL__`. */
  interface Internals {
    /** The same call as `__SHELL__.core.invoke`. */
    invoke: Invoke;
    /**
     * Registers a callback and returns its id at once (not a promise); a one-shot
     * callback is removed after its first run.
     */
    transformCallback<T = unknown>(callback: (response: T) => void, once?: boolean): number;
    /** Removes a callback. */
    unregisterCallback(id: number): void;
    /**
     * Runs the callback registered under the id with the data (this is how native code
     * answers); an unknown id writes a warning to the console and is ignored.
     */
    runCallback(id: number, data: unknown): void;
    /** A URL for a local file on the shell's asset scheme. */
    convertFileSrc(filePath: string, protocol?: string): string;
    /** Hands a raw call envelope (text or an object) to the message-handler transport. */
    postMessage(message: string | object): void;
    /** The window and web view this page lives in (here always "main"). */
    metadata: {
      currentWindow: { label: string };
      currentWebview: { label: string; windowLabel?: string };
    };
    plugins: { path: { sep: string; delimiter: string } };
    /** A deeply frozen object describing the direct bridge. */
    readonly __SHELL_PATTERN__: { readonly pattern: string };
  }

  /** `window.__SHELL_EVENT_PLUGIN_INTERNALS__`. */
  interface EventPluginInternals {
    /** Drops the page's listener for the event id (the page-side half of unlisten). */
    unregisterListener(event: string, eventId: number): void;
  }

  /** Unlisten function returned by `listen`. */
  type UnlistenFn = () => Promise<void>;

  // ------------------------------------------------------------------ core
  /** A stream of ordered messages from native code to the page. */
  class Channel<T = unknown> {
    constructor(onmessage?: (message: T) => void);
    /** The callback id native code sends to. */
    readonly id: number;
    /** Called once per message, in the order they were sent. */
    onmessage: (message: T) => void;
    toJSON(): string;
  }

  /** A native record owned by the window (an update, downloaded bytes, an image...). */
  class Resource {
    constructor(rid: number);
    readonly rid: number;
    /** Releases the record ("plugin:resources|close"). */
    close(): Promise<void>;
  }

  class PluginListener {
    constructor(plugin: string, event: string, channelId: number);
    readonly plugin: string;
    readonly event: string;
    readonly channelId: number;
    unregister(): Promise<void>;
  }

  type PermissionState = 'granted' | 'denied' | 'prompt' | 'prompt-with-rationale';

  interface Core {
    Channel: typeof Channel;
    PluginListener: typeof PluginListener;
    Resource: typeof Resource;
    /** See `Invoke`. */
    invoke: Invoke;
    /** Registers a callback and returns its id (used by channels and events). */
    transformCallback<T = unknown>(callback: (response: T) => void, once?: boolean): number;
    /** A URL for a local file on the shell's asset scheme. */
    convertFileSrc(filePath: string, protocol?: string): string;
    /** Whether the page runs inside the shell. */
    isShell(): boolean;
    addPluginListener<T = unknown>(plugin: string, event: string, callback: (payload: T) => void): Promise<PluginListener>;
    checkPermissions<T = unknown>(plugin: string): Promise<T>;
    requestPermissions<T = unknown>(plugin: string): Promise<T>;
  }

  // ------------------------------------------------------------------ application commands
  /**
   * The program's five own commands, for `__SHELL__.core.invoke(name, args)`. Each
   * answers null when it completes, also when its effect was skipped (no window, no
   * tray icon, an image that does not decode). Only argument errors reject.
   */
  interface AppCommands {
    /** Text beside the tray icon; "" removes it. A number or null is rejected. */
    set_tray_title: { title: string };
    /**
     * The bytes of a PNG image (integers 0–255) as the tray icon; a valid image also
     * removes the title set earlier. Bytes that are not a PNG leave the icon as it is.
     */
    set_tray_image: { bytes: readonly number[] | Uint8Array | ArrayBuffer };
    /** Hides the window; takes no arguments. */
    hide_window: Record<string, never>;
    /**
     * true: the compact 360 × 200 size at the top right, always on top; false: the
     * normal 700 × 820 size at the top right.
     */
    set_micro_mode: { micro: boolean };
    /** Keeps the window above others (and on every workspace) or not. */
    set_always_on_top: { on: boolean };
  }

  // ------------------------------------------------------------------ events
  type EventTarget =
    | { kind: 'Any' }
    | { kind: 'AnyLabel'; label: string }
    | { kind: 'App' }
    | { kind: 'Window'; label: string }
    | { kind: 'Webview'; label: string }
    | { kind: 'WebviewWindow'; label: string };

  interface ShellEventMessage<T> {
    /** The event name. */
    event: string;
    /** The listener's id. */
    id: number;
    payload: T;
  }
  type EventCallback<T> = (event: ShellEventMessage<T>) => void;
  interface ListenOptions {
    /** Which sender's events to receive; a string is a window or webview label. */
    target?: string | EventTarget;
  }

  interface Events {
    /** Names of the window's own events. */
    readonly ShellEvent: {
      readonly WINDOW_RESIZED: 'shell://resize';
      readonly WINDOW_MOVED: 'shell://move';
      readonly WINDOW_CLOSE_REQUESTED: 'shell://close-requested';
      readonly WINDOW_DESTROYED: 'shell://destroyed';
      readonly WINDOW_FOCUS: 'shell://focus';
      readonly WINDOW_BLUR: 'shell://blur';
      readonly WINDOW_SCALE_FACTOR_CHANGED: 'shell://scale-change';
      readonly WINDOW_THEME_CHANGED: 'shell://theme-changed';
      readonly WINDOW_CREATED: 'shell://window-created';
      readonly WEBVIEW_CREATED: 'shell://webview-created';
      readonly DRAG_ENTER: 'shell://drag-enter';
      readonly DRAG_OVER: 'shell://drag-over';
      readonly DRAG_DROP: 'shell://drag-drop';
      readonly DRAG_LEAVE: 'shell://drag-leave';
    };
    /**
     * Listens to an event. Names may hold only letters, digits, "-", "/", ":" and
     * "_"; another name rejects with "invalid args `event` for command `listen`:
     * Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."
     */
    listen<T = unknown>(event: string, handler: EventCallback<T>, options?: ListenOptions): Promise<UnlistenFn>;
    /** Like `listen`, for the first delivery only. */
    once<T = unknown>(event: string, handler: EventCallback<T>, options?: ListenOptions): Promise<UnlistenFn>;
    /** Sends an event to every listener. */
    emit(event: string, payload?: unknown): Promise<void>;
    /** Sends an event to the listeners of one target. */
    emitTo(target: string | EventTarget, event: string, payload?: unknown): Promise<void>;
  }

  // ------------------------------------------------------------------ dpi
  class LogicalSize {
    constructor(width: number, height: number);
    readonly type: 'Logical';
    width: number;
    height: number;
    toPhysical(scaleFactor: number): PhysicalSize;
  }
  class PhysicalSize {
    constructor(width: number, height: number);
    readonly type: 'Physical';
    width: number;
    height: number;
    toLogical(scaleFactor: number): LogicalSize;
  }
  class LogicalPosition {
    constructor(x: number, y: number);
    readonly type: 'Logical';
    x: number;
    y: number;
    toPhysical(scaleFactor: number): PhysicalPosition;
  }
  class PhysicalPosition {
    constructor(x: number, y: number);
    readonly type: 'Physical';
    x: number;
    y: number;
    toLogical(scaleFactor: number): LogicalPosition;
  }
  interface Dpi {
    LogicalSize: typeof LogicalSize;
    PhysicalSize: typeof PhysicalSize;
    LogicalPosition: typeof LogicalPosition;
    PhysicalPosition: typeof PhysicalPosition;
  }

  // ------------------------------------------------------------------ image
  class Image extends Resource {
    static new(rgba: number[] | Uint8Array | ArrayBuffer, width: number, height: number): Promise<Image>;
    /** Decodes PNG bytes. */
    static fromBytes(bytes: number[] | Uint8Array | ArrayBuffer): Promise<Image>;
    static fromPath(path: string): Promise<Image>;
    rgba(): Promise<Uint8Array>;
    size(): Promise<{ width: number; height: number }>;
  }

  // ------------------------------------------------------------------ menu
  type MenuItemKind = 'MenuItem' | 'Menu' | 'Submenu' | 'Predefined' | 'Check' | 'Icon';
  interface MenuItemOptions {
    id?: string;
    text?: string;
    enabled?: boolean;
    checked?: boolean;
    accelerator?: string;
    items?: Array<MenuItemBase | MenuItemOptions>;
    action?: (id: string) => void;
  }
  /** A menu entry as `items`, `get` and `removeAt` answer it: resource id, kind and item id. */
  type MenuItemRef = [rid: number, kind: MenuItemKind, id: string];
  class MenuItemBase extends Resource {
    constructor(rid: number, id: string, kind: MenuItemKind);
    /** Creates a menu ("Menu" or "Submenu") or an item of another kind. */
    static create(kind: 'Menu' | 'Submenu', options?: MenuItemOptions): Promise<Menu>;
    static create(kind: Exclude<MenuItemKind, 'Menu' | 'Submenu'>, options?: MenuItemOptions): Promise<MenuItem>;
    readonly id: string;
    readonly kind: MenuItemKind;
    toJSON(): [number, MenuItemKind];
    text(): Promise<string>;
    setText(text: string): Promise<void>;
    isEnabled(): Promise<boolean>;
    setEnabled(enabled: boolean): Promise<void>;
    isChecked(): Promise<boolean>;
    setChecked(checked: boolean): Promise<void>;
    setAccelerator(accelerator: string | null): Promise<void>;
  }
  class MenuItem extends MenuItemBase {
    static new(options?: MenuItemOptions): Promise<MenuItem>;
  }
  /**
   * A menu. Appending a menu into itself or into one of its own submenus is refused
   * with a clear error text.
   */
  class Menu extends MenuItemBase {
    static new(options?: MenuItemOptions): Promise<Menu>;
    static default(): Promise<Menu>;
    append(items: MenuItemBase | MenuItemBase[]): Promise<void>;
    prepend(items: MenuItemBase | MenuItemBase[]): Promise<void>;
    insert(items: MenuItemBase | MenuItemBase[], position: number): Promise<void>;
    remove(item: MenuItemBase): Promise<void>;
    /** Removes the entry at the position and answers it, or null when there is none. */
    removeAt(position: number): Promise<MenuItemRef | null>;
    /** The menu's entries, in order. */
    items(): Promise<MenuItemRef[]>;
    /** The entry with this item id, or null. */
    get(id: string): Promise<MenuItemRef | null>;
    /** Granted; the program has no menu bar or context menus of its own, so it has no effect. */
    popup(at?: LogicalPosition | PhysicalPosition, window?: string): Promise<void>;
    /** Granted; no effect (no menu bar). */
    setAsAppMenu(): Promise<unknown>;
    /** Granted; no effect (no menu bar). */
    setAsWindowMenu(window?: string): Promise<unknown>;
  }
  interface Menus {
    Menu: typeof Menu;
    MenuItem: typeof MenuItem;
    Submenu: typeof Menu;
  }

  // ------------------------------------------------------------------ mocks
  interface Mocks {
    /** Replaces the bridge with `handler`, for testing page code outside the shell. */
    mockIPC(handler: (cmd: string, args: unknown) => unknown): void;
    mockWindows(current: string): void;
    clearMocks(): void;
  }

  // ------------------------------------------------------------------ path
  /** Base folders for `resolve_directory`. */
  interface BaseDirectories {
    readonly Audio: 1; readonly Cache: 2; readonly Config: 3; readonly Data: 4; readonly LocalData: 5;
    readonly Document: 6; readonly Download: 7; readonly Picture: 8; readonly Public: 9; readonly Video: 10;
    readonly Resource: 11; readonly Temp: 12; readonly AppConfig: 13; readonly AppData: 14;
    readonly AppLocalData: 15; readonly AppCache: 16; readonly AppLog: 17; readonly Desktop: 18;
    readonly Executable: 19; readonly Font: 20; readonly Home: 21; readonly Runtime: 22; readonly Template: 23;
  }
  /** Each folder function rejects with a text when the folder is unknown on this system. */
  interface Paths {
    BaseDirectory: BaseDirectories;
    sep(): string;
    delimiter(): string;
    join(...paths: string[]): Promise<string>;
    resolve(...paths: string[]): Promise<string>;
    normalize(path: string): Promise<string>;
    dirname(path: string): Promise<string>;
    extname(path: string): Promise<string>;
    basename(path: string, ext?: string): Promise<string>;
    isAbsolute(path: string): Promise<boolean>;
    appConfigDir(): Promise<string>; appDataDir(): Promise<string>; appLocalDataDir(): Promise<string>;
    appCacheDir(): Promise<string>; appLogDir(): Promise<string>; audioDir(): Promise<string>;
    cacheDir(): Promise<string>; configDir(): Promise<string>; dataDir(): Promise<string>;
    localDataDir(): Promise<string>; documentDir(): Promise<string>; downloadDir(): Promise<string>;
    pictureDir(): Promise<string>; publicDir(): Promise<string>; videoDir(): Promise<string>;
    resourceDir(): Promise<string>; tempDir(): Promise<string>; desktopDir(): Promise<string>;
    executableDir(): Promise<string>; fontDir(): Promise<string>; homeDir(): Promise<string>;
    runtimeDir(): Promise<string>; templateDir(): Promise<string>;
  }

  // ------------------------------------------------------------------ tray
  interface TrayIconEvent {
    type: 'Click' | 'DoubleClick' | 'Enter' | 'Move' | 'Leave';
    id: string;
    position: { x: number; y: number };
    rect: { position: unknown; size: unknown };
    button?: 'Left' | 'Right' | 'Middle' | string;
    buttonState?: 'Up' | 'Down';
  }
  interface TrayIconOptions {
    id?: string;
    icon?: Image | number | string | number[] | Uint8Array | ArrayBuffer;
    menu?: Menu;
    tooltip?: string;
    title?: string;
    tempDirPath?: string;
    iconAsTemplate?: boolean;
    menuOnLeftClick?: boolean;
    showMenuOnLeftClick?: boolean;
    action?: (event: TrayIconEvent) => void;
  }
  /** The program's own tray icon has the id "main". */
  class TrayIcon extends Resource {
    constructor(rid: number, id: string);
    readonly id: string;
    static new(options?: TrayIconOptions): Promise<TrayIcon>;
    static getById(id: string): Promise<TrayIcon | null>;
    static removeById(id: string): Promise<void>;
    setIcon(icon: Image | number | string | number[] | Uint8Array | ArrayBuffer | null): Promise<void>;
    setMenu(menu: Menu | null): Promise<void>;
    setTooltip(tooltip: string | null): Promise<void>;
    setTitle(title: string | null): Promise<void>;
    setVisible(visible: boolean): Promise<void>;
    setTempDirPath(path: string | null): Promise<void>;
    setIconAsTemplate(asTemplate: boolean): Promise<void>;
    setShowMenuOnLeftClick(onLeft: boolean): Promise<void>;
  }

  // ------------------------------------------------------------------ window / webview
  interface Monitor {
    name: string | null;
    size: { width: number; height: number };
    position: { x: number; y: number };
    scaleFactor: number;
    [key: string]: unknown;
  }
  interface PhysicalPoint { x: number; y: number }
  interface PhysicalDimensions { width: number; height: number }
  type Theme = 'light' | 'dark';

  /**
   * A window by label (the program's window is "main"). The queries, `setSize` and
   * `toggleMaximize` are granted; the other commands that change the window (show,
   * hide, close, setAlwaysOnTop, setFocus, setTitle, center, minimize, maximize) are
   * not: use the application commands instead.
   */
  class Window {
    constructor(label: string);
    readonly label: string;
    listen<T = unknown>(event: string, handler: EventCallback<T>): Promise<UnlistenFn>;
    once<T = unknown>(event: string, handler: EventCallback<T>): Promise<UnlistenFn>;
    emit(event: string, payload?: unknown): Promise<void>;
    emitTo(target: string | EventTarget, event: string, payload?: unknown): Promise<void>;
    setSize(size: LogicalSize | PhysicalSize): Promise<void>;
    toggleMaximize(): Promise<void>;
    onResized(handler: EventCallback<PhysicalDimensions>): Promise<UnlistenFn>;
    onMoved(handler: EventCallback<PhysicalPoint>): Promise<UnlistenFn>;
    onFocusChanged(handler: EventCallback<boolean>): Promise<() => void>;
    onCloseRequested(handler: EventCallback<unknown>): Promise<UnlistenFn>;
    onScaleChanged(handler: EventCallback<{ scaleFactor: number; size: PhysicalDimensions }>): Promise<UnlistenFn>;
    onThemeChanged(handler: EventCallback<Theme>): Promise<UnlistenFn>;
    activityName(): Promise<string | null>;
    currentMonitor(): Promise<Monitor | null>;
    cursorPosition(): Promise<PhysicalPoint>;
    innerPosition(): Promise<PhysicalPoint>;
    innerSize(): Promise<PhysicalDimensions>;
    isAlwaysOnTop(): Promise<boolean>;
    isClosable(): Promise<boolean>;
    isDecorated(): Promise<boolean>;
    isEnabled(): Promise<boolean>;
    isFocused(): Promise<boolean>;
    isFullscreen(): Promise<boolean>;
    isMaximizable(): Promise<boolean>;
    isMaximized(): Promise<boolean>;
    isMinimizable(): Promise<boolean>;
    isMinimized(): Promise<boolean>;
    isResizable(): Promise<boolean>;
    isVisible(): Promise<boolean>;
    outerPosition(): Promise<PhysicalPoint>;
    outerSize(): Promise<PhysicalDimensions>;
    scaleFactor(): Promise<number>;
    sceneIdentifier(): Promise<string | null>;
    theme(): Promise<Theme | null>;
    title(): Promise<string>;
    /** Not granted. */
    show(): Promise<void>;
    /** Not granted: use the `hide_window` command. */
    hide(): Promise<void>;
    /** Not granted. */
    close(): Promise<void>;
    /** Not granted: use the `set_always_on_top` command. */
    setAlwaysOnTop(value: boolean): Promise<void>;
    /** Not granted. */
    setFocus(): Promise<void>;
    /** Not granted. */
    setTitle(value: string): Promise<void>;
    /** Not granted. */
    center(): Promise<void>;
    /** Not granted. */
    minimize(): Promise<void>;
    /** Not granted. */
    maximize(): Promise<void>;
  }
  interface Windows {
    Window: typeof Window;
    getCurrentWindow(): Window;
    getAllWindows(): Promise<Window[]>;
    primaryMonitor(): Promise<Monitor | null>;
    availableMonitors(): Promise<Monitor[]>;
    currentMonitor(): Promise<Monitor | null>;
    monitorFromPoint(x: number, y: number): Promise<Monitor | null>;
    cursorPosition(): Promise<PhysicalPoint>;
  }

  class Webview {
    constructor(windowLabel: string, label: string);
    readonly window: Window;
    readonly label: string;
    position(): Promise<PhysicalPoint>;
    size(): Promise<PhysicalDimensions>;
    listen<T = unknown>(event: string, handler: EventCallback<T>): Promise<UnlistenFn>;
    once<T = unknown>(event: string, handler: EventCallback<T>): Promise<UnlistenFn>;
    emit(event: string, payload?: unknown): Promise<void>;
    /** Not granted: printing is refused. */
    print(): Promise<void>;
  }
  interface Webviews {
    Webview: typeof Webview;
    getCurrentWebview(): Webview;
    getAllWebviews(): Promise<Webview[]>;
  }
  class WebviewWindow extends Window {
    size(): Promise<PhysicalDimensions>;
    position(): Promise<PhysicalPoint>;
  }
  interface WebviewWindows {
    WebviewWindow: typeof WebviewWindow;
    getCurrentWebviewWindow(): WebviewWindow;
    getAllWebviewWindows(): Promise<WebviewWindow[]>;
  }

  // ------------------------------------------------------------------ app
  interface AppInfo {
    getVersion(): Promise<string>;
    getName(): Promise<string>;
    getIdentifier(): Promise<string>;
    getShellVersion(): Promise<string>;
    getBundleType(): Promise<string | null>;
    supportsMultipleWindows(): Promise<boolean>;
  }

  // ------------------------------------------------------------------ services
  /**
   * Launch at login (a per-user autostart entry). Rejects with
   * "app path doesn't exist: <path>", "app path is not absolute: <path>" or the file
   * system's error text.
   */
  interface Autostart {
    enable(): Promise<void>;
    disable(): Promise<void>;
    isEnabled(): Promise<boolean>;
  }

  /** URLs opened in the program's own scheme ("quillet:"). */
  interface DeepLink {
    /** The URLs of the latest deep link, or null when none arrived yet. */
    getCurrent(): Promise<string[] | null>;
    /** Called with the URLs each time the program is asked to open a link. */
    onOpenUrl(handler: (urls: string[]) => void): Promise<UnlistenFn>;
    /** Not granted. */
    register(protocol: string): Promise<void>;
    /** Not granted. */
    unregister(protocol: string): Promise<void>;
    /** Not granted. */
    isRegistered(protocol: string): Promise<boolean>;
  }

  /** Present for pages that use it; none of its commands is granted. */
  interface Log {
    readonly LogLevel: { readonly Trace: 1; readonly Debug: 2; readonly Info: 3; readonly Warn: 4; readonly Error: 5 };
    trace(message: string, options?: LogOptions): Promise<void>;
    debug(message: string, options?: LogOptions): Promise<void>;
    info(message: string, options?: LogOptions): Promise<void>;
    warn(message: string, options?: LogOptions): Promise<void>;
    error(message: string, options?: LogOptions): Promise<void>;
    attachLogger(fn: (record: unknown) => void): Promise<UnlistenFn>;
    attachConsole(): Promise<UnlistenFn>;
  }
  interface LogOptions {
    location?: string;
    file?: string;
    line?: number;
    keyValues?: Record<string, string | undefined>;
  }

  /** Notification options; every key is optional. */
  interface NotificationOptions {
    /** The title; without one, the product name. */
    title?: string;
    body?: string;
    /**
     * A sound name; "NSUserNotificationDefaultSoundName" plays the system's default
     * notification sound; absent or empty: silent.
     */
    sound?: string;
    /** Accepted, no effect on the desktop. */
    icon?: string;
    id?: number;
    channelId?: string;
    schedule?: unknown;
    largeBody?: string;
    summary?: string;
    actionTypeId?: string;
    group?: string;
    groupSummary?: boolean;
    inboxLines?: string[];
    largeIcon?: string;
    iconColor?: string;
    attachments?: unknown[];
    extra?: Record<string, unknown>;
    ongoing?: boolean;
    autoCancel?: boolean;
    silent?: boolean;
  }
  /**
   * System notifications. Nobody is asked: permission is granted while the desktop
   * has a notification server that can show them, and denied otherwise (then a
   * notification sent goes nowhere). The mobile-only functions reject with the
   * bridge's not-found or not-allowed text.
   */
  interface Notifications {
    isPermissionGranted(): Promise<boolean>;
    requestPermission(): Promise<NotificationPermission | PermissionState>;
    /** Posts a notification; returns at once, without waiting for delivery. */
    sendNotification(options: string | NotificationOptions): void;
    active(): Promise<unknown[]>;
    cancel(notifications: number[]): Promise<void>;
    cancelAll(): Promise<void>;
    channels(): Promise<unknown[]>;
    createChannel(channel: Record<string, unknown>): Promise<void>;
    onAction(cb: (notification: unknown) => void): Promise<PluginListener>;
    onNotificationReceived(cb: (notification: unknown) => void): Promise<PluginListener>;
    pending(): Promise<unknown[]>;
    registerActionTypes(types: unknown[]): Promise<void>;
    removeActive(notifications: Array<{ id: number; tag?: string }>): Promise<void>;
    removeAllActive(): Promise<void>;
    removeChannel(id: string): Promise<void>;
    batch(args: Record<string, unknown>): Promise<unknown>;
    show(args: Record<string, unknown>): Promise<unknown>;
  }

  /**
   * Links and files in the default application. The page may open http:, https:,
   * mailto: and tel: links in the default application; another URL rejects with
   * "Not allowed to open url <url>", and naming an application (any `openWith`)
   * rejects with "Not allowed to open url <url> with <app>". When the system cannot
   * open it (no opener, or one that reports a failure at once) they reject with
   * "Could not open <url or folder>: <why>"; resolving means the system took it, not
   * that a window shows it. `openPath` is not granted.
   */
  interface Opener {
    /**
     * Opens the URL in the system's default application. Without `openWith` only; a
     * named application is refused with "Not allowed to open url <url> with <app>".
     */
    openUrl(url: string | URL, openWith?: 'inAppBrowser' | string): Promise<void>;
    /** Not granted. */
    openPath(path: string, openWith?: string): Promise<void>;
    /** Shows the items in the file manager; a path that does not exist rejects with "<path>: <the system's text>". */
    revealItemInDir(paths: string | string[]): Promise<void>;
  }

  /** Ending and restarting the program. */
  interface Process {
    /** Ends the program with the status (default 0), after every service's exit step. */
    exit(code?: number): Promise<void>;
    /** Ends the program and starts it again (after an update: the new version). */
    relaunch(): Promise<void>;
  }

  /** Download progress, in order: Started, Progress for each chunk, Finished. */
  type DownloadEvent =
    | { event: 'Started'; data: { contentLength: number | null } }
    | { event: 'Progress'; data: { chunkLength: number } }
    | { event: 'Finished' };

  interface CheckOptions {
    /** Extra request headers; a later pair with the same name replaces an earlier one. */
    headers?: HeaderCollection;
    /** Total time limit of each request, in milliseconds. */
    timeout?: number;
    /** Proxy URL for every scheme. */
    proxy?: string;
    /** Platform key to use instead of the default ones. */
    target?: string;
    /** Any other version than the running one counts as an update. */
    allowDowngrades?: boolean;
  }
  interface DownloadOptions {
    /** Replaces the check's headers for this download; every value of a repeated name is sent. */
    headers?: HeaderCollection;
    timeout?: number;
  }

  /**
   * An available update. `download` verifies the signature; `install` replaces the
   * program's files (then call `process.relaunch()`). Texts they can reject with:
   * "`Download request failed with status: <code> <reason>`",
   * "The signature verification failed",
   * "The signature was created with a different key than the one provided",
   * "Invalid encoding in minisign data", "Unexpected signature algorithm",
   * "This signature algorithm is not supported by this implementation",
   * "Failed to determine updater package extract path.",
   * "Failed to move the new app into place",
   * "this copy is not an updatable bundle: <the rule that failed>; update it the way it was installed",
   * "this copy was installed by the system's package manager; update it there",
   * "Update.install called before Update.download", "The resource id <rid> is invalid.",
   * or the transport's or file system's own text.
   */
  class Update extends Resource {
    constructor(metadata: UpdateMetadata);
    readonly available: true;
    readonly currentVersion: string;
    readonly version: string;
    /** RFC 3339, or null. */
    readonly date: string | null;
    /** The release notes, or null. */
    readonly body: string | null;
    /** The manifest as received. */
    readonly rawJson: Record<string, Json>;
    download(onEvent?: (event: DownloadEvent) => void, options?: DownloadOptions): Promise<void>;
    install(): Promise<void>;
    downloadAndInstall(onEvent?: (event: DownloadEvent) => void, options?: DownloadOptions): Promise<void>;
    /** Releases the downloaded bytes (if any) and the update record. */
    close(): Promise<void>;
  }
  interface UpdateMetadata {
    rid: number;
    currentVersion: string;
    version: string;
    date: string | null;
    body: string | null;
    rawJson: Record<string, Json>;
  }
  /**
   * Signed self-updates. `check` answers null when there is no newer version. Texts it
   * can reject with: "Could not fetch a valid release JSON from the remote",
   * "the platform `<key>` was not found in the response `platforms` object",
   * "None of the fallback platforms `[...]` were found in the response `platforms` object",
   * "invalid value for `pub_date`: <reason>", "the `url` field was not set on the
   * updater response", "the `signature` field was not set on the updater response",
   * "invalid HTTP header name", "failed to parse header value", or the transport's,
   * JSON reader's or version parser's own text.
   */
  interface Updater {
    Update: typeof Update;
    check(options?: CheckOptions): Promise<Update | null>;
  }

  /** The remembered window geometry; none of its commands is granted. */
  interface WindowState {
    readonly StateFlags: {
      readonly SIZE: 1; readonly POSITION: 2; readonly MAXIMIZED: 4; readonly VISIBLE: 8;
      readonly DECORATIONS: 16; readonly FULLSCREEN: 32; readonly ALL: 63;
    };
    saveWindowState(flags: number): Promise<void>;
    restoreState(label: string, flags: number): Promise<void>;
    restoreStateCurrent(flags: number): Promise<void>;
    /** The state file's name (".window-state.json"). */
    filename(): Promise<string>;
  }

  /** `window.__SHELL__`. */
  interface Shell {
    app: AppInfo;
    core: Core;
    dpi: Dpi;
    event: Events;
    image: { Image: typeof Image };
    menu: Menus;
    mocks: Mocks;
    path: Paths;
    tray: { TrayIcon: typeof TrayIcon };
    webview: Webviews;
    webviewWindow: WebviewWindows;
    window: Windows;
    autostart: Autostart;
    deepLink: DeepLink;
    log: Log;
    notification: Notifications;
    opener: Opener;
    process: Process;
    updater: Updater;
    windowState: WindowState;
  }
}
