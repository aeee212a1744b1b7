/*
 * Builds an App on the headless backend with the program's commands, an optional call check, and
 * optionally a hidden "main" window and a "main" tray. After setup it drains the loop and clears
 * the desktop log and the window's evaluated scripts, so tests see only what their own calls
 * caused. Calls go through request, then send, which hands them to the backend and drains the
 * loop, so an answer is either captured before send returns or never. The backend pointer is
 * non-owning; the App owns the backend.
 */
#pragma once
// An App on the headless backend with the bridge wired as in the program: the main
// window, the tray icon "main", the program's commands, and a check that compares
// the key and admits everything else (the access table has its own tests).

#include <optional>
#include <string>

#include "app/bridge/commands/app_commands.hpp"
#include "backends/headless/headless.hpp"
#include "shell/access/access.hpp"
#include "shell/access/invoke_key.hpp"
#include "shell/app.hpp"
#include "shell/bridge/bridge.hpp"

namespace quillet::bridge_test {

using namespace quillet::shell;
using backends::headless::HeadlessBackend;

// A key mismatch drops the call. Commands without the "plugin:" prefix go to the app.
// "plugin:fs|read" becomes ToService{"fs","read"}, and "plugin:fs" becomes ToService{"fs",""}; the
// 7 is the length of "plugin:".
class OpenCheck final : public access::CallCheck {
 public:
  access::Decision check(const access::CallFacts& call, std::string_view expected) const override {
    if (!access::keys_equal(expected, call.invoke_key)) return access::Drop{};
    if (!call.command.starts_with("plugin:")) return access::ToApp{};
    auto rest = call.command.substr(7);
    auto bar = rest.find('|');
    return access::ToService{std::string(rest.substr(0, bar)),
                             bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1))};
  }
};

struct Answer {
  int status = 0;
  std::string content_type;
  Bytes body;
  // Parses with exceptions on, so a body that is not JSON throws in the test.
  Json json() const { return Json::parse(body.begin(), body.end()); }
};

struct Harness {
  HeadlessBackend* backend = nullptr;
  std::unique_ptr<App> app;

  explicit Harness(std::shared_ptr<const access::CallCheck> check = std::make_shared<OpenCheck>(),
                   bool with_window = true, bool with_tray = true, std::vector<std::unique_ptr<Plugin>> plugins = {},
                   Context context = {}) {
    auto owned = std::make_unique<HeadlessBackend>();
    backend = owned.get();
    Builder builder;
    for (auto& plugin : plugins) builder.plugin(std::move(plugin));
    builder.commands(app::bridge::program_commands());
    if (check) builder.access(check);
    // These three fields overwrite whatever the caller put in context; its other fields are kept.
    context.product_name = "Quillet";
    context.version = "0.1.6";
    context.identifier = "io.quillet.test";
    // value() throws if build fails, so a broken setup stops the test at once.
    app = std::move(builder.build(context, std::move(owned)).value());
    if (with_window) {
      WindowConfig config;
      config.label = "main";
      config.visible = false;
      (void)app->create_window(config);
    }
    if (with_tray) {
      TrayConfig tray;
      tray.id = "main";
      tray.title = "old title";
      tray.icon_is_template = true;
      (void)app->create_tray(tray);
    }
    // Setup's own log entries and evaluated scripts are cleared after draining, so they are not
    // counted by the tests.
    drain();
    backend->desktop()->take_log();
    if (auto w = window()) w->state().evaluated.clear();
  }

  void drain() { backend->headless_loop().drain(); }
  std::shared_ptr<backends::headless::HeadlessWindow> window() const { return backend->window("main"); }
  std::shared_ptr<backends::headless::HeadlessTray> tray() const { return backend->tray("main"); }
  const std::string& key() const { return app->bridge().invoke_key(); }

  // Header names are lowercase, and the callback and error ids are fixed at 11 and 12.
  static IpcRequest request(const std::string& command, const std::string& content_type, Bytes body,
                            const std::string& key) {
    IpcRequest r;
    r.window_label = "main";
    r.webview_label = "main";
    r.page_url = "https://app.quillet.io";
    r.headers = {{"shell-command", command},
                 {"shell-callback", "11"},
                 {"shell-error", "12"},
                 {"shell-invoke-key", key},
                 {"content-type", content_type}};
    r.body = std::move(body);
    return r;
  }

  // Sends a call through the fetch transport; nullopt when nothing answered.
  std::optional<Answer> send(IpcRequest r) {
    std::optional<Answer> answer;
    // The callback captures a local by reference, which is valid only because drain runs the
    // delivery before send returns. No reply leaves the result as nullopt.
    backend->deliver(std::move(r), [&answer](IpcResponse response) {
      answer = Answer{response.status, response.content_type, std::move(response.body)};
    });
    drain();
    return answer;
  }
  std::optional<Answer> call(const std::string& command, const Json& payload = Json::object()) {
    auto text = payload.dump();
    // The payload is sent as its JSON text with the harness's current invoke key.
    return send(request(command, "application/json", Bytes(text.begin(), text.end()), key()));
  }
  std::optional<Answer> call_bytes(const std::string& command, Bytes bytes) {
    return send(request(command, "application/octet-stream", std::move(bytes), key()));
  }
  std::vector<std::string> log() const { return backend->desktop()->take_log(); }
};

}  // namespace quillet::bridge_test
