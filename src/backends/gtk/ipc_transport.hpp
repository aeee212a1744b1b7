#pragma once
// The raw page transport of the GTK backend. A page calls native code with
//   fetch("ipc://localhost/<command>", {method: "POST", headers, body})
// which reaches the "ipc" URI scheme handler, or, as a fallback, with
//   window.webkit.messageHandlers.ipc.postMessage(body or {headers, body})
// whose promise resolves to {status, contentType, headers, body: [byte values]} when
// the handler replies (undefined when it answers through other means), or with
//   window.webkit.messageHandlers[<page handler>].postMessage("name: value\n...\n\n" + body)
// whose promise resolves to one string "<status> <content type>\n<body>" (a JSON or
// text body as text, any other one character per byte): a string each way costs far
// less than objects. Message requests carry the header "shell-transport: message".
// Both carry bytes only; the shell's IPC handler gives them meaning.
//
// The calling page's origin: for the scheme, the request's Origin header; for the raw
// handler "ipc", which exists only in the shell's own script world of the top frame,
// the "origin" header the shell's relay script adds; for the text-form handler, which
// lives in the page's world under a random name only the transport script knows, the
// header that script adds beside the invoke key. An opaque ("null") or absent
// origin leaves the page URL empty, which the access check treats as a remote page
// with no grants.

#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shell/ipc.hpp"

namespace quillet::backends::gtk {

class MainThreadPoster;

// Shared by the engine, its scheme handler and requests still in flight.
struct EngineState {
  std::mutex mutex;  // guards handler and views
  shell::IpcHandler handler;
  std::map<std::string, WebKitWebView*> views;  // by window label; not owned
  std::shared_ptr<MainThreadPoster> poster;
};

// The script world of the shell's own scripts, invisible to page scripts.
inline constexpr const char* kShellWorld = "quillet-shell";

void register_ipc_scheme(WebKitWebContext* context, const std::shared_ptr<EngineState>& state);
void register_ipc_message_handler(WebKitUserContentManager* content, const std::shared_ptr<EngineState>& state,
                                  const std::string& window_label, const std::string& page_handler);

// CORS headers that let a page of `origin` read a response of the "ipc" scheme.
std::map<std::string, std::string> cors_headers(const std::string& origin, const shell::IpcResponse& response);

}  // namespace quillet::backends::gtk
