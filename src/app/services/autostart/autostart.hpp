#pragma once
// Launch at login ("autostart"): enable, disable and is_enabled write, remove and test
// the platform's login file for the running executable.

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
};

std::unique_ptr<shell::Plugin> make_plugin(Settings settings);
// The program's own settings: its product name, the running executable, no arguments.
std::unique_ptr<shell::Plugin> make_plugin(const std::string& product_name);

}  // namespace quillet::app::services::autostart
