/*
 * Resolves the per-user configuration directory. current_environment takes one snapshot of HOME
 * and XDG_CONFIG_HOME, using the password database when HOME is unset or empty, and the
 * per-platform rules turn that snapshot into a path without reading the process again.
 * app_config_dir appends the identifier as a single component after rejecting values that could
 * leave the base.
 */
#include "platform/appdirs/appdirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quillet::platform::appdirs {

namespace {

// Keeps unset apart from empty: an unset variable gives nullopt, an empty one gives an empty
// string, and callers decide what empty means.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The home directory from the password database, for processes started without $HOME.
std::optional<std::string> passwd_home() {
  // sysconf returns -1 when there is no fixed limit, so a 16384-byte buffer is used in that case.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

std::optional<std::filesystem::path> home_dir(const Environment& env) {
  // An empty HOME counts as none; otherwise an empty path joined with ".config" would give the
  // relative path ".config".
  if (!env.home || env.home->empty()) return std::nullopt;
  return std::filesystem::path(*env.home);
}

}  // namespace

Environment current_environment() {
  Environment env;
  env.home = env_value("HOME");
  if (!env.home || env.home->empty()) env.home = passwd_home();
  env.xdg_config_home = env_value("XDG_CONFIG_HOME");
  return env;
}

std::optional<std::filesystem::path> linux_config_dir(const Environment& env) {
  // A relative XDG_CONFIG_HOME is invalid by the base-directory rules and ignored.
  if (env.xdg_config_home && !env.xdg_config_home->empty() && env.xdg_config_home->front() == '/') {
    return std::filesystem::path(*env.xdg_config_home);
  }
  auto home = home_dir(env);
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::optional<std::filesystem::path> macos_config_dir(const Environment& env) {
  auto home = home_dir(env);
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support";
}

std::optional<std::filesystem::path> config_dir(const Environment& env) {
#ifdef __APPLE__
  return macos_config_dir(env);
#else
  return linux_config_dir(env);
#endif
}

std::optional<std::filesystem::path> app_config_dir(const Environment& env, std::string_view identifier) {
  // The identifier names one directory; it must never lead outside the base.
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  auto base = config_dir(env);
  if (!base) return std::nullopt;
  return *base / std::string(identifier);
}

std::optional<std::filesystem::path> app_config_dir(std::string_view identifier) {
  return app_config_dir(current_environment(), identifier);
}

}  // namespace quillet::platform::appdirs
