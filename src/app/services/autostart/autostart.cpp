/*
 * Serves the page's enable, disable and is_enabled commands for launch at login, each run on the
 * pool. Every call rebuilds the platform's autostart file description from the settings and hands
 * it to the platform layer. Initialisation fills in the program path from the running executable
 * when the settings give none, so the commands see a program only after initialize has run. Enable
 * also refuses a program path that does not exist or is not absolute.
 */
#include "app/services/autostart/autostart.hpp"

#include <span>

#include "platform/autostart/autostart.hpp"
#include "platform/spawn/spawn.hpp"
#include "shell/app.hpp"

namespace quillet::embedded {
extern const std::span<const unsigned char> page_js_autostart;
}  // namespace quillet::embedded

namespace quillet::app::services::autostart {

namespace {

class AutostartPlugin final : public shell::Plugin {
 public:
  explicit AutostartPlugin(Settings settings) : settings_(std::move(settings)) {
    // Each reads the settings as initialisation left them; the file work runs off the loop.
    commands_.on_pool("enable", [this](shell::App&, const shell::Invocation&) -> Status {
      auto file = autostart_file();
      if (!file) return file.error();
      return enable(settings_, *file);
    });
    commands_.on_pool("disable", [this](shell::App&, const shell::Invocation&) -> Status {
      auto file = autostart_file();
      if (!file) return file.error();
      return platform::disable_autostart(*file);
    });
    commands_.on_pool("is_enabled", [this](shell::App&, const shell::Invocation&) -> Result<bool> {
      auto file = autostart_file();
      if (!file) return file.error();
      return platform::autostart_enabled(*file);
    });
  }

  std::string_view name() const override { return "autostart"; }

  Status initialize(shell::App& app, const shell::Json& config) override {
    (void)app;
    (void)config;
    // Settings that already name a program keep it. Only an absent one is resolved, and a failure
    // to resolve is returned as the initialisation error.
    if (settings_.program) return {};
    auto executable = platform::current_executable();
    if (!executable) return executable.error();
    settings_.program = *executable;
    return {};
  }

  const shell::CommandTable& commands() const override { return commands_; }

  std::vector<shell::PageScript> page_scripts() const override {
    return {shell::PageScript::embedded("autostart", embedded::page_js_autostart)};
  }
  shell::PageAccess page_access() const override { return {{"disable", "enable", "is_enabled"}, {}}; }

 private:
  // Builds the login command line: the program path first (an empty path if none was set), then
  // the extra arguments in order. For example, program /usr/bin/q with extra {"--hidden"} gives
  // {"/usr/bin/q", "--hidden"}.
  static std::vector<std::string> program_arguments(const Settings& settings) {
    std::vector<std::string> arguments{settings.program.value_or(std::filesystem::path()).string()};
    arguments.insert(arguments.end(), settings.extra_arguments.begin(), settings.extra_arguments.end());
    return arguments;
  }

  // Checks existence before absoluteness. With the error_code overload, a failing exists() returns
  // false, so an unreadable location reports that the path doesn't exist.
  static Status enable(const Settings& settings, const platform::AutostartFile& file) {
    const auto program = settings.program.value_or(std::filesystem::path());
    std::error_code error;
    if (!std::filesystem::exists(program, error)) return Error{"app path doesn't exist: " + program.string()};
    if (!program.is_absolute()) return Error{"app path is not absolute: " + program.string()};
    return platform::enable_autostart(file);
  }

  // Rebuilt on each command rather than cached, so every call uses the settings as they stand now:
  // app name, identifier and the full command line.
  Result<platform::AutostartFile> autostart_file() const {
    return platform::platform_autostart_file(settings_.app_name, settings_.identifier, program_arguments(settings_));
  }

  Settings settings_;
  shell::CommandTable commands_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_plugin(Settings settings) {
  return std::make_unique<AutostartPlugin>(std::move(settings));
}

// Fills only the app name and identifier: no program, so initialisation resolves it, and no extra
// arguments.
std::unique_ptr<shell::Plugin> make_plugin(const std::string& product_name, const std::string& identifier) {
  return make_plugin(Settings{product_name, std::nullopt, {}, identifier});
}

}  // namespace quillet::app::services::autostart
