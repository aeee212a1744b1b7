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

// The core page scripts in injection order: the transport (carrying `invoke_key`,
// which appears nowhere else in the page's world) and the event internals.
std::string transport_script(const std::string& invoke_key, const std::string& window_label);
// The relay of the message-handler fallback, for the bridge's own script world.
std::string relay_script(const std::string& invoke_key);
// The nine global API scripts: the core namespaces, then one per service namespace.
std::vector<std::string> global_api_scripts();
// The link-click handler and the notification replacement, when they are built in.
std::vector<std::string> service_page_scripts();

}  // namespace quillet::shell::bridge
