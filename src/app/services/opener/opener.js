// `__SHELL__.opener`: links and files in the default application.
(function () {
  'use strict';
  const shell = window.__SHELL__;
  if (!shell || shell.opener) return;
  const invoke = shell.core.invoke;
  shell.opener = {
    openUrl: (url, openWith) => invoke('plugin:opener|open_url', { url: url, with: openWith }),
    openPath: (path, openWith) => invoke('plugin:opener|open_path', { path: path, with: openWith }),
    revealItemInDir: (paths) =>
      invoke('plugin:opener|reveal_item_in_dir', { paths: typeof paths === 'string' ? [paths] : paths }),
  };
})();
