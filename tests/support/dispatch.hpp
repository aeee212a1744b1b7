#pragma once
// Hands a call to its service as the bridge does once the access check admitted it.

#include "shell/app.hpp"

namespace quillet::testing {

// False when no service has the command (the bridge would answer "not found").
inline bool dispatch_admitted(shell::App& app, const shell::Invocation& call) {
  return !call.plugin.empty() && app.dispatch(call);
}

}  // namespace quillet::testing
