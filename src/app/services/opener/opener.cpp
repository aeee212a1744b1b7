/*
 * Lets the page open URLs in external applications and reveal files in the file manager. Before
 * open_url hands an argument vector to the platform opener, it checks the URL and optional
 * application against service_scope with check_open_url. Deny entries are tried first, then allow
 * entries, and anything no allow entry matches is refused. reveal_item_in_dir resolves every path
 * before revealing any. page_access publishes the same scope to the page as JSON entries.
 */
#include "app/services/opener/opener.hpp"

#include <filesystem>
#include <span>
#include <system_error>

#include "platform/reveal/reveal.hpp"
#include "platform/spawn/opener_command.hpp"
#include "shell/app.hpp"
#include "util/glob/glob.hpp"

namespace quillet::embedded {
extern const std::span<const unsigned char> page_js_opener;
extern const std::span<const unsigned char> page_js_link_click;
}  // namespace quillet::embedded

namespace quillet::app::services::opener {

namespace {

Status open_url(const shell::Invocation& call) {
  auto url = shell::arg<std::string>(call, "url");
  if (!url) return url.error();
  // An absent "with" argument becomes nullopt, which only entries without an application
  // constraint accept.
  auto application = shell::optional_arg<std::string>(call, "with");
  if (!application) return application.error();
  // The command itself grants nothing extra: only the service-wide entries apply.
  if (auto allowed = check_open_url(service_scope(), *url, *application); !allowed) return allowed;
  // A failure the opener reports within its watch is the answer; success means the
  // system took the URL, not that a window showed it.
  return platform::run_opener(platform::open_url_argv(*url, *application), *url);
}

Status reveal_item_in_dir(const shell::Invocation& call) {
  auto paths = shell::arg<std::vector<std::string>>(call, "paths");
  if (!paths) return paths.error();
  std::vector<std::filesystem::path> resolved;
  for (const auto& path : *paths) {
    std::error_code error;
    // canonical needs the path to exist, so one missing path fails the whole call and nothing is
    // revealed.
    auto canonical = std::filesystem::canonical(path, error);
    // The system's text alone does not say which path it is about.
    if (error) return Error{path + ": " + error.message()};
    resolved.push_back(std::move(canonical));
  }
  return platform::reveal_in_file_manager(resolved);
}

class OpenerPlugin final : public shell::Plugin {
 public:
  OpenerPlugin() {
    commands_.on_pool("open_url", [](shell::App&, const shell::Invocation& call) { return open_url(call); });
    commands_.on_pool("reveal_item_in_dir",
                      [](shell::App&, const shell::Invocation& call) { return reveal_item_in_dir(call); });
  }

  std::string_view name() const override { return "opener"; }
  const shell::CommandTable& commands() const override { return commands_; }

  std::vector<shell::PageScript> page_scripts() const override {
    return {shell::PageScript::embedded("opener", embedded::page_js_opener),
            shell::PageScript::embedded("", embedded::page_js_link_click)};
  }

  shell::PageAccess page_access() const override {
    shell::PageAccess access{{"open_url", "reveal_item_in_dir"}, {}};
    for (const auto& entry : service_scope().allow) access.scope.allow.push_back(to_json(entry));
    for (const auto& entry : service_scope().deny) access.scope.deny.push_back(to_json(entry));
    return access;
  }

 private:
  // An entry with no application constraint gets no app key. A bool or a name becomes the JSON
  // value of app.
  static shell::Json to_json(const ScopeEntry& entry) {
    shell::Json json{{"url", entry.url}};
    if (const bool* any = std::get_if<bool>(&entry.application)) json["app"] = *any;
    if (const auto* name = std::get_if<std::string>(&entry.application)) json["app"] = *name;
    return json;
  }

  shell::CommandTable commands_;
};

}  // namespace

Scope service_scope() {
  Scope scope;
  // Allows mail, telephone and web links, each only when no application is named. The deny list
  // stays empty.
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

// Deny wins over allow: a URL matching both lists is refused, and so is one matching neither.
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
