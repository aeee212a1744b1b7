// `__SHELL__.notification`: system notifications, through the page's `Notification`
// (replaced by the notification script) or the commands directly.
(function () {
  'use strict';
  const shell = window.__SHELL__;
  if (!shell || shell.notification) return;
  const invoke = shell.core.invoke;

  function isPermissionGranted() {
    if (window.Notification && window.Notification.permission !== 'default') {
      return Promise.resolve(window.Notification.permission === 'granted');
    }
    return invoke('plugin:notification|is_permission_granted');
  }
  function requestPermission() {
    if (window.Notification && typeof window.Notification.requestPermission === 'function') {
      return window.Notification.requestPermission();
    }
    return invoke('plugin:notification|request_permission');
  }
  function sendNotification(options) {
    if (typeof options === 'string') {
      new window.Notification(options);
    } else {
      new window.Notification(options.title, options);
    }
  }
  const call = (command) => (args) => invoke('plugin:notification|' + command, args);
  shell.notification = {
    isPermissionGranted: isPermissionGranted,
    requestPermission: requestPermission,
    sendNotification: sendNotification,
    // Mobile-only commands: not implemented on the desktop.
    active: () => invoke('plugin:notification|get_active'),
    cancel: (notifications) => invoke('plugin:notification|cancel', { notifications: notifications }),
    cancelAll: () => invoke('plugin:notification|cancel'),
    channels: () => invoke('plugin:notification|list_channels'),
    createChannel: (channel) => invoke('plugin:notification|create_channel', channel),
    onAction: (cb) => shell.core.addPluginListener('notification', 'actionPerformed', cb),
    onNotificationReceived: (cb) => shell.core.addPluginListener('notification', 'notification', cb),
    pending: () => invoke('plugin:notification|get_pending'),
    registerActionTypes: (types) => invoke('plugin:notification|register_action_types', { types: types }),
    removeActive: (notifications) => invoke('plugin:notification|remove_active', { notifications: notifications }),
    removeAllActive: () => invoke('plugin:notification|remove_active'),
    removeChannel: (id) => invoke('plugin:notification|delete_channel', { id: id }),
    batch: call('batch'),
    show: call('show'),
  };
})();
