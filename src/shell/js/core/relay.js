// The shell's end of the raw message handler. Runs in a script world of the bridge's
// own, in the top frame only: page scripts and frames cannot see this world, so they
// can reach the handler only through this relay, which adds the key and the frame's
// own origin. The page hands a raw envelope over as a "__shell_relay_call__" document
// event whose detail is the envelope's JSON without the key; the key is added inside
// it, and the answer comes as page callbacks. The relay cancels a
// "__shell_relay_probe__" event to say it is there.
(function () {
  'use strict';
  const INVOKE_KEY = "__SHELL_INVOKE_KEY_VALUE__";
  const webkit = window.webkit;
  const handler = webkit && webkit.messageHandlers && webkit.messageHandlers.ipc;
  const doc = window.document;
  if (!handler || !doc) return;

  // The document's own origin ("null" when opaque, as in a sandboxed page); the
  // address's origin would name the server instead.
  function origin() {
    return typeof window.origin === 'string' ? window.origin : 'null';
  }

  doc.addEventListener('__shell_relay_probe__', function (event) {
    event.preventDefault();
  });

  doc.addEventListener('__shell_relay_call__', function (event) {
    const text = event.detail;
    if (typeof text !== 'string') return;
    let envelope;
    try {
      envelope = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (envelope === null || typeof envelope !== 'object' || Array.isArray(envelope)) return;
    envelope.invokeKey = INVOKE_KEY;
    handler.postMessage({ headers: { origin: origin() }, body: JSON.stringify(envelope) });
  });
})();
