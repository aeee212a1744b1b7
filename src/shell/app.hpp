#pragma once
// The portable application runtime: the builder that assembles services and handlers,
// and the running App that owns the backend, windows, tray icons, task pool and the
// per-window resource tables.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/access/access.hpp"
#include "shell/backend.hpp"
#include "shell/bridge/host.hpp"
#include "shell/commands.hpp"
#include "shell/context.hpp"
#include "shell/fatal.hpp"
#include "shell/invoke.hpp"
#include "shell/plugin.hpp"
#include "shell/resources.hpp"
#include "shell/task_pool.hpp"
#include "util/core/result.hpp"

namespace quillet::shell {

namespace bridge {
class Bridge;
}  // namespace bridge

class App;

using SetupFn = std::function<Status(App&)>;
using WindowEventHandler = std::function<void(App&, Window&, WindowEvent&)>;
// Delivers an event to the page's listeners (installed by the bridge).
using EventEmitter = std::function<void(const std::string& event, const Json& payload)>;

class App final : private bridge::Host {
 public:
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  EventLoop& loop() { return backend_->loop(); }
  TaskPool& tasks() { return tasks_; }
  const Context& context() const { return context_; }
  // The process arguments, program path first.
  const std::vector<std::string>& args() const { return args_; }

  // Handles, looked up on every use; null when the shell does not know the label/id.
  std::shared_ptr<Window> get_window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  std::shared_ptr<Tray> tray_by_id(std::string_view id) const;

  // Main thread only.
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config);
  Result<std::shared_ptr<Tray>> create_tray(TrayConfig config);
  Status remove_tray(std::string_view id);
  Status set_activation_policy(ActivationPolicy policy);

  ResourceTable& resources(std::string_view window_label);

  // Any thread. The loop ends, the services' exit hooks run, the process ends with
  // `status`.
  void exit(int status);
  // Like exit(0), and once the exit hooks have run (socket released, state saved)
  // `relaunch` starts the new process.
  void restart(std::function<void()> relaunch);

  void set_emitter(EventEmitter emitter);
  void emit(const std::string& event, const Json& payload);

  // The page bridge: invoke key, events, channels (owned by the App).
  bridge::Bridge& bridge() { return *bridge_; }

  Plugin* plugin(std::string_view name) const;
  const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }
  // Hands a call the access check admitted to the service named in `call.plugin`, or
  // to the program's commands when that is empty; false when nobody has the command.
  bool dispatch(const Invocation& call) override;

  // Runs the event loop on the calling (main) thread: creates the context's windows
  // when ready, then the setup routine; returns the exit status after the hooks ran.
  int run();

 private:
  friend class Builder;
  App(Context context, std::unique_ptr<Backend> backend, std::vector<std::string> args);
  void on_ready();
  void on_window_event(const std::string& label, WindowEvent& event);
  void run_exit_hooks();
  // Every page's scripts before its own: the bridge's, then the services' in the
  // context's namespace order, then the services' scripts that add no namespace.
  std::vector<std::string> page_scripts(const std::string& window_label) const;

  // What the bridge asks of its owner.
  void eval_in_page(const std::string& window_label, const std::string& script) override;

  Context context_;
  std::unique_ptr<Backend> backend_;
  std::vector<std::string> args_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandTable program_commands_;
  std::vector<WindowEventHandler> window_event_handlers_;
  SetupFn setup_;
  TaskPool tasks_;

  mutable std::mutex mutex_;  // guards the maps below
  std::map<std::string, std::shared_ptr<WindowBackend>, std::less<>> window_backends_;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<TrayBackend>, std::less<>> tray_backends_;
  std::map<std::string, std::shared_ptr<Tray>, std::less<>> trays_;
  std::map<std::string, std::unique_ptr<ResourceTable>, std::less<>> resources_;
  EventEmitter emitter_;
  std::unique_ptr<bridge::Bridge> bridge_;
  std::function<void()> relaunch_;
  bool exit_hooks_ran_ = false;
};

class Builder {
 public:
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // The program's own commands: page calls without the "plugin:" prefix.
  Builder& commands(CommandTable commands);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupFn setup);
  // The access check every page call passes (the program's access table); without
  // one every call but the channel fetch is refused.
  Builder& access(std::shared_ptr<const access::CallCheck> access);

  // Adds the shell's built-in services after the registered ones and initialises all
  // of them in order. An initialisation error is returned (start-up then fails).
  Result<std::unique_ptr<App>> build(Context context, std::unique_ptr<Backend> backend,
                                     std::vector<std::string> args = {});

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandTable program_commands_;
  std::vector<WindowEventHandler> window_event_handlers_;
  SetupFn setup_;
  std::shared_ptr<const access::CallCheck> access_;
};

// The shell's built-in services (paths, events, windows, webviews, application,
// resources, images, menus, tray, channel), appended after the program's own.
void add_builtin_plugins(std::vector<std::unique_ptr<Plugin>>& plugins);

}  // namespace quillet::shell
