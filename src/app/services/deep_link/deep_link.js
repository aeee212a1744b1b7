// `__SHELL__.deepLink`: URLs opened in the program's own scheme.
(function () {
  'use strict';
  const shell = window.__SHELL__;
  if (!shell || shell.deepLink) return;
  const invoke = shell.core.invoke;
  shell.deepLink = {
    getCurrent: () => invoke('plugin:deep-link|get_current'),
    onOpenUrl: (handler) => shell.event.listen('deep-link://new-url', (event) => handler(event.payload)),
    register: (protocol) => invoke('plugin:deep-link|register', { protocol: protocol }),
    unregister: (protocol) => invoke('plugin:deep-link|unregister', { protocol: protocol }),
    isRegistered: (protocol) => invoke('plugin:deep-link|is_registered', { protocol: protocol }),
  };
})();
