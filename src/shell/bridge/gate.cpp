/*
 * Provides the key check and error texts used by every call gate, and the closed gate the shell
 * runs with before an access table exists. The closed gate checks the invoke key first, then lets
 * only the channel fetch through to its service and rejects every other command as not allowed.
 */
#include "shell/bridge/gate.hpp"

#include <iostream>

#include "shell/access/invoke_key.hpp"

namespace quillet::shell::bridge {

bool keys_equal(std::string_view expected, std::string_view received) {
  // Forwards to the access module, so the bridge and the access engine compare keys the same way.
  return access::keys_equal(expected, received);
}

std::string not_allowed(std::string_view command) {
  return std::string("Command ").append(command).append(" not allowed by ACL");
}

std::string not_found(std::string_view command) {
  return std::string("Command ").append(command).append(" not found");
}

namespace {

class ClosedGate final : public CallGate {
 public:
  Decision check(const Invocation& call, std::string_view expected_key,
                 std::string_view received_key) const override {
    // The key is checked before the command, so a call with the wrong key is dropped silently
    // (only a line on stderr) even when it names the channel fetch.
    if (!keys_equal(expected_key, received_key)) {
      std::cerr << access::key_mismatch_line(expected_key, received_key) << std::endl;
      return {Verdict::Drop, {}};
    }
    // Only an exact match with kChannelFetch passes, with an empty error text; any other name gets
    // the ACL refusal text.
    if (call.command == kChannelFetch) return {Verdict::ToService, {}};
    return {Verdict::Reject, not_allowed(call.command)};
  }
};

}  // namespace

std::shared_ptr<CallGate> make_closed_gate() { return std::make_shared<ClosedGate>(); }

}  // namespace quillet::shell::bridge
