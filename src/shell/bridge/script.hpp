#pragma once
// Page-side scripts: JSON values written as script literals, and the scripts the
// bridge injects into every page.

#include <cstdint>
#include <string>
#include <vector>

#include "shell/invoke.hpp"

namespace quillet::shell::bridge {

// A JSON value as a script literal: ASCII only (so no line separator can end the
// statement), malformed UTF-8 replaced rather than thrown on.
std::string to_script(const Json& value);
// Bytes as a script expression that evaluates to an ArrayBuffer.
std::string bytes_script(const Bytes& bytes);
// "window.__SHELL_INTERNALS__.runCallback(id, <data>)" guarded for pages without the
// bridge; `data_script` is already a script expression.
std::string run_callback_script(uint32_t id, const std::string& data_script);

// The core page scripts in injection order: the transport (carrying `invoke_key` and
// the name of its message handler, which appear nowhere else in the page's world) and
// the event internals.
std::string transport_script(const std::string& invoke_key, const std::string& message_handler,
                             const std::string& window_label);
// The relay of raw message envelopes, for the bridge's own script world.
std::string relay_script(const std::string& invoke_key);
// The core API: `__SHELL__` with its core namespaces and the event internals.
std::string core_api_script();
// The `log` namespace, which the shell provides itself: no service answers it.
std::string log_api_script();

}  // namespace quillet::shell::bridge
