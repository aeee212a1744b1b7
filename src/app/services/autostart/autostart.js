// `__SHELL__.autostart`: launch at login.
(function () {
  'use strict';
  const shell = window.__SHELL__;
  if (!shell || shell.autostart) return;
  const invoke = shell.core.invoke;
  shell.autostart = {
    enable: () => invoke('plugin:autostart|enable'),
    disable: () => invoke('plugin:autostart|disable'),
    isEnabled: () => invoke('plugin:autostart|is_enabled'),
  };
})();
