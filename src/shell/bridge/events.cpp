/*
 * Routes events from the program to page listeners and validates event names and targets.
 * EventTarget converts the JSON target forms. EventHub keeps listeners per event name, each tagged
 * with the window that registered it. emit_to picks the listeners whose target accepts the sent
 * target, grouped by window, while holding the lock. It then runs one dispatch script per window
 * after releasing the lock. drop_window removes a window's listeners when its page goes away.
 */
#include "shell/bridge/events.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "shell/bridge/script.hpp"

namespace quillet::shell::bridge {

namespace {

// Shared by from_json and to_json, so the JSON kind names and the enum stay in step.
constexpr std::pair<std::string_view, EventTarget::Kind> kKinds[] = {
    {"Any", EventTarget::Kind::Any},         {"AnyLabel", EventTarget::Kind::AnyLabel},
    {"App", EventTarget::Kind::App},         {"Window", EventTarget::Kind::Window},
    {"Webview", EventTarget::Kind::Webview}, {"WebviewWindow", EventTarget::Kind::WebviewWindow},
};

// Any and App are the only kinds without a label.
bool has_label(EventTarget::Kind kind) {
  return kind != EventTarget::Kind::Any && kind != EventTarget::Kind::App;
}

// Whether a listener registered with `listener` receives an event sent to `sent`.
bool accepts(const EventTarget& listener, const EventTarget& sent) {
  using K = EventTarget::Kind;
  // Examples: App against Window "a" gives false; Window "a" against Webview "a" gives false;
  // WebviewWindow "a" against Window "a" gives true; any kind against AnyLabel "b" gives false on
  // the label.
  if (listener.kind == K::Any || sent.kind == K::Any) return true;
  if (sent.kind == K::App || listener.kind == K::App) return sent.kind == listener.kind;
  if (listener.label != sent.label) return false;
  if (sent.kind == K::AnyLabel || listener.kind == K::AnyLabel) return true;
  if (sent.kind == K::WebviewWindow || listener.kind == K::WebviewWindow) return true;
  return sent.kind == listener.kind;
}

// Unicode letters and digits, classified by the C.UTF-8 locale so the answer does
// not depend on the process's own locale.
bool is_alnum_code_point(char32_t c) {
  // Created once per process. If C.UTF-8 is unavailable, utf8 is null and every non-ASCII code
  // point is rejected.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // ASCII is decided without the locale.
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return utf8 != nullptr && iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

// Next code point of UTF-8 text, or nullopt on malformed input.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  // Requires at < text.size().
  auto lead = static_cast<unsigned char>(text[at]);
  std::size_t extra = 0;
  if (lead < 0x80) {
    extra = 0;
  } else if ((lead >> 5) == 0x6) {
    extra = 1;
  } else if ((lead >> 4) == 0xE) {
    extra = 2;
  } else if ((lead >> 3) == 0x1E) {
    extra = 3;
  } else {
    return std::nullopt;
  }
  // Rejects a sequence cut off by the end of the text.
  if (at + extra >= text.size()) return std::nullopt;
  // The mask keeps the lead's payload bits. Example: 0xC3 0xA9 gives (0xC3 & 0x1F) = 0x03, then
  // (0x03 << 6) | (0xA9 & 0x3F) = 0xE9.
  char32_t c = extra == 0 ? lead : (lead & (0x3F >> extra));
  for (std::size_t i = 1; i <= extra; ++i) {
    auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (next & 0x3F);
  }
  at += extra + 1;
  return c;
}

}  // namespace

Result<EventTarget> EventTarget::from_json(const Json& value) {
  // Null yields a default-constructed target.
  if (value.is_null()) return EventTarget{};
  // A bare string is shorthand for AnyLabel with that label.
  if (value.is_string()) return EventTarget{Kind::AnyLabel, value.get<std::string>()};
  if (!value.is_object() || !value.contains("kind") || !value["kind"].is_string()) {
    return Error{"expected an event target object with a `kind`"};
  }
  auto name = value["kind"].get<std::string>();
  for (const auto& [text, kind] : kKinds) {
    if (text != name) continue;
    EventTarget target{kind, {}};
    if (has_label(kind)) {
      if (!value.contains("label") || !value["label"].is_string()) return Error{"missing field `label`"};
      target.label = value["label"].get<std::string>();
    }
    return target;
  }
  return Error{"unknown variant `" + name + "`, expected one of `Any`, `AnyLabel`, `App`, `Window`, `Webview`, "
               "`WebviewWindow`"};
}

Json EventTarget::to_json() const {
  Json out = Json::object();
  for (const auto& [text, k] : kKinds) {
    if (k == kind) out["kind"] = std::string(text);
  }
  // Any and App serialize as a kind alone.
  if (has_label(kind)) out["label"] = label;
  return out;
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  std::size_t at = 0;
  while (at < name.size()) {
    auto c = next_code_point(name, at);
    if (!c) return false;
    // "app:ready" and "a/b_c-1" pass; a space, a dot or malformed UTF-8 fails the whole name.
    if (*c == '-' || *c == '/' || *c == ':' || *c == '_') continue;
    if (!is_alnum_code_point(*c)) return false;
  }
  return true;
}

uint32_t EventHub::listen(const std::string& event, EventTarget target, uint32_t handler,
                          const std::string& window_label) {
  std::lock_guard lock(mutex_);
  // Ids come from one counter across all event names, so unlisten needs the event name to find the
  // list.
  uint32_t id = next_id_++;
  listeners_[event].push_back(Listener{id, handler, std::move(target), window_label});
  return id;
}

void EventHub::unlisten(const std::string& event, uint32_t event_id) {
  std::lock_guard lock(mutex_);
  auto found = listeners_.find(event);
  if (found == listeners_.end()) return;
  std::erase_if(found->second, [&](const Listener& l) { return l.id == event_id; });
  // Empty lists are erased, so emit_to's lookup misses quickly and the map does not grow with old
  // names.
  if (found->second.empty()) listeners_.erase(found);
}

void EventHub::drop_window(const std::string& window_label) {
  std::lock_guard lock(mutex_);
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    std::erase_if(it->second, [&](const Listener& l) { return l.window_label == window_label; });
    // erase returns the following iterator, which keeps the loop valid while removing names.
    it = it->second.empty() ? listeners_.erase(it) : std::next(it);
  }
}

