#pragma once
// Launch at login ("autostart"): enable, disable and is_enabled write, remove and test
// the platform's login file for the running executable. On Linux the entry is named
// after the identifier; an entry of this program under the earlier name (the product
// name) still counts, and enable or disable clears it away.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/plugin.hpp"

namespace quillet::app::services::autostart {

struct Settings {
  std::string app_name;  // names the file and labels the launch agent
  // The program started at login; when empty, the running executable resolved to its
  // canonical path at initialisation (a failure there ends start-up).
  std::optional<std::filesystem::path> program;
  std::vector<std::string> extra_arguments;
  // Names the desktop's autostart entry, so each build of the program has its own;
  // when empty, the app name does.
  std::string identifier;
};

std::unique_ptr<shell::Plugin> make_plugin(Settings settings);
// The program's own settings: its product name and identifier, the running
// executable, no arguments.
std::unique_ptr<shell::Plugin> make_plugin(const std::string& product_name, const std::string& identifier);

}  // namespace quillet::app::services::autostart
