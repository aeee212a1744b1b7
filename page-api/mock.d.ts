/// <reference path="./globals.d.ts" />
/**
 * The browser mock: develop and test a page in an ordinary browser, without the
 * program. `installMock()` puts a faithful in-memory `window.__SHELL__` on the page: the
 * shell's own page scripts run over an imitation of the program's native side, with the
 * same access rules, results and rejection texts, and a state your tests can read and
 * drive (fire a deep link, move the window, offer an update...).
 *
 * ```ts
 * import { isShell } from '@quillet/page-api';
 * import { installMock } from '@quillet/page-api/mock';
 *
 * if (!isShell()) {
 *   const mock = installMock({ update: { version: '9.0.0', notes: 'Faster.' } });
 *   setTimeout(() => mock.fireDeepLink(['quillet://inbox/42']), 1000);
 * }
 * ```
 *
 * Install it before the page's own code first reads `window.__SHELL__` (in the module
 * that starts the page, or in a script before it). It refuses to install inside the
 * shell.
 *
 * @module
 */

/** An update that the mock's update check finds, and what its download and install do. */
export interface MockUpdate {
  /** The release's version; only one above the running version is an update (any other with `allowDowngrades`). */
  version: string;
  /** Release notes (the update's `body`). */
  notes?: string | null;
  /** Publication time, RFC 3339. */
  date?: string | null;
  /** Archive URL shown in `rawJson`. */
  url?: string;
  /** Archive size in bytes (default 1 MiB); the download reports it in chunks. */
  size?: number;
  /** Bytes per Progress event (default 64 KiB). */
  chunkSize?: number;
  /** Milliseconds between chunks (default 4). */
  chunkDelay?: number;
  /** false: the Started event's `contentLength` is null, as without a Content-Length header. */
  contentLength?: boolean;
  /** The check rejects with this text (e.g. "Could not fetch a valid release JSON from the remote"). */
  checkError?: string;
  /** The archive request fails with this status before any event (e.g. "404 Not Found"). */
  downloadStatus?: string;
  /** The download rejects with this text after Finished (e.g. "The signature verification failed"). */
  signatureError?: string;
  /** The install rejects with this text (e.g. "Failed to move the new app into place"). */
  installError?: string;
}

export interface MockOptions {
  /** The program's version (default: this package's version, which is the program's). */
  version?: string;
  /** Product name (default "Quillet"). */
  name?: string;
  /** Application identifier (default "io.quillet.app"). */
  identifier?: string;
  /** The home folder the path functions answer under (default "/home/quillet"). */
  homeDir?: string;
  /** Paths that `opener.revealItemInDir` finds, besides the well-known folders. */
  files?: string[];
  /** The one monitor, in physical pixels (default 1440 × 900 at scale 1). */
  monitor?: { width?: number; height?: number; scaleFactor?: number };
  /** The window at start, in physical pixels (default 700 × 820 at the top-right corner, shown). */
  window?: { width?: number; height?: number; x?: number; y?: number; visible?: boolean };
  /** Whether launch at login starts enabled. */
  autostart?: boolean;
  /** The deep-link URLs the program was started with (what `deepLink.getCurrent()` answers). */
  deepLinks?: string[] | null;
  /** What the update check finds (default: nothing newer). */
  update?: MockUpdate | null;
  /** Milliseconds before each answer and event (default 0: the next task). */
  latency?: number;
}

/** A call the page made, as native code received it. */
export interface MockCall {
  command: string;
  /** The JSON arguments, or the raw bytes. */
  args: unknown;
  result?: unknown;
  error?: string;
}

/** What the program would show or keep, live; read it in tests. */
export interface MockState {
  window: {
    label: string;
    title: string;
    visible: boolean;
    focused: boolean;
    alwaysOnTop: boolean;
    maximized: boolean;
    minimized: boolean;
    /** Physical pixels. */
    innerSize: { width: number; height: number };
    minInnerSize: { width: number; height: number };
    outerPosition: { x: number; y: number };
  };
  tray: {
    id: string;
    /** The text beside the icon, or null. */
    title: string | null;
    tooltip: string | null;
    /** The PNG bytes the page set, or null for the program's own icon. */
    icon: number[] | null;
    iconAsTemplate: boolean;
    visible: boolean;
  };
  autostart: boolean;
  /** Each notification posted, in order. */
  notifications: Array<{ title: string; body: string; sound: string | null }>;
  /** URLs handed to the default application. */
  openedUrls: string[];
  /** Each set of paths shown in the file manager. */
  revealed: string[][];
  /** The latest deep-link URLs, or null. */
  deepLinks: string[] | null;
  update: MockUpdate | null;
  /** The version an install put in place, or null. */
  installedVersion: string | null;
  /** The status the page asked the program to exit with, or null. */
  exitCode: number | null;
  /** How often the page asked for a restart. */
  relaunches: number;
  /** Every call, in order. */
  calls: MockCall[];
}

/** The mock's handle: its state, and the things the system or the user would do. */
export interface ShellMock {
  readonly state: MockState;
  /** Opens URLs in the `quillet:` scheme, as when the user follows such a link. */
  fireDeepLink(urls: string[]): void;
  /** Emits an event from native code to every listener. */
  emit(event: string, payload?: unknown): void;
  /** The user moves the window (physical pixels). */
  moveWindow(x: number, y: number): void;
  /** The user resizes the window (physical pixels). */
  resizeWindow(width: number, height: number): void;
  /** The window gains or loses focus. */
  focusWindow(focused: boolean): void;
  /** The user closes the window: the program hides it. */
  requestClose(): void;
  /** The tray menu's "Check for Updates…": calls `window.__quilletCheckUpdates` when the page defines it. */
  checkForUpdates(): void;
  /** Changes what the next update check finds. */
  setUpdate(update: MockUpdate | null): void;
}

/** Every service command the program grants to its page. */
export declare const grantedCommands: readonly string[];

/**
 * Installs the mock on this page and returns its handle (also at
 * `window.__SHELL_MOCK__`). Throws an `Error` inside the shell or when installed twice.
 */
export declare function installMock(options?: MockOptions): ShellMock;
