// The page kit's helpers over `window.__SHELL__` (types in index.d.ts).

export const NOT_IN_SHELL =
  'not running inside the Quillet shell: window.__SHELL__ is absent ' +
  '(install the browser mock from "@quillet/page-api/mock" to run the page in an ordinary browser)';

// The namespaces the last of the shell's page scripts adds; once it is there, all are.
const LAST_NAMESPACE = 'windowState';
const POLL_MS = 10;
const GIVE_UP_MS = 10000;

function scope() {
  return typeof window === 'undefined' ? undefined : window;
}

function complete(shell) {
  return !!shell && typeof shell === 'object' && LAST_NAMESPACE in shell;
}

export function isShell() {
  const w = scope();
  return !!w && w.isShell === true && !!w.__SHELL__;
}

export function ready() {
  const w = scope();
  if (!w || w.isShell !== true) return Promise.reject(new Error(NOT_IN_SHELL));
  if (complete(w.__SHELL__)) return Promise.resolve(w.__SHELL__);
  // The shell's scripts run before the page's, so this wait is for odd embeddings only.
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const timer = setInterval(() => {
      if (complete(w.__SHELL__)) {
        clearInterval(timer);
        resolve(w.__SHELL__);
      } else if (Date.now() - started > GIVE_UP_MS) {
        clearInterval(timer);
        reject(new Error('the Quillet shell did not finish setting up window.__SHELL__'));
      }
    }, POLL_MS);
  });
}

export function listen(event, handler, options) {
  return ready().then((shell) => shell.event.listen(event, handler, options));
}

export function once(event, handler, options) {
  return ready().then((shell) => shell.event.once(event, handler, options));
}
