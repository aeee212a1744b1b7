#pragma once
// The page bridge: turns the backend's raw page requests into checked command calls,
// answers them, and owns the invoke key, the event listeners and held channel data.
//
// Transport. A page call arrives as one IpcRequest:
//  - fetch (default): headers "shell-command" (percent-encoded name), "shell-callback",
//    "shell-error", "shell-invoke-key", "content-type" (application/json or
//    application/octet-stream), any extra headers from the call's options; the body is
//    the payload. The answer is the IpcResponse: 200 with the value, or 400 with the
//    JSON error value.
//  - message handler (header "shell-transport: message"), the path of JSON calls:
//    from the transport's page-world handler, the header "shell-invoke-key" and the body the JSON
//    envelope {cmd, payload, bytes?, callback?, error?, options?}, answered through
//    `reply` as a fetch is (callback ids, when present, name the fetch this call
//    retries); a raw envelope {cmd, callback, error, payload, bytes?, options,
//    invokeKey} with no key header is answered by running the page's callback, and
//    `reply` is never called.
// A call with a wrong invoke key is dropped: a fetch gets status 204 with no body,
// which the page's transport ignores, so its promise never settles. An answer made
// after the calling page has gone (the window's page load moved on) is dropped the
// same way on every path.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/access/access.hpp"
#include "shell/bridge/channel.hpp"
#include "shell/bridge/events.hpp"
#include "shell/bridge/host.hpp"
#include "shell/ipc.hpp"

namespace quillet::shell::bridge {

inline constexpr std::string_view kShellVersion = "quillet-shell 0.1.6";

class Bridge {
 public:
  explicit Bridge(Host& host);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  const std::string& invoke_key() const { return invoke_key_; }
  // The name of the page-world message handler that only the transport script knows.
  const std::string& page_message_handler() const { return page_message_handler_; }
  // The access check every page call passes; closed until the program installs its own.
  void set_access(std::shared_ptr<const access::CallCheck> access);
  std::shared_ptr<const access::CallCheck> access() const;

  // The backend's IPC handler (main thread).
  void handle(IpcRequest request, IpcReply reply);

  // The shell's own scripts for every page of `window_label`, before everything else:
  // the transport (the only script holding the invoke key), then the core API.
  std::vector<std::string> initialization_scripts(const std::string& window_label) const;

  // Scripts for the bridge's own script world in the top frame of every page: the
  // relay of raw message envelopes, which holds the key itself.
  std::vector<std::string> shell_world_scripts() const;

  EventHub& events() { return events_; }
  ChannelStore& channel_store() { return channels_; }

  // Page loads of a window, counted from 0 (any thread). A page's listeners and held
  // channel data belong to the load that was current when they were made.
  uint64_t page_load(const std::string& window_label) const;
  // The window's page went away (a new page load committed, or the window closed):
  // its listeners and held channel data are dropped.
  void page_gone(const std::string& window_label);

  // Runs a script in the window's page (any thread).
  void eval_in_page(const std::string& window_label, const std::string& script) {
    host_.eval_in_page(window_label, script);
  }

  // Runs a page callback in the window's page (any thread).
  void run_callback(const std::string& window_label, uint32_t id, const Json& data);

 private:
  Host& host_;
  std::string invoke_key_;
  std::string page_message_handler_;
  mutable std::mutex access_mutex_;
  // Callback ids of recent calls that came over fetch. When a page sees its fetch cut
  // off (a reload, a navigation) it retries over the message handler, but the request
  // may already have run here: the retry is recognised by its callback id and dropped.
  std::deque<uint32_t> fetched_callbacks_;
  std::shared_ptr<const access::CallCheck> access_;
  EventHub events_;
  ChannelStore channels_;
  mutable std::mutex page_loads_mutex_;
  std::map<std::string, uint64_t, std::less<>> page_loads_;
};

// A fresh random invoke key from the access engine (256 bits from the system's
// secure source, as hex); ends start-up when no secure source answers.
std::string generate_invoke_key();

}  // namespace quillet::shell::bridge
