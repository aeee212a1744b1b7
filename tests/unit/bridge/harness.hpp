/*
 * Builds an App on the headless backend the way the program wires it: the program's command
 * handler, an optional gate and plugins, and by default a hidden "main" window and a "main" tray
 * titled "old title". The constructor drains the loop after creating these, then empties the
 * desktop log and the window's evaluated scripts, so a test sees only what its own calls cause.
 * request() puts the command, callback ids, key and content type into headers. send() delivers the
 * request, runs the loop and returns whatever reply came back.
 */
#pragma once
// An App on the headless backend with the bridge wired as in the program: the main
// window, the tray icon "main", the program's command handler, and a gate that
// checks the key and admits everything else (the access table has its own tests).

#include <optional>
#include <string>

#include "app/bridge/commands/app_commands.hpp"
#include "backends/headless/headless.hpp"
#include "shell/app.hpp"
#include "shell/bridge/bridge.hpp"

namespace quillet::bridge_test {

using namespace quillet::shell;
using backends::headless::HeadlessBackend;

class OpenGate final : public bridge::CallGate {
 public:
  bridge::Decision check(const Invocation& call, std::string_view expected, std::string_view received) const override {
    // The key is compared before the command is read, so a call with a wrong key is dropped
    // whatever it names. Only keyed calls are routed by the "plugin:" prefix.
    if (!bridge::keys_equal(expected, received)) return {bridge::Verdict::Drop, {}};
    if (call.command.starts_with("plugin:")) return {bridge::Verdict::ToService, {}};
    return {bridge::Verdict::ToApp, {}};
  }
};

struct Answer {
  int status = 0;
  std::string content_type;
  Bytes body;
  // Parses the whole body, so call it only on answers that carry JSON. An empty 204 body or a
  // binary body does not parse.
  Json json() const { return Json::parse(body.begin(), body.end()); }
};

struct Harness {
  HeadlessBackend* backend = nullptr;
  std::unique_ptr<App> app;

  explicit Harness(std::shared_ptr<bridge::CallGate> gate = std::make_shared<OpenGate>(), bool with_window = true,
                   bool with_tray = true, std::vector<std::unique_ptr<Plugin>> plugins = {}) {
    auto owned = std::make_unique<HeadlessBackend>();
    // The raw pointer is taken before ownership moves into build(). It stays usable only as long
    // as app holds the backend.
    backend = owned.get();
    Builder builder;
    for (auto& plugin : plugins) builder.plugin(std::move(plugin));
    builder.invoke_handler(app::bridge::handle_app_command);
    if (gate) builder.call_gate(gate);
    Context context;
    context.product_name = "Quillet";
    context.version = "0.1.6";
    context.identifier = "io.quillet.test";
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
    // Creating the window and tray may post work, so draining first lets it finish before its log
    // entries and scripts are discarded.
    drain();
    backend->desktop()->take_log();
    if (auto w = window()) w->state().evaluated.clear();
  }

  void drain() { backend->headless_loop().drain(); }
  std::shared_ptr<backends::headless::HeadlessWindow> window() const { return backend->window("main"); }
  std::shared_ptr<backends::headless::HeadlessTray> tray() const { return backend->tray("main"); }
  const std::string& key() const { return app->bridge().invoke_key(); }

  // Every request claims the main window and webview and a fixed page URL, so tests vary only the
  // command, content type, body and key.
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
    backend->deliver(std::move(r), [&answer](IpcResponse response) {
      answer = Answer{response.status, response.content_type, std::move(response.body)};
    });
    // The reply may be posted to the loop, so answer is read only after the drain.
    drain();
    return answer;
  }
  // The payload is serialized with dump() and sent with the current key, so every call() passes
  // the key comparison.
  std::optional<Answer> call(const std::string& command, const Json& payload = Json::object()) {
    auto text = payload.dump();
    return send(request(command, "application/json", Bytes(text.begin(), text.end()), key()));
  }
  std::optional<Answer> call_bytes(const std::string& command, Bytes bytes) {
    return send(request(command, "application/octet-stream", std::move(bytes), key()));
  }
  // Takes the desktop log, as the constructor does to discard start-up entries; tests read it to
  // see which window and tray operations ran.
  std::vector<std::string> log() const { return backend->desktop()->take_log(); }
};

}  // namespace quillet::bridge_test
