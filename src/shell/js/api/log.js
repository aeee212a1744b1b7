// `__SHELL__.log`: present for pages that use it; the program grants none of its
// commands, so every call is refused by the bridge.
(function () {
  'use strict';
  const shell = window.__SHELL__;
  if (!shell || shell.log) return;
  const invoke = shell.core.invoke;
  const LogLevel = Object.freeze({ Trace: 1, Debug: 2, Info: 3, Warn: 4, Error: 5 });
  function log(level) {
    return (message, options) =>
      invoke('plugin:log|log', {
        level: level,
        message: message,
        location: options && options.location,
        file: options && options.file,
        line: options && options.line,
        keyValues: options && options.keyValues,
      });
  }
  shell.log = {
    LogLevel: LogLevel,
    trace: log(LogLevel.Trace),
    debug: log(LogLevel.Debug),
    info: log(LogLevel.Info),
    warn: log(LogLevel.Warn),
    error: log(LogLevel.Error),
    attachLogger: (fn) => shell.event.listen('log://log', (event) => fn(event.payload)),
    attachConsole: () => shell.event.listen('log://log', () => {}),
  };
})();
