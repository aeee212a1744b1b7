// `__SHELL__.process`: ending and restarting the program.
(function () {
  'use strict';
  const shell = window.__SHELL__;
  if (!shell || shell.process) return;
  const invoke = shell.core.invoke;
  shell.process = {
    exit: (code) => invoke('plugin:process|exit', { code: code === undefined ? 0 : code }),
    relaunch: () => invoke('plugin:process|restart'),
  };
})();
