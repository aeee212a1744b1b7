#pragma once
// The per-user application-configuration directory. The rules are pure functions of
// the environment, one per platform, so both are testable on any host; the build
// picks the one that applies.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::platform::appdirs {

// The environment values the rules look at; unset variables are nullopt.
struct Environment {
  std::optional<std::string> home;             // $HOME, or the password database's entry
  std::optional<std::string> xdg_config_home;  // $XDG_CONFIG_HOME
};

// Reads the calling process's environment.
Environment current_environment();

// Linux: $XDG_CONFIG_HOME when it is an absolute path, otherwise $HOME/.config.
std::optional<std::filesystem::path> linux_config_dir(const Environment& env);
// macOS: $HOME/Library/Application Support.
std::optional<std::filesystem::path> macos_config_dir(const Environment& env);
// The rule of the platform this program was built for.
std::optional<std::filesystem::path> config_dir(const Environment& env);

// The configuration directory of the application named by `identifier`
// (reverse-domain, e.g. "io.quillet.app"). Nullopt when no base directory can be
// found or the identifier is not a single plain path component.
std::optional<std::filesystem::path> app_config_dir(const Environment& env, std::string_view identifier);
std::optional<std::filesystem::path> app_config_dir(std::string_view identifier);

}  // namespace quillet::platform::appdirs
