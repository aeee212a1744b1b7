#pragma once
// Launch at login. On macOS a per-user launch agent (~/Library/LaunchAgents/<name>.plist)
// tells launchd to run the program at login; on Linux an XDG autostart desktop entry
// (~/.config/autostart/<identifier>.desktop) does the same for the session manager.
// The file on disk is the only state: enabled means "the file exists".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/core/result.hpp"

namespace quillet::platform {

// The launch agent property list, byte for byte (no line feed after the last line).
std::string launch_agent_plist(std::string_view label, const std::vector<std::string>& program_arguments);

// One Exec= value: each argument quoted where the Desktop Entry rules require it,
// '%' doubled, then escaped as a string value.
std::string desktop_exec_value(const std::vector<std::string>& program_arguments);
// The XDG autostart desktop entry.
std::string xdg_autostart_entry(std::string_view name, const std::vector<std::string>& program_arguments);

// $HOME, else the password database's entry for this user.
Result<std::filesystem::path> home_directory();

// An entry an earlier version wrote under another name. It is this program's only
// when its Exec line is the one this program writes; another installation's entry of
// that name is left alone.
struct EarlierAutostartFile {
  std::filesystem::path file;
  std::string exec_line;  // "Exec=..." as this program writes it
};

struct AutostartFile {
  std::filesystem::path folder;  // created when missing
  std::filesystem::path file;
  std::string content;
  unsigned folder_mode = 0777;  // before the umask
  bool create_parents = false;  // whether folders above `folder` may be created too
  std::optional<EarlierAutostartFile> earlier;
};

// ~/Library/LaunchAgents/<name>.plist; the folder is created one level only.
Result<AutostartFile> launch_agent_file(std::string_view name, const std::vector<std::string>& program_arguments);
// $XDG_CONFIG_HOME (when absolute) or ~/.config, then autostart/<identifier>.desktop,
// so that each build of the program (its own identifier) has its own entry. Earlier
// versions named it <name>.desktop, a name all builds shared: that one is found too.
// An empty or unusable identifier falls back to <name>.desktop.
Result<AutostartFile> xdg_autostart_file(std::string_view name, std::string_view identifier,
                                         const std::vector<std::string>& program_arguments);
// The one this platform's login mechanism reads.
Result<AutostartFile> platform_autostart_file(std::string_view name, std::string_view identifier,
                                              const std::vector<std::string>& program_arguments);

// Creates the folder if needed, then writes the content in one write to the file
// (created with 0666 before the umask, truncated if present).
Status write_autostart_file(const AutostartFile& entry);
// Removes the file; a missing file is not an error.
Status remove_autostart_file(const std::filesystem::path& file);
bool autostart_file_exists(const std::filesystem::path& file);

// The commands' operations: the entry under its own name, and this program's entry
// under the earlier name, which enable moves to the new name and disable removes.
Status enable_autostart(const AutostartFile& entry);
Status disable_autostart(const AutostartFile& entry);
bool autostart_enabled(const AutostartFile& entry);

}  // namespace quillet::platform
