// The shell's end of the message handler. Runs in a script world of the bridge's own,
// in the top frame only: page scripts and frames cannot see this world, so they can
// reach the handler only through this relay, which adds the key and the frame's own
// origin. The page's transport hands calls over as document events whose detail is
// the call without the key; the relay cancels a probe to say it is there.
//  - "__shell_relay_invoke__" ("<id> <envelope>"): posted as it is to the text-form
//    handler, with the key and origin as header lines before it; the handler's reply ("<status> <content type>\n<body>") goes back as
//    "__shell_relay_answer__" ("<id> <reply>"). A reply for a page that has gone meets a
//    document that no longer exists, so it reaches no other page.
//  - "__shell_relay_call__" (a raw envelope): the key is added inside it; the answer
//    comes as page callbacks.
(function () {
  'use strict';
  const INVOKE_KEY = "__SHELL_INVOKE_KEY_VALUE__";
  const webkit = window.webkit;
  const handler = webkit && webkit.messageHandlers && webkit.messageHandlers.ipc;
  const textHandler = webkit && webkit.messageHandlers && webkit.messageHandlers.ipc_text;
  const doc = window.document;
  if (!handler || !textHandler || !doc) return;

  // The document's own origin ("null" when opaque, as in a sandboxed page); the
  // address's origin would name the server instead.
  function origin() {
    return typeof window.origin === 'string' ? window.origin : 'null';
  }

  doc.addEventListener('__shell_relay_probe__', function (event) {
    event.preventDefault();
  });

  function answer(id, reply) {
    if (typeof reply !== 'string') return;  // dropped, or never answered
    doc.dispatchEvent(new CustomEvent('__shell_relay_answer__', { detail: id + ' ' + reply }));
  }

  doc.addEventListener('__shell_relay_invoke__', function (event) {
    const text = event.detail;
    if (typeof text !== 'string') return;
    const space = text.indexOf(' ');
    if (space < 1) return;
    const id = text.slice(0, space);
    const headers = 'origin: ' + origin() + '\nshell-invoke-key: ' + INVOKE_KEY + '\n\n';
    textHandler.postMessage(headers + text.slice(space + 1)).then(function (reply) {
      answer(id, reply);
    }, function () {});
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
