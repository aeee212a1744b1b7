// Links meant for a new window (target "_blank", or Ctrl / Shift held) open in the
// system's default application instead of replacing the page. Every other click is
// left to the page and the web view, so a plain click still navigates the window.
(function () {
  'use strict';

  var OPENABLE_PROTOCOLS = ['http:', 'https:', 'mailto:', 'tel:'];

  function firstLink(event) {
    var path = typeof event.composedPath === 'function' ? event.composedPath() : [];
    for (var i = 0; i < path.length; i++) {
      if (path[i] && path[i].nodeName === 'A') return path[i];
    }
    return null;
  }

  window.addEventListener('click', function (event) {
    if (event.defaultPrevented) return;
    if (event.button !== 0) return;
    // Command and Option clicks keep their usual meaning.
    if (event.metaKey || event.altKey) return;
    var link = firstLink(event);
    if (!link || typeof link.href !== 'string' || link.href === '') return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    var url;
    try {
      url = new URL(link.href);
    } catch (_) {
      return;
    }
    if (OPENABLE_PROTOCOLS.indexOf(url.protocol) === -1) return;
    event.preventDefault();
    // Fire and forget: the page is not told whether the system opened it.
    try {
      Promise.resolve(window.__SHELL_INTERNALS__.invoke('plugin:opener|open_url', { url: url.href }))
        .catch(function () {});
    } catch (_) {
      // the bridge is gone (page unloading); nothing to do
    }
  });
})();
