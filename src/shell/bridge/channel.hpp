#pragma once
// Channels: one command streaming a sequence of messages back to the page that
// called it. Small messages go straight into the page; large ones are held here and
// the page fetches them with "plugin:__SHELL_CHANNEL__|fetch".

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/invoke.hpp"
#include "util/core/result.hpp"

namespace quillet::shell::bridge {

class Bridge;

// JSON text (UTF-8, as the page receives it) of at least this many bytes, or bytes of
// at least kMaxDirectBytes, are fetched by the page instead of being written into a
// script.
inline constexpr std::size_t kMaxDirectJson = 8192;
inline constexpr std::size_t kMaxDirectBytes = 1024;
// Request header naming the held data that a fetch asks for.
inline constexpr std::string_view kChannelDataHeader = "shell-channel-data";

// Held channel data waiting for the page's fetch. Data belongs to one page load of one
// window: only that page can take it, and it is released when that page goes away.
class ChannelStore {
 public:
  uint32_t hold(const std::string& window_label, uint64_t page_load, InvokePayload data);
  std::optional<InvokePayload> take(uint32_t id, const std::string& window_label, uint64_t page_load);
  // Releases everything held for the window's pages.
  void release(const std::string& window_label);
  std::size_t size() const;

 private:
  struct Held {
    std::string window_label;
    uint64_t page_load;
    InvokePayload data;
  };
  mutable std::mutex mutex_;
  uint32_t next_id_ = 1;
  std::map<uint32_t, Held> held_;
};

// The length of the JSON text of `value` in UTF-8, as the page would receive it.
std::size_t utf8_json_size(const Json& value);

// A page channel, usable from any thread; copies share the same message index. It
// belongs to the window's page load current at construction: once that page is gone,
// messages are dropped instead of reaching a later page.
class Channel {
 public:
  Channel(Bridge& bridge, std::string window_label, uint32_t id);

  uint32_t id() const;
  void send(const Json& message);
  void send_bytes(Bytes bytes);
  // The end marker: the page removes the channel once every message reached it.
  void end();

 private:
  struct State;
  bool page_gone() const;
  void deliver(const std::string& script);
  std::shared_ptr<State> state_;
};

// "__CHANNEL__:<id>" -> id.
Result<uint32_t> parse_channel_id(std::string_view text);
// The channel passed as argument `key`, bound to the calling window; fails with the
// bridge's argument error.
Result<Channel> channel_arg(Bridge& bridge, const Invocation& call, std::string_view key);

}  // namespace quillet::shell::bridge
