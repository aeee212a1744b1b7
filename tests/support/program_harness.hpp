#pragma once
// An App on the headless backend with the program's window, close handler and tray,
// but none of the services (they touch files and sockets and have their own tests).

#include <memory>

#include "app/config/app_config.hpp"
#include "app/core/run.hpp"
#include "app/tray/tray.hpp"
#include "backends/headless/headless.hpp"
#include "shell/app.hpp"

namespace quillet::app::testing {

struct Harness {
  backends::headless::HeadlessBackend* backend = nullptr;
  std::unique_ptr<shell::App> app;
  AppConfig config;

  explicit Harness(bool with_window = true, bool with_tray = true) {
    config = build_app_config(deployment()).value();
    auto owned = std::make_unique<backends::headless::HeadlessBackend>();
    backend = owned.get();
    shell::Builder builder;
    builder.on_window_event(handle_window_event);
    auto context = to_context(config);
    if (!with_window) context.windows.clear();
    app = std::move(builder.build(context, std::move(owned)).value());
    if (with_window) (void)app->create_window(config.window);
    if (with_tray) (void)build_tray(*app, config);
    backend->desktop()->take_log();
  }

  std::shared_ptr<backends::headless::HeadlessWindow> window() const { return backend->window("main"); }
  std::shared_ptr<backends::headless::HeadlessTray> tray() const { return backend->tray("main"); }
  std::vector<std::string> log() const { return backend->desktop()->take_log(); }
};

}  // namespace quillet::app::testing