std::size_t EventHub::listener_count() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [name, list] : listeners_) count += list.size();
  return count;
}

std::string EventHub::dispatch_script(const std::string& event, const Json& payload,
                                      const std::vector<std::pair<uint32_t, uint32_t>>& listeners) {
  Json pairs = Json::array();
  // Each listener is sent to the page as an [id, handler] pair.
  for (const auto& [id, handler] : listeners) pairs.push_back(Json::array({id, handler}));
  Json object = {{"event", event}, {"payload", payload}};
  return "window.__SHELL_EVENT_PLUGIN_INTERNALS__&&window.__SHELL_EVENT_PLUGIN_INTERNALS__.dispatch(" +
         to_script(object) + "," + to_script(pairs) + ")";
}

void EventHub::emit_to(const EventTarget& target, const std::string& event, const Json& payload) {
  // Grouped by the window that registered each listener, so a page only runs dispatch for its own
  // listeners.
  std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> by_window;
  {
    std::lock_guard lock(mutex_);
    auto found = listeners_.find(event);
    if (found == listeners_.end()) return;
    for (const auto& listener : found->second) {
      if (accepts(listener.target, target)) by_window[listener.window_label].emplace_back(listener.id, listener.handler);
    }
  }
  // Scripts run after the lock is released, so eval_in_page never runs while the hub's mutex is
  // held.
  for (const auto& [label, pairs] : by_window) {
    host_.eval_in_page(label, dispatch_script(event, payload, pairs));
  }
}

}  // namespace quillet::shell::bridge
