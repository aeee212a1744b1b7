#pragma once
// External links ("opener"): open_url hands allowed URLs to the system's default
// application; reveal_item_in_dir shows files selected in the file manager.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/plugin.hpp"

namespace quillet::app::services::opener {

struct ScopeEntry {
  std::string url;  // glob over the whole URL: "*" matches any run, "/" included
  // Absent: matches only calls without an application. A boolean: matches any call
  // (true) or none (false). A name: matches calls naming exactly that application.
  std::variant<std::monostate, bool, std::string> application;
};

struct Scope {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

// The opener's service-wide entries, the one place they are written (the service hands
// them to the program's access table too): mail, telephone and web URLs in the default
// application; nothing denied.
Scope service_scope();

bool entry_matches(const ScopeEntry& entry, std::string_view url, const std::optional<std::string>& application);
// Deny entries first, then allow entries; fails with "Not allowed to open url {url}"
// (and " with {application}" when the call named one).
Status check_open_url(const Scope& scope, const std::string& url, const std::optional<std::string>& application);

std::unique_ptr<shell::Plugin> make_plugin();

}  // namespace quillet::app::services::opener
