/*
 * Runs the application. Builder::build creates the App and its Bridge, wires the IPC handler and
 * emitter to the bridge, appends the built-in services and initialises each with its own
 * configuration. App::run drives the event loop, creating the context's windows and calling setup
 * once ready, then runs exit hooks and any relaunch. Each new window gets the bridge's and
 * services' scripts before its own, and window events clear the page's bridge state and resources
 * before services and handlers see them. mutex_ guards the window, tray and resource maps, the
 * emitter and the relaunch callback.
 */
#include "shell/app.hpp"

#include <algorithm>
#include <iterator>

#include "shell/bridge/bridge.hpp"
#include "shell/bridge/script.hpp"

namespace quillet::shell {

namespace {
// The single-instance listener blocks one worker for the process's life; the rest
// serve commands.
constexpr std::size_t kTaskWorkers = 6;
}  // namespace

App::App(Context context, std::unique_ptr<Backend> backend, std::vector<std::string> args)
    : context_(std::move(context)), backend_(std::move(backend)), args_(std::move(args)), tasks_(kTaskWorkers) {}

// The destructor body runs before any member is destroyed; run() also calls shutdown, so after a
// normal run this is the second call.
App::~App() { tasks_.shutdown(); }

std::shared_ptr<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<Window>> App::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Window>> all;
  for (const auto& [label, window] : windows_) all.push_back(window);
  return all;
}

std::shared_ptr<Tray> App::tray_by_id(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto found = trays_.find(id);
  return found == trays_.end() ? nullptr : found->second;
}

Result<std::shared_ptr<Window>> App::create_window(const WindowConfig& config) {
  // The duplicate check and the insertion take the lock separately, so this relies on creation
  // staying on the main thread.
  if (get_window(config.label)) return Error{"a window with label `" + config.label + "` already exists"};
  // The bridge's and the services' scripts run in every page before the window's own.
  WindowConfig with_bridge = config;
  // Order in each page: page_scripts first, then the config's own initialization scripts;
  // shell-world scripts likewise put the bridge's first.
  with_bridge.initialization_scripts = page_scripts(config.label);
  with_bridge.initialization_scripts.insert(with_bridge.initialization_scripts.end(),
                                            config.initialization_scripts.begin(), config.initialization_scripts.end());
  with_bridge.shell_world_scripts = bridge_->shell_world_scripts();
  with_bridge.shell_world_scripts.insert(with_bridge.shell_world_scripts.end(), config.shell_world_scripts.begin(),
                                         config.shell_world_scripts.end());
  with_bridge.page_message_handler = bridge_->page_message_handler();
  auto created = backend_->create_window(
      with_bridge, [this, label = config.label](WindowEvent& event) { on_window_event(label, event); });
  if (!created) return created.error();
  auto handle = std::make_shared<Window>(loop(), config.label, *created);
  {
    std::lock_guard lock(mutex_);
    window_backends_[config.label] = *created;
    windows_[config.label] = handle;
  }
  // Services are told only after both maps hold the window, so they can find it through
  // get_window.
  for (auto& plugin : plugins_) plugin->on_window_created(*this, *handle);
  return handle;
}

Result<std::shared_ptr<Tray>> App::create_tray(TrayConfig config) {
  std::string id = config.id;
  auto created = backend_->create_tray(config);
  if (!created) return created.error();
  auto handle = std::make_shared<Tray>(loop(), id, *created);
  // No duplicate check here: an existing id is replaced in both maps.
  std::lock_guard lock(mutex_);
  tray_backends_[id] = *created;
  trays_[id] = handle;
  return handle;
}

Status App::remove_tray(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto found = tray_backends_.find(id);
  if (found == tray_backends_.end()) return Error{"tray icon not found"};
  tray_backends_.erase(found);
  trays_.erase(trays_.find(id));
  return {};
}

Status App::set_activation_policy(ActivationPolicy policy) { return backend_->set_activation_policy(policy); }

// Created on first request for any label; the map owns it through unique_ptr, so the reference
// stays valid until the window's Destroyed event erases the entry.
ResourceTable& App::resources(std::string_view window_label) {
  std::lock_guard lock(mutex_);
  auto found = resources_.find(window_label);
  if (found == resources_.end()) {
    found = resources_.emplace(std::string(window_label), std::make_unique<ResourceTable>()).first;
  }
  return *found->second;
}

void App::exit(int status) { loop().request_exit(status); }

// Stored before the exit request, so run() finds it once the loop returns.
void App::restart(std::function<void()> relaunch) {
  {
    std::lock_guard lock(mutex_);
    relaunch_ = std::move(relaunch);
  }
  exit(0);
}

void App::set_emitter(EventEmitter emitter) {
  std::lock_guard lock(mutex_);
  emitter_ = std::move(emitter);
}

// Copied under the lock and called outside it, so page listeners never run while mutex_ is held.
void App::emit(const std::string& event, const Json& payload) {
  EventEmitter emitter;
  {
    std::lock_guard lock(mutex_);
    emitter = emitter_;
  }
  if (emitter) emitter(event, payload);
}

// Linear search; the first service with that name wins.
Plugin* App::plugin(std::string_view name) const {
  for (const auto& plugin : plugins_) {
    if (plugin->name() == name) return plugin.get();
  }
  return nullptr;
}

