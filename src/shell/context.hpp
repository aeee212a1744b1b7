#pragma once
// The compiled-in application context handed to the shell: built once on the
// context-creation thread, read-only afterwards.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/image.hpp"
#include "shell/window.hpp"

namespace quillet::shell {

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;  // created when the event loop is ready
  std::string frontend_origin;        // e.g. "https://app.quillet.io/"
  std::map<std::string, nlohmann::json> plugin_config;
  // The order of the services' namespaces of `__SHELL__` in every page.
  std::vector<std::string> script_namespaces;
  Image default_window_icon;
};

}  // namespace quillet::shell
