// Replaces the page's web Notification with one that posts through the native
// notification service. There is no notification object with events: a call posts
// and returns.
(function () {
  'use strict';

  function invoke(command, args, options) {
    return window.__SHELL_INTERNALS__.invoke(command, args, options);
  }

  var permission = 'default';

  function storedPermission(word) {
    return word === 'prompt' || word === 'prompt-with-rationale' ? 'default' : word;
  }

  // Callable with or without `new`; what it returns is not a notification object.
  function Notification(title, options) {
    var settings = options === undefined || options === null ? {} : options;
    settings.title = title;
    Object.freeze(settings);
    invoke('plugin:notification|notify', { options: settings });
  }

  Notification.requestPermission = function () {
    return invoke('plugin:notification|request_permission').then(function (word) {
      permission = storedPermission(word);
      return word;
    });
  };

  Object.defineProperty(Notification, 'permission', {
    enumerable: true,
    configurable: false,
    get: function () {
      return permission;
    },
    set: function () {
      throw new Error('Readonly property');
    },
  });

  Object.defineProperty(window, 'Notification', {
    value: Notification,
    writable: true,
    configurable: true,
    enumerable: false,
  });

  // Over the scheme: this query runs in every page, also in one that never calls the
  // bridge, and should not start the message channel for it.
  invoke('plugin:notification|is_permission_granted', {}, { via: 'scheme' }).then(
    function (granted) {
      permission = granted === true ? 'granted' : granted === false ? 'denied' : 'default';
    },
    function () {}
  );
})();
