#include "shell/bridge/gate.hpp"

#include <iostream>

namespace quillet::shell::bridge {

bool keys_equal(std::string_view expected, std::string_view received) {
  if (expected.size() != received.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    diff |= static_cast<unsigned char>(expected[i] ^ received[i]);
  }
  return diff == 0;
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
    if (!keys_equal(expected_key, received_key)) {
      // The keys themselves stay out of the log: the line records that a call was
      // dropped, never a secret.
      std::cerr << "__SHELL_INVOKE_KEY__ mismatch: dropped a call of " << call.command << std::endl;
      return {Verdict::Drop, {}};
    }
    if (call.command == kChannelFetch) return {Verdict::ToService, {}};
    return {Verdict::Reject, not_allowed(call.command)};
  }
};

}  // namespace

std::shared_ptr<CallGate> make_closed_gate() { return std::make_shared<ClosedGate>(); }

}  // namespace quillet::shell::bridge
