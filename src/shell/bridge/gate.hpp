#pragma once
// The decision every page call passes before anything runs. The access engine
// implements CallGate; the bridge only acts on its verdict.

#include <memory>
#include <string>
#include <string_view>

#include "shell/invoke.hpp"

namespace quillet::shell::bridge {

enum class Verdict {
  ToService,  // hand to the named service
  ToApp,      // hand to the program's own command handler
  Reject,     // answer with `error`
  Drop,       // no answer of any kind (wrong invoke key)
};

struct Decision {
  Verdict verdict = Verdict::Reject;
  std::string error;
};

class CallGate {
 public:
  virtual ~CallGate() = default;
  // `expected_key` is this process's invoke key, `received_key` the call's.
  virtual Decision check(const Invocation& call, std::string_view expected_key,
                         std::string_view received_key) const = 0;
};

// Compares two keys in time that depends only on their lengths.
bool keys_equal(std::string_view expected, std::string_view received);

// What the shell uses until the program installs its access table: the key is
// checked, the channel fetch passes, everything else is refused as not allowed.
std::shared_ptr<CallGate> make_closed_gate();

// "Command {name} not allowed by ACL" / "Command {name} not found"
std::string not_allowed(std::string_view command);
std::string not_found(std::string_view command);

// The one command that always passes the check: fetching held channel data.
inline constexpr std::string_view kChannelFetch = "plugin:__SHELL_CHANNEL__|fetch";

}  // namespace quillet::shell::bridge
