#pragma once
// Events from native code to the page's listeners: registration by the page
// ("plugin:event|listen"), targets, and delivery through the page's dispatcher.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge/host.hpp"
#include "shell/invoke.hpp"
#include "util/core/result.hpp"

namespace quillet::shell::bridge {

struct EventTarget {
  enum class Kind { Any, AnyLabel, App, Window, Webview, WebviewWindow };
  Kind kind = Kind::Any;
  std::string label;

  // An object {kind, label?}; a plain string means {kind: "AnyLabel", label}; null
  // or absent means Any.
  static Result<EventTarget> from_json(const Json& value);
  Json to_json() const;
  bool operator==(const EventTarget&) const = default;
};

// Letters and digits of any script, "-", "/", ":" and "_"; at least one character.
bool is_valid_event_name(std::string_view name);
inline constexpr std::string_view kInvalidEventName =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

class EventHub {
 public:
  explicit EventHub(Host& host) : host_(host) {}

  // Registers a page listener living in `window_label`; returns its event id.
  uint32_t listen(const std::string& event, EventTarget target, uint32_t handler, const std::string& window_label);
  void unlisten(const std::string& event, uint32_t event_id);
  // Any thread. Delivers to every listener of `event` whose target accepts `target`.
  void emit_to(const EventTarget& target, const std::string& event, const Json& payload);
  void emit(const std::string& event, const Json& payload) { emit_to(EventTarget{}, event, payload); }
  // Forgets the listeners of a window whose page is gone.
  void drop_window(const std::string& window_label);
  std::size_t listener_count() const;

  // The script that hands {event, payload} to the listed (event id, handler id) pairs.
  static std::string dispatch_script(const std::string& event, const Json& payload,
                                     const std::vector<std::pair<uint32_t, uint32_t>>& listeners);

 private:
  struct Listener {
    uint32_t id;
    uint32_t handler;
    EventTarget target;
    std::string window_label;
  };
  Host& host_;
  mutable std::mutex mutex_;
  uint32_t next_id_ = 1;
  std::map<std::string, std::vector<Listener>, std::less<>> listeners_;
};

}  // namespace quillet::shell::bridge
