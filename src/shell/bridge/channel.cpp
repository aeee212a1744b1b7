/*
 * Streams one command's messages back to the page that called it. Every copy of a Channel shares
 * one State holding the window, the page load current at construction and the next message index.
 * send, send_bytes and end each take an index under that state's mutex and drop the message if the
 * page load has moved on. Otherwise a small message is written straight into a callback script. A
 * large one is parked in the bridge's ChannelStore, and the page gets a script that fetches it by
 * id. The store keys held data by window and page load, and the bridge's page_gone releases a
 * window's entries.
 */
#include "shell/bridge/channel.hpp"

#include <algorithm>
#include <charconv>

#include "shell/bridge/bridge.hpp"
#include "shell/bridge/script.hpp"

namespace quillet::shell::bridge {

namespace {
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
}

uint32_t ChannelStore::hold(const std::string& window_label, uint64_t page_load, InvokePayload data) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and skip 0 on wrap: once 4294967295 is handed out, next_id_ wraps to 0 and is
  // set back to 1.
  uint32_t id = next_id_++;
  if (next_id_ == 0) next_id_ = 1;
  held_[id] = Held{window_label, page_load, std::move(data)};
  return id;
}

std::optional<InvokePayload> ChannelStore::take(uint32_t id, const std::string& window_label, uint64_t page_load) {
  std::lock_guard lock(mutex_);
  auto found = held_.find(id);
  // A request from another window or a later page load gets nothing and leaves the entry in place.
  if (found == held_.end() || found->second.window_label != window_label || found->second.page_load != page_load) {
    return std::nullopt;
  }
  // Taking erases the entry, so each held item can be fetched once.
  auto data = std::move(found->second.data);
  held_.erase(found);
  return data;
}

void ChannelStore::release(const std::string& window_label) {
  std::lock_guard lock(mutex_);
  // Drops entries from every page load of the window, not only the current one.
  std::erase_if(held_, [&](const auto& entry) { return entry.second.window_label == window_label; });
}

std::size_t ChannelStore::size() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

std::size_t utf8_json_size(const Json& value) {
  // ensure_ascii false keeps non-ASCII as raw UTF-8 bytes, so the size matches what the page
  // receives; replace substitutes invalid UTF-8 instead of throwing, so any value can be measured.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace).size();
}

struct Channel::State {
  State(Bridge& b, std::string label, uint32_t channel)
      : bridge(b), window_label(std::move(label)), id(channel), page_load(b.page_load(window_label)) {}
  Bridge& bridge;
  std::string window_label;
  uint32_t id;
  uint64_t page_load;
  std::mutex mutex;
  uint32_t next_index = 0;
};

Channel::Channel(Bridge& bridge, std::string window_label, uint32_t id)
    : state_(std::make_shared<State>(bridge, std::move(window_label), id)) {}

uint32_t Channel::id() const { return state_->id; }

bool Channel::page_gone() const { return state_->bridge.page_load(state_->window_label) != state_->page_load; }

void Channel::deliver(const std::string& script) {
  state_->bridge.eval_in_page(state_->window_label, script);
}

namespace {

std::string message_script(uint32_t index, const std::string& message_expr) {
  return "{message:" + message_expr + ",index:" + std::to_string(index) + "}";
}

// The page fetches held data and hands it to the channel with its index.
std::string fetch_script(uint32_t channel, uint32_t index, uint32_t data_id) {
  // The fetch's answer is handed to the channel callback in the same {message, index} shape a
  // direct message has, so the page handles both alike.
  return "window.__SHELL_INTERNALS__&&window.__SHELL_INTERNALS__.invoke(\"plugin:__SHELL_CHANNEL__|fetch\",null,"
         "{headers:{\"Shell-Channel-Data\":\"" +
         std::to_string(data_id) + "\"}}).then(function(m){window.__SHELL_INTERNALS__.runCallback(" +
         std::to_string(channel) + ",{message:m,index:" + std::to_string(index) + "})})";
}

}  // namespace

void Channel::send(const Json& message) {
  std::lock_guard lock(state_->mutex);
  // The index is taken before the page check and under the mutex, so copies on different threads
  // never share an index and deliver is called in index order.
  uint32_t index = state_->next_index++;
  if (page_gone()) return;
  // The script carries ASCII-escaped text; the threshold is on what the page receives.
  if (utf8_json_size(message) < kMaxDirectJson) {
    deliver(run_callback_script(state_->id, message_script(index, to_script(message))));
    return;
  }
  uint32_t data_id = state_->bridge.channel_store().hold(state_->window_label, state_->page_load, message);
  deliver(fetch_script(state_->id, index, data_id));
}

void Channel::send_bytes(Bytes bytes) {
  std::lock_guard lock(state_->mutex);
  uint32_t index = state_->next_index++;
  if (page_gone()) return;
  // Likewise 1023 bytes go direct and 1024 are held.
  if (bytes.size() < kMaxDirectBytes) {
    deliver(run_callback_script(state_->id, message_script(index, bytes_script(bytes))));
    return;
  }
  uint32_t data_id =
      state_->bridge.channel_store().hold(state_->window_label, state_->page_load, std::move(bytes));
  deliver(fetch_script(state_->id, index, data_id));
}

void Channel::end() {
  std::lock_guard lock(state_->mutex);
  uint32_t index = state_->next_index++;
  if (page_gone()) return;
  // The end marker uses the next index after the last message.
  deliver(run_callback_script(state_->id, "{end:true,index:" + std::to_string(index) + "}"));
}

Result<uint32_t> parse_channel_id(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return Error{"invalid channel value `" + std::string(text) + "`"};
  auto digits = text.substr(kChannelPrefix.size());
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // "__CHANNEL__:42" gives 42. Empty digits, trailing text such as "42x" (end short of the
  // string's end) and values past 32 bits (ec set) all fail.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
    return Error{"invalid channel value `" + std::string(text) + "`"};
  }
  return id;
}

Result<Channel> channel_arg(Bridge& bridge, const Invocation& call, std::string_view key) {
  auto text = arg<std::string>(call, key);
  if (!text) return text.error();
  auto id = parse_channel_id(*text);
  // A missing or mistyped argument passes arg's error through; a malformed channel value is
  // rewrapped as the bridge's argument error.
  if (!id) return Error{invalid_args(key, short_command(call), id.error().message)};
  return Channel(bridge, call.window_label, *id);
}

}  // namespace quillet::shell::bridge
