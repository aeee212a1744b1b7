#include "app/services/autostart/autostart.hpp"

#include "platform/autostart/autostart.hpp"
#include "platform/spawn/spawn.hpp"
#include "shell/app.hpp"

namespace quillet::app::services::autostart {

namespace {

class AutostartPlugin final : public shell::Plugin {
 public:
  explicit AutostartPlugin(Settings settings) : settings_(std::move(settings)) {}

  std::string_view name() const override { return "autostart"; }

  Status initialize(shell::App& app, const shell::Json& config) override {
    (void)app;
    (void)config;
    if (settings_.program) return {};
    auto executable = platform::current_executable();
    if (!executable) return executable.error();
    settings_.program = *executable;
    return {};
  }

  bool handle_command(shell::App& app, const shell::Invocation& call) override {
    const auto& command = call.plugin_command;
    if (command != "enable" && command != "disable" && command != "is_enabled") return false;
    app.tasks().spawn([call, settings = settings_] {
      auto file = platform::platform_autostart_file(settings.app_name, program_arguments(settings));
      if (!file) return call.reject(file.error());
      if (call.plugin_command == "enable") {
        auto status = enable(settings, *file);
        return status ? call.resolve(nullptr) : call.reject(status.error());
      }
      if (call.plugin_command == "disable") {
        auto status = platform::remove_autostart_file(file->file);
        return status ? call.resolve(nullptr) : call.reject(status.error());
      }
      call.resolve(platform::autostart_file_exists(file->file));
    });
    return true;
  }

 private:
  static std::vector<std::string> program_arguments(const Settings& settings) {
    std::vector<std::string> arguments{settings.program.value_or(std::filesystem::path()).string()};
    arguments.insert(arguments.end(), settings.extra_arguments.begin(), settings.extra_arguments.end());
    return arguments;
  }

  static Status enable(const Settings& settings, const platform::AutostartFile& file) {
    const auto program = settings.program.value_or(std::filesystem::path());
    std::error_code error;
    if (!std::filesystem::exists(program, error)) return Error{"app path doesn't exist: " + program.string()};
    if (!program.is_absolute()) return Error{"app path is not absolute: " + program.string()};
    return platform::write_autostart_file(file);
  }

  Settings settings_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_plugin(Settings settings) {
  return std::make_unique<AutostartPlugin>(std::move(settings));
}

std::unique_ptr<shell::Plugin> make_plugin(const std::string& product_name) {
  return make_plugin(Settings{product_name, std::nullopt, {}});
}

}  // namespace quillet::app::services::autostart
