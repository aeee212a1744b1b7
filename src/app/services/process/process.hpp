#pragma once
// Process control ("process"): exit with a status through the normal exit path, and
// restart (relaunch once the exit hooks ran, then exit 0).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/plugin.hpp"

namespace quillet::app::services::process {

struct Settings {
  // The executable to relaunch from; the running one when empty.
  std::optional<std::filesystem::path> executable;
};

std::unique_ptr<shell::Plugin> make_plugin(Settings settings = {});

// The CFBundleExecutable string of an Info.plist document, entities decoded; nullopt
// when absent or when it is not a plain file name.
std::optional<std::string> bundle_executable_name(std::string_view info_plist);

// What a restart starts: inside an application bundle (".../Contents/MacOS/<exe>")
// the executable that Contents/Info.plist names (an update may have renamed it),
// otherwise `executable` itself.
std::filesystem::path relaunch_program(const std::filesystem::path& executable);

}  // namespace quillet::app::services::process
