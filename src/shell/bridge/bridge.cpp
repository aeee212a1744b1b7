#include "shell/bridge/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>

#include "shell/access/invoke_key.hpp"
#include "shell/bridge/script.hpp"
#include "shell/fatal.hpp"
#include "shell/json_value.hpp"
#include "util/json/bounded.hpp"

namespace quillet::shell::bridge {

namespace {

std::string header(const std::map<std::string, std::string>& headers, const std::string& name) {
  auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      unsigned value = 0;
      auto [end, ec] = std::from_chars(in.data() + i + 1, in.data() + i + 3, value, 16);
      if (ec == std::errc{} && end == in.data() + i + 3) {
        out += static_cast<char>(value);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

// Answers through the transport's reply (the scheme's response, or the message
// handler's reply); only the first answer counts. An answer for a page that has gone
// is dropped here, whatever the engine would still do with it.
class ReplyResponder final : public Responder {
 public:
  ReplyResponder(const Bridge& bridge, std::string window_label, IpcReply reply)
      : bridge_(bridge),
        window_label_(std::move(window_label)),
        page_load_(bridge.page_load(window_label_)),
        reply_(std::move(reply)) {}
  void resolve(Json value) override { send(200, "application/json", to_bytes(to_script(value))); }
  void resolve_bytes(Bytes bytes) override { send(200, "application/octet-stream", std::move(bytes)); }
  void reject(Json error) override { send(400, "application/json", to_bytes(to_script(error))); }

 private:
  static Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
  void send(int status, std::string content_type, Bytes body) {
    if (answered_.exchange(true)) return;
    if (bridge_.page_load(window_label_) != page_load_) {
      reply_(IpcResponse{204, "", {}, {}});
      return;
    }
    IpcResponse response;
    response.status = status;
    response.content_type = std::move(content_type);
    response.body = std::move(body);
    reply_(std::move(response));
  }
  const Bridge& bridge_;
  std::string window_label_;
  uint64_t page_load_;
  IpcReply reply_;
  std::atomic<bool> answered_ = false;
};

// Answers by running the page's callback (the message-handler fallback).
class CallbackResponder final : public Responder {
 public:
  CallbackResponder(Bridge& bridge, std::string window_label, uint32_t callback, uint32_t error)
      : bridge_(bridge),
        window_label_(std::move(window_label)),
        page_load_(bridge.page_load(window_label_)),
        callback_(callback),
        error_(error) {}
  void resolve(Json value) override {
    if (first_for_this_page()) bridge_.run_callback(window_label_, callback_, value);
  }
  void resolve_bytes(Bytes bytes) override {
    if (!first_for_this_page()) return;
    Json array = Json::array();
    for (auto b : bytes) array.push_back(b);
    bridge_.run_callback(window_label_, callback_, array);
  }
  void reject(Json error) override {
    if (first_for_this_page()) bridge_.run_callback(window_label_, error_, error);
  }

 private:
  // The window may show another page by now, which must not see this answer.
  bool first_for_this_page() { return !answered_.exchange(true) && bridge_.page_load(window_label_) == page_load_; }
  Bridge& bridge_;
  std::string window_label_;
  uint64_t page_load_;
  uint32_t callback_;
  uint32_t error_;
  std::atomic<bool> answered_ = false;
};

std::string_view as_text(const Bytes& body) { return {reinterpret_cast<const char*>(body.data()), body.size()}; }

// The message-handler fallback's envelope:
// {cmd, callback, error, payload, bytes, options: {headers}, invokeKey}.
struct Envelope {
  std::string command;
  std::string invoke_key;
  bool names_callbacks = false;
  uint32_t callback = 0;
  uint32_t error = 0;
  InvokePayload payload = Json::object();
  std::map<std::string, std::string> headers;
};

// Absent members take their defaults; a member of the wrong type, an id outside 32
// bits, a byte outside 0..255 or nesting past the limit makes the whole envelope void.
std::optional<Envelope> decode_envelope(const Bytes& body) {
  auto parsed = json::parse_bounded(as_text(body));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& object = *parsed;
  auto member = [&](const char* name) -> const Json* {
    auto found = object.find(name);
    return found == object.end() || found->is_null() ? nullptr : &*found;
  };
  Envelope out;
  const Json* command = member("cmd");
  if (command == nullptr || !command->is_string()) return std::nullopt;
  out.command = command->get<std::string>();
  if (const Json* key = member("invokeKey")) {
    if (!key->is_string()) return std::nullopt;
    out.invoke_key = key->get<std::string>();
  }
  for (auto [name, slot] : {std::pair{"callback", &out.callback}, std::pair{"error", &out.error}}) {
    if (const Json* id = member(name)) {
      auto value = json_as<uint32_t>(*id);
      if (!value) return std::nullopt;
      *slot = *value;
      out.names_callbacks = true;
    }
  }
  bool as_bytes = false;
  if (const Json* bytes = member("bytes")) {
    if (!bytes->is_boolean()) return std::nullopt;
    as_bytes = bytes->get<bool>();
  }
  if (auto payload = object.find("payload"); payload != object.end()) {  // null stays null
    if (as_bytes) {
      auto bytes = json_as<Bytes>(*payload);
      if (!bytes) return std::nullopt;
      out.payload = std::move(*bytes);
    } else {
      out.payload = *payload;
    }
  } else if (as_bytes) {
    out.payload = Bytes{};
  }
  if (const Json* options = member("options")) {
    if (!options->is_object()) return std::nullopt;
    if (auto headers = options->find("headers"); headers != options->end() && !headers->is_null()) {
      if (!headers->is_object()) return std::nullopt;
      for (const auto& [name, value] : headers->items()) {
        if (!value.is_string()) return std::nullopt;
        std::string lower = name;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.headers[lower] = value.get<std::string>();
      }
    }
  }
  return out;
}

// Runs a handler so that nothing it throws leaves the bridge: the call is rejected
// with the invalid-args text instead (a handler that already answered keeps its
// answer, as only the first one counts).
template <class Dispatch>
bool dispatch_guarded(const Invocation& call, Dispatch&& dispatch) {
  std::string reason;
  try {
    return dispatch();
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "the command failed";
  }
  call.reject(invalid_args("payload", short_command(call), reason));
  return true;
}

}  // namespace

std::string generate_invoke_key() {
  auto key = access::InvokeKey::generate();
  if (!key) fatal("Failed to create the invoke key: " + key.error().message);
  return key->text();
}

Bridge::Bridge(Host& host)
    : host_(host),
      invoke_key_(generate_invoke_key()),
      // A name of its own, not part of the key, in case the engine ever lists handlers.
      page_message_handler_("ipc_" + generate_invoke_key().substr(0, 16)),
      access_(access::AccessControl::closed()),
      events_(host) {}

void Bridge::set_access(std::shared_ptr<const access::CallCheck> access) {
  std::lock_guard lock(access_mutex_);
  access_ = std::move(access);
}

std::shared_ptr<const access::CallCheck> Bridge::access() const {
  std::lock_guard lock(access_mutex_);
  return access_;
}

void Bridge::run_callback(const std::string& window_label, uint32_t id, const Json& data) {
  host_.eval_in_page(window_label, run_callback_script(id, to_script(data)));
}

std::vector<std::string> Bridge::initialization_scripts(const std::string& window_label) const {
  return {transport_script(invoke_key_, page_message_handler_, window_label), core_api_script()};
}

std::vector<std::string> Bridge::shell_world_scripts() const { return {relay_script(invoke_key_)}; }

uint64_t Bridge::page_load(const std::string& window_label) const {
  std::lock_guard lock(page_loads_mutex_);
  auto found = page_loads_.find(window_label);
  return found == page_loads_.end() ? 0 : found->second;
}

void Bridge::page_gone(const std::string& window_label) {
  {
    std::lock_guard lock(page_loads_mutex_);
    ++page_loads_[window_label];
  }
  events_.drop_window(window_label);
  channels_.release(window_label);
}

void Bridge::handle(IpcRequest request, IpcReply reply) {
  Invocation call;
  call.window_label = request.window_label.empty() ? "main" : request.window_label;
  call.webview_label = request.webview_label.empty() ? call.window_label : request.webview_label;
  call.page_url = request.page_url;
  std::string key;
  std::optional<std::string> decode_error;
  const bool via_message = header(request.headers, "shell-transport") == "message";

  if (via_message) {
    // Anything malformed here is dropped without an answer, as a wrong key is: nothing
    // about the sender is known yet.
    auto envelope = decode_envelope(request.body);
    if (!envelope) return;
    // The transport's calls carry the key beside the envelope and are answered through
    // the handler's reply; raw envelopes from the relay carry it inside and are
    // answered through page callbacks.
    auto header_key = request.headers.find("shell-invoke-key");
    const bool replies = header_key != request.headers.end();
    call.command = std::move(envelope->command);
    key = replies ? std::move(header_key->second) : std::move(envelope->invoke_key);
    call.payload = std::move(envelope->payload);
    call.headers = std::move(envelope->headers);
    const uint32_t callback = envelope->callback;
    if ((envelope->names_callbacks || !replies) &&
        std::find(fetched_callbacks_.begin(), fetched_callbacks_.end(), callback) != fetched_callbacks_.end()) {
      return;
    }
    if (replies) {
      call.responder = std::make_shared<ReplyResponder>(*this, call.window_label, reply);
    } else {
      call.responder = std::make_shared<CallbackResponder>(*this, call.window_label, callback, envelope->error);
    }
  } else {
    constexpr std::size_t kRememberedCallbacks = 256;
    uint32_t callback = 0;
    const auto text = header(request.headers, "shell-callback");
    std::from_chars(text.data(), text.data() + text.size(), callback);
    fetched_callbacks_.push_back(callback);
    if (fetched_callbacks_.size() > kRememberedCallbacks) fetched_callbacks_.pop_front();
    call.command = percent_decode(header(request.headers, "shell-command"));
    key = header(request.headers, "shell-invoke-key");
    if (header(request.headers, "content-type").starts_with("application/octet-stream")) {
      call.payload = std::move(request.body);
    } else if (request.body.empty()) {
      call.payload = Json::object();
    } else {
      auto parsed = json::parse_bounded(as_text(request.body));
      if (parsed) {
        call.payload = std::move(*parsed);
      } else {
        decode_error = "the call's JSON payload does not parse: " + parsed.error().message;
      }
    }
    call.headers = std::move(request.headers);
    call.responder = std::make_shared<ReplyResponder>(*this, call.window_label, reply);
  }
  const auto decision = access()->check(
      access::CallFacts{call.command, call.window_label, call.webview_label, call.page_url, key}, invoke_key_);
  if (std::holds_alternative<access::Drop>(decision)) {
    // Keeps the custom-scheme request from hanging in the engine; the page's
    // transport ignores a 204 and the promise stays pending.
    if (reply && !via_message) reply(IpcResponse{204, "", {}, {}});
    return;
  }
  if (const auto* refused = std::get_if<access::Reject>(&decision)) return call.reject(refused->message);
  if (decode_error) return call.reject(*decode_error);
  if (const auto* service = std::get_if<access::ToService>(&decision)) {
    call.plugin = service->service;
    call.plugin_command = service->command;
  }
  if (!dispatch_guarded(call, [&] { return host_.dispatch(call); })) {
    call.reject(access::not_found_text(call.plugin.empty() ? call.command : call.plugin_command));
  }
}

}  // namespace quillet::shell::bridge
