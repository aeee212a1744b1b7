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

namespace quillet::shell {
class App;
}

namespace quillet::shell::bridge {

// JSON text of at least this many bytes, or bytes of at least kMaxDirectBytes, are
// fetched by the page instead of being written into a script.
inline constexpr std::size_t kMaxDirectJson = 8192;
inline constexpr std::size_t kMaxDirectBytes = 1024;
// Request header naming the held data that a fetch asks for.
inline constexpr std::string_view kChannelDataHeader = "shell-channel-data";

// Held channel data waiting for the page's fetch.
class ChannelStore {
 public:
  uint32_t hold(InvokePayload data);
  std::optional<InvokePayload> take(uint32_t id);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  uint32_t next_id_ = 1;
  std::map<uint32_t, InvokePayload> held_;
};

// A page channel, usable from any thread; copies share the same message index.
class Channel {
 public:
  Channel(App& app, std::string window_label, uint32_t id);

  uint32_t id() const;
  void send(const Json& message);
  void send_bytes(Bytes bytes);
  // The end marker: the page removes the channel once every message reached it.
  void end();

 private:
  struct State;
  void deliver(const std::string& script);
  std::shared_ptr<State> state_;
};

// "__CHANNEL__:<id>" -> id.
Result<uint32_t> parse_channel_id(std::string_view text);
// The channel passed as argument `key`, bound to the calling window; fails with the
// bridge's argument error.
Result<Channel> channel_arg(App& app, const Invocation& call, std::string_view key);

}  // namespace quillet::shell::bridge
