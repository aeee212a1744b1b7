/*
 * Checks how the per-user configuration folder is chosen. The Linux and macOS rules are pure
 * functions of a given home and XDG value. app_config_dir adds one validated folder name on top of
 * the host platform's rule. The last test checks current_environment against real process
 * variables, restoring them afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/appdirs/appdirs.hpp"

namespace appdirs = quillet::platform::appdirs;

// An absolute XDG_CONFIG_HOME wins even without a home. Otherwise the result is home plus
// ".config", with an empty or relative XDG value ignored. With neither an absolute XDG value nor a
// non-empty home there is no folder.
TEST(AppDirs, LinuxRule) {
  struct Case {
    std::optional<std::string> home, xdg;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"/home/ann", std::nullopt, "/home/ann/.config"},
      {"/home/ann", "/srv/conf", "/srv/conf"},
      {"/home/ann", "", "/home/ann/.config"},
      {"/home/ann", "relative/conf", "/home/ann/.config"},  // not absolute: ignored
      {std::nullopt, "/srv/conf", "/srv/conf"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto dir = appdirs::linux_config_dir({c.home, c.xdg});
    // The path is turned into an optional string so that a missing folder and a wrong path are
    // compared the same way.
    EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, c.expected)
        << c.home.value_or("<unset>") << " / " << c.xdg.value_or("<unset>");
  }
}

// On macOS the XDG value is never used: only a non-empty home gives a folder, under
// Library/Application Support.
TEST(AppDirs, MacRule) {
  EXPECT_EQ(appdirs::macos_config_dir({"/Users/ann", "/ignored"})->string(), "/Users/ann/Library/Application Support");
  EXPECT_FALSE(appdirs::macos_config_dir({std::nullopt, "/x"}).has_value());
  EXPECT_FALSE(appdirs::macos_config_dir({"", std::nullopt}).has_value());
}

TEST(AppDirs, IdentifierNamesOneDirectory) {
  appdirs::Environment env{"/home/ann", std::nullopt};
#ifdef __APPLE__
  const std::string base = "/home/ann/Library/Application Support/";
#else
  const std::string base = "/home/ann/.config/";
#endif
  EXPECT_EQ(appdirs::app_config_dir(env, "io.quillet.app")->string(), base + "io.quillet.app");
  using namespace std::string_view_literals;
  // The sv literals keep "a\0b" three bytes long; a plain string literal would stop at the NUL.
  // The identifier must be exactly one ordinary path component, so empty, "." and "..", any '/'
  // and an embedded NUL are all refused.
  for (std::string_view bad : {""sv, "."sv, ".."sv, "a/b"sv, "../x"sv, "a\0b"sv}) {
    EXPECT_FALSE(appdirs::app_config_dir(env, bad).has_value()) << bad;
  }
}

TEST(AppDirs, ReadsTheProcessEnvironment) {
  // Both variables are saved first, as set or unset, so the end of the test can put the process
  // environment back as it found it.
  std::optional<std::string> saved_home, saved_xdg;
  if (const char* h = std::getenv("HOME")) saved_home = h;
  if (const char* x = std::getenv("XDG_CONFIG_HOME")) saved_xdg = x;
  setenv("HOME", "/home/test-user", 1);
  setenv("XDG_CONFIG_HOME", "/tmp/test-xdg", 1);
  auto env = appdirs::current_environment();
  EXPECT_EQ(env.home, "/home/test-user");
  EXPECT_EQ(env.xdg_config_home, "/tmp/test-xdg");
  // Without $HOME the password database still names a home directory.
  unsetenv("HOME");
  EXPECT_TRUE(appdirs::current_environment().home.has_value());
  // A variable that was set is restored to its old value; one that was unset is unset again.
  saved_home ? setenv("HOME", saved_home->c_str(), 1) : unsetenv("HOME");
  saved_xdg ? setenv("XDG_CONFIG_HOME", saved_xdg->c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
}