std::vector<std::string> App::page_scripts(const std::string& window_label) const {
  std::vector<std::string> scripts = bridge_->initialization_scripts(window_label);
  std::vector<PageScript> contributed{PageScript{"log", bridge::log_api_script()}};
  for (const auto& service : plugins_) {
    auto own = service->page_scripts();
    std::move(own.begin(), own.end(), std::back_inserter(contributed));
  }
  // Namespaces in the context's order (any it does not name keep their place after
  // those), then the scripts that add no namespace.
  const auto& order = context_.script_namespaces;
  // With order {"window","app"}: "window" ranks 0, "app" 1, any unlisted namespace 2, no namespace
  // 3. The stable sort keeps contribution order within a rank, so the log script leads the
  // unlisted ones.
  auto rank = [&](const PageScript& script) -> std::size_t {
    if (script.api_namespace.empty()) return order.size() + 1;
    auto found = std::find(order.begin(), order.end(), script.api_namespace);
    return found == order.end() ? order.size() : static_cast<std::size_t>(found - order.begin());
  };
  std::stable_sort(contributed.begin(), contributed.end(),
                   [&](const PageScript& a, const PageScript& b) { return rank(a) < rank(b); });
  for (auto& script : contributed) scripts.push_back(std::move(script.source));
  return scripts;
}

void App::eval_in_page(const std::string& window_label, const std::string& script) {
  if (auto window = get_window(window_label)) (void)window->eval(script);
}

bool App::dispatch(const Invocation& call) {
  // Program commands are looked up by call.command; a service's table gets call.plugin_command
  // instead.
  if (call.plugin.empty()) return program_commands_.dispatch(*this, tasks_, call.command, call);
  Plugin* target = plugin(call.plugin);
  return target != nullptr && target->commands().dispatch(*this, tasks_, call.plugin_command, call);
}

// Windows come before setup so setup can find them by label; a failure in either ends start-up.
void App::on_ready() {
  for (const auto& config : context_.windows) {
    auto created = create_window(config);
    if (!created) fatal("Failed to setup app: " + created.error().message);
  }
  if (setup_) {
    auto status = setup_(*this);
    if (!status) fatal("Failed to setup app: " + status.error().message);
  }
}

void App::on_window_event(const std::string& label, WindowEvent& event) {
  auto window = get_window(label);
  if (!window) return;
  // A new document, or the death of the process that ran the old one: the old page's
  // listeners, held channel data and the resources it never closed go with it (nothing
  // can name them any more).
  if (event.kind == WindowEventKind::PageCommitted || event.kind == WindowEventKind::WebProcessTerminated) {
    bridge_->page_gone(label);
    resources(label).clear();
  }
  for (auto& plugin : plugins_) plugin->on_window_event(*this, *window, event);
  for (auto& handler : window_event_handlers_) handler(*this, *window, event);
  // Destroyed is handled after services and handlers saw the event, so they could still reach the
  // window; only then do the maps drop the label.
  if (event.kind == WindowEventKind::Destroyed) {
    bridge_->page_gone(label);
    std::lock_guard lock(mutex_);
    windows_.erase(windows_.find(label));
    window_backends_.erase(window_backends_.find(label));
    resources_.erase(std::string(label));
  }
}

void App::run_exit_hooks() {
  if (exit_hooks_ran_) return;
  // The flag keeps the hooks from running twice.
  exit_hooks_ran_ = true;
  for (auto& plugin : plugins_) plugin->on_exit(*this);
}

int App::run() {
  int status = loop().run([this] { on_ready(); });
  run_exit_hooks();
  std::function<void()> relaunch;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock and called outside it, after the hooks and before the pool shuts
    // down.
    relaunch = std::move(relaunch_);
  }
  if (relaunch) relaunch();
  tasks_.shutdown();
  return status;
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::commands(CommandTable commands) {
  program_commands_ = std::move(commands);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_handlers_.push_back(std::move(handler));
  return *this;
}

Builder& Builder::setup(SetupFn setup) {
  setup_ = std::move(setup);
  return *this;
}

Builder& Builder::access(std::shared_ptr<const access::CallCheck> access) {
  access_ = std::move(access);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(Context context, std::unique_ptr<Backend> backend,
                                            std::vector<std::string> args) {
  // The constructor is private, so build uses new directly.
  std::unique_ptr<App> app(new App(std::move(context), std::move(backend), std::move(args)));
  // The IPC handler and emitter capture the raw bridge pointer; the bridge is owned by the App and
  // outlives neither.
  app->bridge_ = std::make_unique<bridge::Bridge>(static_cast<bridge::Host&>(*app));
  if (access_) app->bridge_->set_access(access_);
  app->backend_->set_ipc_handler([bridge = app->bridge_.get()](IpcRequest request, IpcReply reply) {
    bridge->handle(std::move(request), std::move(reply));
  });
  app->set_emitter([bridge = app->bridge_.get()](const std::string& event, const Json& payload) {
    bridge->events().emit(event, payload);
  });
  // Built-ins come after the registered services, so plugin() finds a registered service first
  // when names collide.
  add_builtin_plugins(plugins_);
  app->plugins_ = std::move(plugins_);
  app->program_commands_ = std::move(program_commands_);
  app->window_event_handlers_ = std::move(window_event_handlers_);
  app->setup_ = std::move(setup_);
  for (auto& plugin : app->plugins_) {
    // A service without an entry in plugin_config gets a null Json.
    static const Json no_config;
    auto found = app->context_.plugin_config.find(std::string(plugin->name()));
    auto status = plugin->initialize(*app, found == app->context_.plugin_config.end() ? no_config : found->second);
    // The first failing initialisation stops the build and the App is destroyed with the result.
    if (!status) return status.error();
  }
  return app;
}

}  // namespace quillet::shell
