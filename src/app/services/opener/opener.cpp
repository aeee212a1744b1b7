#include "app/services/opener/opener.hpp"

#include <filesystem>
#include <system_error>

#include "platform/reveal/reveal.hpp"
#include "platform/spawn/opener_command.hpp"
#include "platform/spawn/spawn.hpp"
#include "shell/app.hpp"
#include "util/glob/glob.hpp"

namespace quillet::app::services::opener {

namespace {

void open_url(const shell::Invocation& call) {
  auto url = shell::arg<std::string>(call, "url");
  if (!url) return call.reject(url.error());
  auto application = shell::optional_arg<std::string>(call, "with");
  if (!application) return call.reject(application.error());
  // The command itself grants nothing extra: only the service-wide entries apply.
  auto allowed = check_open_url(service_scope(), *url, *application);
  if (!allowed) return call.reject(allowed.error());
  auto started = platform::spawn_detached(platform::open_url_argv(*url, *application));
  if (!started) return call.reject(started.error());
  call.resolve(nullptr);
}

void reveal_item_in_dir(const shell::Invocation& call) {
  auto paths = shell::arg<std::vector<std::string>>(call, "paths");
  if (!paths) return call.reject(paths.error());
  std::vector<std::filesystem::path> resolved;
  for (const auto& path : *paths) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error) return call.reject(error.message());
    resolved.push_back(std::move(canonical));
  }
  auto shown = platform::reveal_in_file_manager(resolved);
  if (!shown) return call.reject(shown.error());
  call.resolve(nullptr);
}

class OpenerPlugin final : public shell::Plugin {
 public:
  std::string_view name() const override { return "opener"; }

  bool handle_command(shell::App& app, const shell::Invocation& call) override {
    if (call.plugin_command == "open_url") {
      app.tasks().spawn([call] { open_url(call); });
      return true;
    }
    if (call.plugin_command == "reveal_item_in_dir") {
      app.tasks().spawn([call] { reveal_item_in_dir(call); });
      return true;
    }
    return false;
  }
};

}  // namespace

Scope service_scope() {
  Scope scope;
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    scope.allow.push_back(ScopeEntry{pattern, std::monostate{}});
  }
  return scope;
}

bool entry_matches(const ScopeEntry& entry, std::string_view url, const std::optional<std::string>& application) {
  if (!glob::matches(entry.url, url)) return false;
  if (std::holds_alternative<std::monostate>(entry.application)) return !application.has_value();
  if (const bool* any = std::get_if<bool>(&entry.application)) return *any;
  return application.has_value() && *application == std::get<std::string>(entry.application);
}

Status check_open_url(const Scope& scope, const std::string& url, const std::optional<std::string>& application) {
  const auto refused = [&] {
    std::string message = "Not allowed to open url " + url;
    if (application) message += " with " + *application;
    return Error{message};
  };
  for (const auto& entry : scope.deny) {
    if (entry_matches(entry, url, application)) return refused();
  }
  for (const auto& entry : scope.allow) {
    if (entry_matches(entry, url, application)) return {};
  }
  return refused();
}

std::unique_ptr<shell::Plugin> make_plugin() { return std::make_unique<OpenerPlugin>(); }

}  // namespace quillet::app::services::opener
