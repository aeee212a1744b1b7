#pragma once
// The "updater" service: the page's check / download / install /
// download_and_install commands over the update engine. Update records and
// downloaded bytes live in the calling window's resource table.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/services/updater/platform_words.hpp"
#include "shell/plugin.hpp"

namespace quillet::platform::privileged {
class Replacer;
}

namespace quillet::app::services::updater {

class Engine;

struct PluginOptions {
  // The update engine; when null, the module beside the executable, opened the first
  // time a command needs it (see engine_loader.hpp). Must outlive the plugin.
  const Engine* engine = nullptr;
  // The running executable (bundle location); the process's own when unset.
  std::optional<std::filesystem::path> executable;
  // Extra trusted CA file of a test or demo build; empty in the shipped program.
  std::string extra_ca_file;
  // Replacement with administrator rights; the platform's default when null. Must
  // outlive the plugin.
  platform::privileged::Replacer* privileged = nullptr;
  // The manifest keys this copy looks for; the build's platform when unset.
  std::optional<PlatformWords> platform;
};

std::unique_ptr<shell::Plugin> make_plugin(PluginOptions options = {});
// The program's service: the running executable, the platform's privileged replacer,
// the deployment's trusted certificate file (empty in the shipped program) and its
// platform words.
std::unique_ptr<shell::Plugin> make_plugin(std::string_view trusted_certificate_file, PlatformWords platform);

}  // namespace quillet::app::services::updater
