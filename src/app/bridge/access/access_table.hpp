#pragma once
// The compiled-in access rules of Quillet: which platform-service commands the page
// may call, from which origins, and the opener's URL scope.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/access/access.hpp"
#include "util/core/result.hpp"

namespace quillet::app {

// The 121 granted command names, "plugin:<service>|<command>", sorted.
std::vector<std::string> granted_command_names();

// Every granted name gets three entries for the window `main`: local; remote on the
// web host over HTTPS; remote on the preview host over HTTPS. A host may carry a
// ":port" (test builds). Fails when a host does not make a valid pattern.
Result<shell::access::GrantTable> build_granted_table(std::string_view web_host, std::string_view preview_host);

// The opener may open mailto:, tel:, http: and https: URLs; nothing is denied.
shell::access::ServiceScopes build_service_scopes();

// The program's access control: the table above, an empty denied table, the service
// scopes, and locality from the front-end origin (for example "https://app.quillet.io/")
// plus the schemes the shell serves itself (the bridge's IPC scheme).
Result<std::shared_ptr<shell::access::AccessControl>> make_access_control(std::string_view web_host,
                                                                           std::string_view preview_host,
                                                                           std::string_view frontend_origin,
                                                                           std::vector<std::string> served_schemes);

}  // namespace quillet::app
