/*
 * Answers a call through its responder and builds the bridge's fixed error texts; raw_arg finds an
 * argument's JSON and leaves an absent key for its callers to judge.
 */
#include "shell/invoke.hpp"


namespace quillet::shell {

// When the call has no responder, nobody receives the answer and each of the three answer methods
// does nothing.
void Invocation::resolve(Json value) const {
  if (responder) responder->resolve(std::move(value));
}
void Invocation::resolve_bytes(Bytes bytes) const {
  if (responder) responder->resolve_bytes(std::move(bytes));
}
void Invocation::reject(const std::string& message) const {
  if (responder) responder->reject(Json(message));
}

// For key "path", command "open" and reason "expected a string, got number", the result is:
// invalid args `path` for command `open`: expected a string, got number.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return std::string("invalid args `").append(key).append("` for command `").append(command).append("`: ").append(reason);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return std::string("command ").append(command).append(" missing required key ").append(key);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return std::string("command ")
      .append(command)
      .append(" expected a value for key ")
      .append(key)
      .append(" but the IPC call used a bytes payload");
}

// For "plugin:updater|check" with plugin "updater", the result is "check"; the view points into
// the call.
std::string_view short_command(const Invocation& call) {
  return call.plugin.empty() ? std::string_view(call.command) : std::string_view(call.plugin_command);
}

Result<const Json*> raw_arg(const Invocation& call, std::string_view key) {
  auto command = short_command(call);
  if (std::holds_alternative<Bytes>(call.payload)) {
    return Error{invalid_args(key, command, bytes_payload(command, key))};
  }
  const Json& payload = std::get<Json>(call.payload);
  if (!payload.is_object()) return Error{invalid_args(key, command, missing_key(command, key))};
  auto found = payload.find(key);
  // An absent key is not an error here: arg turns it into the missing-key text, and optional_arg
  // turns it into nullopt.
  if (found == payload.end()) return static_cast<const Json*>(nullptr);
  return &*found;
}

}  // namespace quillet::shell
