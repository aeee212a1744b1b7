/// <reference path="./globals.d.ts" />
/**
 * The page kit's module: a few helpers over `window.__SHELL__`, and the names of the
 * shell's types. Importing it also declares the global objects (`window.__SHELL__`,
 * the `Quillet` namespace of types) from globals.d.ts.
 *
 * ```ts
 * import { ready, listen } from '@quillet/page-api';
 *
 * const shell = await ready(); // rejects at once outside the shell
 * await shell.core.invoke('set_tray_title', { title: '3 new' });
 * await listen('deep-link://new-url', (event) => console.log(event.payload.join(' ')));
 * ```
 *
 * @module
 */

/** `window.__SHELL__`. */
export type Shell = Quillet.Shell;
/** An update found by `updater.check()`. */
export type Update = Quillet.Update;
/** One step of an update download: Started, Progress for each chunk, Finished. */
export type DownloadEvent = Quillet.DownloadEvent;
/** Stops listening. */
export type UnlistenFn = Quillet.UnlistenFn;
/** An event as a listener receives it. */
export type ShellEventMessage<T> = Quillet.ShellEventMessage<T>;
/** Which sender's events a listener receives. */
export type ListenOptions = Quillet.ListenOptions;

/**
 * The payload of each event a page can listen to: the shell's window events, the
 * program's deep links, and (by declaration merging) the page's own events:
 *
 * ```ts
 * declare module '@quillet/page-api' {
 *   interface EventMap {
 *     'inbox/changed': { unread: number };
 *   }
 * }
 * ```
 *
 * Update download progress is not an event: it reaches the callback given to
 * `Update.download` or `Update.downloadAndInstall` (see `DownloadEvent`).
 */
export interface EventMap {
  /** URLs opened in the program's `quillet:` scheme, in the order the system gave them. */
  'deep-link://new-url': string[];
  /** The window's new inner size, in physical pixels. */
  'shell://resize': { width: number; height: number };
  /** The window's new outer position, in physical pixels. */
  'shell://move': { x: number; y: number };
  /** The user asked to close the window; the program hides it instead. */
  'shell://close-requested': null;
  'shell://destroyed': null;
  'shell://focus': null;
  'shell://blur': null;
  'shell://scale-change': { scaleFactor: number; size: { width: number; height: number } };
  'shell://theme-changed': 'light' | 'dark';
  'shell://window-created': { label: string };
  'shell://webview-created': { label: string };
  'shell://drag-enter': { paths: string[]; position: { x: number; y: number } };
  'shell://drag-over': { position: { x: number; y: number } };
  'shell://drag-drop': { paths: string[]; position: { x: number; y: number } };
  'shell://drag-leave': null;
}

/** Every name in `EventMap`. */
export type EventName = keyof EventMap & string;

/**
 * The text `ready()` (and so `listen` and `once`) rejects with, as an `Error`'s
 * message, in an ordinary browser without the mock.
 */
export declare const NOT_IN_SHELL: string;

/** Whether this page runs inside the Quillet shell (or on the browser mock). */
export declare function isShell(): boolean;

/**
 * Resolves with `window.__SHELL__` once the bridge is ready (inside the shell that is
 * at once: its scripts run before the page's). Outside the shell it rejects at once
 * with an `Error` whose message is `NOT_IN_SHELL`.
 */
export declare function ready(): Promise<Quillet.Shell>;

/**
 * Listens to an event by name, with the payload typed by `EventMap`; resolves to a
 * function that stops listening. Rejects like `ready()` outside the shell, and with
 * the bridge's text for a name it refuses.
 */
export declare function listen<E extends EventName>(
  event: E,
  handler: (event: Quillet.ShellEventMessage<EventMap[E]>) => void,
  options?: Quillet.ListenOptions,
): Promise<Quillet.UnlistenFn>;

/** Like `listen`, for the first delivery only. */
export declare function once<E extends EventName>(
  event: E,
  handler: (event: Quillet.ShellEventMessage<EventMap[E]>) => void,
  options?: Quillet.ListenOptions,
): Promise<Quillet.UnlistenFn>;
