#pragma once
// A service (plugin) of the shell: lifecycle hooks, its "plugin:NAME|cmd" commands,
// and what it contributes to every page (scripts, the commands a page may call, its
// service-wide scope).

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/access/access.hpp"
#include "shell/commands.hpp"
#include "shell/invoke.hpp"
#include "shell/window.hpp"
#include "util/core/result.hpp"

namespace quillet::shell {

class App;

// A script injected into every page, before the page's own.
struct PageScript {
  std::string api_namespace;  // the namespace of `__SHELL__` it adds; empty when it adds none
  std::string source;

  // From a script compiled into the program.
  static PageScript embedded(std::string api_namespace, std::span<const unsigned char> source) {
    return {std::move(api_namespace), std::string(source.begin(), source.end())};
  }
};

// What the page may use of a service: the commands the program's access table grants
// to its own pages, and the entries that apply to every command of the service (for
// example the URLs the opener may open).
struct PageAccess {
  std::vector<std::string> granted_commands;  // "check", not "plugin:updater|check"
  access::ServiceScope scope;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;

  // The service's commands. A page call reaches them only once the access check has
  // admitted it.
  virtual const CommandTable& commands() const {
    static const CommandTable none;
    return none;
  }
  virtual std::vector<PageScript> page_scripts() const { return {}; }
  virtual PageAccess page_access() const { return {}; }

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
};

}  // namespace quillet::shell
