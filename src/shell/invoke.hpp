#pragma once
// A command call from the page as native code sees it, its answer, and the argument
// decoding with the bridge's fixed error texts.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/json_value.hpp"
#include "util/core/result.hpp"

namespace quillet::shell {

using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;
using InvokePayload = std::variant<Json, Bytes>;

// Delivers the one answer of a call. Implementations post delivery to the page's
// thread and ignore anything after the first answer.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(Json value) = 0;
  virtual void resolve_bytes(Bytes bytes) = 0;
  virtual void reject(Json error) = 0;
};

struct Invocation {
  std::string command;         // full name: "plugin:updater|check" or "set_tray_title"
  std::string plugin;          // "updater" for plugin commands, empty otherwise
  std::string plugin_command;  // "check" for plugin commands, empty otherwise
  InvokePayload payload = Json::object();
  std::map<std::string, std::string> headers;  // request headers, names lower case
  std::string window_label = "main";
  std::string webview_label = "main";
  std::string page_url;
  std::shared_ptr<Responder> responder;

  void resolve(Json value = nullptr) const;
  void resolve_bytes(Bytes bytes) const;
  void reject(const std::string& message) const;
  void reject(const Error& error) const { reject(error.message); }
};

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// "command {command} missing required key {key}"
std::string missing_key(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload(std::string_view command, std::string_view key);

// The command name as the argument errors name it: the part after "|" for plugin commands.
std::string_view short_command(const Invocation& call);

// The raw JSON value under `key`, or nullptr when absent; fails on a bytes payload or
// a payload that is not an object.
Result<const Json*> raw_arg(const Invocation& call, std::string_view key);

// Required argument: only an absent key fails with the missing-key text; null is a
// value like any other and fails unless T takes it. A value that does not fit T
// (mistyped, out of range, not whole) fails with the invalid-args text and the reason.
template <class T>
Result<T> arg(const Invocation& call, std::string_view key) {
  auto raw = raw_arg(call, key);
  if (!raw) return raw.error();
  const Json* value = *raw;
  if (value == nullptr) {
    auto command = short_command(call);
    return Error{invalid_args(key, command, missing_key(command, key))};
  }
  auto decoded = json_as<T>(*value);
  if (!decoded) return Error{invalid_args(key, short_command(call), decoded.error().message)};
  return decoded;
}

// Optional argument: absent or null gives nullopt.
template <class T>
Result<std::optional<T>> optional_arg(const Invocation& call, std::string_view key) {
  auto raw = raw_arg(call, key);
  if (!raw) return raw.error();
  const Json* value = *raw;
  if (value == nullptr || value->is_null()) return std::optional<T>{};
  auto decoded = json_as<T>(*value);
  if (!decoded) return Error{invalid_args(key, short_command(call), decoded.error().message)};
  return std::optional<T>(std::move(*decoded));
}

}  // namespace quillet::shell
