#pragma once
// The access control as the bridge's call gate: the bridge asks, the engine decides.

#include <memory>

#include "shell/access/access.hpp"
#include "shell/bridge/gate.hpp"

namespace quillet::app {

std::shared_ptr<shell::bridge::CallGate> make_access_gate(std::shared_ptr<const shell::access::AccessControl> control);

}  // namespace quillet::app
