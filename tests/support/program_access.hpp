#pragma once
// The program's access control as the program assembles it: the grants over the
// shell's built-in families and those each of the program's services declares.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/access/access_table.hpp"
#include "app/config/app_config.hpp"
#include "app/core/run.hpp"

namespace quillet::testing {

// What the program's eight services let the page use (making them has no effect;
// only their initialisation touches files and sockets).
inline std::vector<app::ServiceAccess> program_service_access() {
  auto config = app::build_app_config(app::deployment()).value();
  return app::page_access_of(app::make_services(config));
}

inline Result<std::shared_ptr<shell::access::AccessControl>> program_access_control(
    std::string_view web_host, std::string_view preview_host, std::string_view frontend_origin,
    std::vector<std::string> served_schemes = {"ipc"}) {
  return app::make_access_control(web_host, preview_host, frontend_origin, std::move(served_schemes),
                                  program_service_access());
}

}  // namespace quillet::testing
