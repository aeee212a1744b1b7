#pragma once
// The compiled-in access rules of Quillet: which commands the page may call and from
// which origins. The grants over the shell's built-in families are written here; each
// service declares its own (and its service-wide scope) in its folder.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/access/access.hpp"
#include "shell/plugin.hpp"
#include "util/core/result.hpp"

namespace quillet::app {

// What one service lets the page use.
struct ServiceAccess {
  std::string name;
  shell::PageAccess access;
};
std::vector<ServiceAccess> page_access_of(const std::vector<std::unique_ptr<shell::Plugin>>& services);

// The granted command names, "plugin:<service>|<command>", sorted: the built-in
// families' and the services' (121 with the program's eight services).
std::vector<std::string> granted_command_names(const std::vector<ServiceAccess>& services);

// Every granted name gets three entries for the window `main`: local; remote on the
// web host over HTTPS; remote on the preview host over HTTPS. A host may carry a
// ":port" (test builds). Fails when a host does not make a valid pattern.
Result<shell::access::GrantTable> build_granted_table(std::string_view web_host, std::string_view preview_host,
                                                      const std::vector<ServiceAccess>& services);

// The services' own scopes, by service name (the opener's URLs).
shell::access::ServiceScopes build_service_scopes(const std::vector<ServiceAccess>& services);

// The program's access control: the table above, an empty denied table, the service
// scopes, and locality from the front-end origin (for example "https://app.quillet.io/")
// plus the schemes the shell serves itself (the bridge's IPC scheme).
Result<std::shared_ptr<shell::access::AccessControl>> make_access_control(std::string_view web_host,
                                                                           std::string_view preview_host,
                                                                           std::string_view frontend_origin,
                                                                           std::vector<std::string> served_schemes,
                                                                           const std::vector<ServiceAccess>& services);

}  // namespace quillet::app
