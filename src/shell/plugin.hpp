#pragma once
// A service (plugin) of the shell: lifecycle hooks and the "plugin:NAME|cmd" commands.

#include <string_view>

#include "shell/invoke.hpp"
#include "shell/window.hpp"
#include "util/core/result.hpp"

namespace quillet::shell {

class App;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;

  // During the build, in registration order, before the event loop starts. `config`
  // is the service's settings from the context (null when it has none). An error
  // ends start-up.
  virtual Status initialize(App& app, const Json& config) {
    (void)app;
    (void)config;
    return {};
  }
  // On the main thread, for every window once it exists.
  virtual void on_window_created(App& app, Window& window) {
    (void)app;
    (void)window;
  }
  // On the main thread, for every event of every window.
  virtual void on_window_event(App& app, Window& window, WindowEvent& event) {
    (void)app;
    (void)window;
    (void)event;
  }
  // On the main thread, once, when the application exits (the loop has stopped,
  // the windows still exist).
  virtual void on_exit(App& app) { (void)app; }
  // A page call already admitted by the access check. Returns false when the service
  // has no such command; otherwise the service answers `call` (now or later, from
  // any thread). Called on the main thread: long work belongs on the task pool.
  virtual bool handle_command(App& app, const Invocation& call) {
    (void)app;
    (void)call;
    return false;
  }
};

}  // namespace quillet::shell
