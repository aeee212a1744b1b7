// Where the scripts every page gets live, in the order the program injects them: the
// shell's transport and core API, then each namespace of `__SHELL__` (the services'
// from their own folders, `log` from the shell), then the services' scripts that add
// no namespace.
const source = process.env.QUILLET_SOURCE_DIR;
const shell = `${source}/src/shell/js`;
const services = `${source}/src/app/services`;

export const transportPath = `${shell}/core/transport.js`;
export const relayPath = `${shell}/core/relay.js`;

// [namespace, file]: 'core' first, then the namespaces in page order.
export const apiScripts = [
  ['core', `${shell}/api/core.js`],
  ['autostart', `${services}/autostart/autostart.js`],
  ['deepLink', `${services}/deep_link/deep_link.js`],
  ['log', `${shell}/api/log.js`],
  ['notification', `${services}/notification/notification.js`],
  ['opener', `${services}/opener/opener.js`],
  ['process', `${services}/process/process.js`],
  ['updater', `${services}/updater/updater.js`],
  ['windowState', `${services}/window_state/window_state.js`],
];

export const webNotificationPath = `${services}/notification/web_notification.js`;
export const linkClickPath = `${services}/opener/link_click.js`;
