/*
 * Keeps the deep-link URLs handed over by the system and exposes them to the page. At
 * initialisation, start-up arguments in the configured schemes are picked out and posted to the
 * loop. handle_open_urls parses the URLs, emits the event with their serialised forms and replaces
 * the plugin's stored list. That list lives in a shared State behind a mutex, so get_current tasks
 * on the pool and the main thread never see it half-written. The register commands only check
 * their argument and then fail.
 */
#include "app/services/deep_link/deep_link.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <span>

#include "shell/app.hpp"
#include "util/url/url.hpp"

namespace quillet::embedded {
extern const std::span<const unsigned char> page_js_deep_link;
}  // namespace quillet::embedded

namespace quillet::app::services::deep_link {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

class DeepLinkPlugin final : public shell::Plugin {
 public:
  DeepLinkPlugin() {
    // Answers null before the first hand-over and an array of hrefs afterwards. The lambda copies
    // the shared_ptr, so the State stays alive while any such task runs.
    commands_.on_pool("get_current", [state = state_](shell::App&, const shell::Invocation&) -> Result<shell::Json> {
      std::lock_guard lock(state->mutex);
      if (!state->current) return shell::Json(nullptr);
      auto urls = shell::Json::array();
      for (const auto& url : *state->current) urls.push_back(url.href());
      return urls;
    });
    // The system registers the scheme from the desktop entry; a page cannot.
    for (const char* command : {"register", "unregister", "is_registered"}) {
      // A missing or non-string protocol fails with the argument error first. A valid one still
      // fails as unsupported.
      commands_.on_pool(command, [](shell::App&, const shell::Invocation& call) -> Status {
        auto protocol = shell::arg<std::string>(call, "protocol");
        if (!protocol) return protocol.error();
        return Error{"unsupported platform"};
      });
    }
  }

  std::string_view name() const override { return "deep-link"; }

  Status initialize(shell::App& app, const shell::Json& config) override {
    // Started to open URLs: they are handed over once the loop runs, like any other.
    auto urls = urls_in_args(app.args(), configured_schemes(config));
    // The URL list is copied into the posted task. An empty list posts nothing.
    if (!urls.empty()) app.loop().post([&app, urls] { handle_open_urls(app, urls); });
    return {};
  }

  const shell::CommandTable& commands() const override { return commands_; }

  std::vector<shell::PageScript> page_scripts() const override {
    return {shell::PageScript::embedded("deepLink", embedded::page_js_deep_link)};
  }
  shell::PageAccess page_access() const override { return {{"get_current"}, {}}; }

  void replace_current(std::vector<quillet::url::Url> urls) {
    std::lock_guard lock(state_->mutex);
    state_->current = std::move(urls);
  }

 private:
  // Shared with get_current tasks, which may outlive the plugin at exit.
  struct State {
    std::mutex mutex;
    std::optional<std::vector<quillet::url::Url>> current;  // null until the first hand-over
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  shell::CommandTable commands_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_plugin() { return std::make_unique<DeepLinkPlugin>(); }

void handle_open_urls(shell::App& app, std::vector<std::string> urls) {
  std::vector<quillet::url::Url> parsed;
  auto payload = shell::Json::array();
  for (const auto& text : urls) {
    if (auto url = quillet::url::parse(text)) {
      payload.push_back(url->href());
      parsed.push_back(std::move(*url));
    }
  }
  // When no URL parses, neither the event nor the stored list changes, so get_current keeps
  // returning the previous hand-over.
  if (parsed.empty()) return;
  app.emit(kNewUrlEvent, payload);
  // The event is emitted regardless, but the stored list is replaced only when the plugin
  // registered as deep-link is of this type.
  if (auto* plugin = dynamic_cast<DeepLinkPlugin*>(app.plugin("deep-link"))) {
    plugin->replace_current(std::move(parsed));
  }
}

std::vector<std::string> urls_in_args(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> urls;
  // Starts at 1 to skip the program name. For example, with schemes {"Notes"}, the argument
  // NOTES:open matches because both sides are lowered, while an argument with no colon is skipped.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& arg = args[i];
    const auto colon = arg.find(':');
    if (colon == std::string::npos) continue;
    const auto scheme = lower(std::string_view(arg).substr(0, colon));
    const bool ours = std::any_of(schemes.begin(), schemes.end(),
                                  [&](const std::string& candidate) { return lower(candidate) == scheme; });
    if (ours) urls.push_back(arg);
  }
  return urls;
}

std::vector<std::string> configured_schemes(const shell::Json& config) {
  std::vector<std::string> schemes;
  // Any missing or mistyped level yields an empty list, and non-string entries in the array are
  // skipped rather than failing.
  if (!config.is_object()) return schemes;
  auto desktop = config.find("desktop");
  if (desktop == config.end() || !desktop->is_object()) return schemes;
  auto list = desktop->find("schemes");
  if (list == desktop->end() || !list->is_array()) return schemes;
  for (const auto& scheme : *list) {
    if (scheme.is_string()) schemes.push_back(scheme.get<std::string>());
  }
  return schemes;
}

std::optional<std::string> normalize(std::string_view text) {
  auto parsed = quillet::url::parse(text);
  if (!parsed) return std::nullopt;
  return parsed->href();
}

}  // namespace quillet::app::services::deep_link
