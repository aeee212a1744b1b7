// `__SHELL__.windowState`: the remembered window size and position (its commands
// are not granted to the page).
(function () {
  'use strict';
  const shell = window.__SHELL__;
  if (!shell || shell.windowState) return;
  const invoke = shell.core.invoke;
  const StateFlags = Object.freeze({
    SIZE: 1, POSITION: 2, MAXIMIZED: 4, VISIBLE: 8, DECORATIONS: 16, FULLSCREEN: 32, ALL: 63,
  });
  shell.windowState = {
    StateFlags: StateFlags,
    saveWindowState: (flags) => invoke('plugin:window-state|save_window_state', { flags: flags }),
    restoreState: (label, flags) => invoke('plugin:window-state|restore_state', { label: label, flags: flags }),
    restoreStateCurrent: (flags) =>
      invoke('plugin:window-state|restore_state', {
        label: window.__SHELL_INTERNALS__.metadata.currentWindow.label, flags: flags,
      }),
    filename: () => invoke('plugin:window-state|filename'),
  };
})();
