#pragma once
// The program's spine: assembly of the services and handlers, the compiled-in
// context built on its own thread, and the event loop.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/config/app_config.hpp"
#include "app/config/deployment.hpp"
#include "platform/connectivity/connectivity.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"

namespace quillet::app {

using BackendFactory = std::function<Result<std::unique_ptr<shell::Backend>>()>;

// Assembles and runs Quillet with the build's deployment values; returns the exit
// status once the loop has ended and the services have finished. Fatal start-up
// failures end the process with 101.
int run(const Deployment& deployment, std::vector<std::string> args, const BackendFactory& make_backend);

// The pieces of the assembly, for tests. `config` must outlive the App: the setup
// routine, the tray and the second-instance handler keep a reference to it.
shell::Builder assemble(const AppConfig& config);
Status setup(shell::App& app, const AppConfig& config);
void handle_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event);
// Retries an unreachable home page at once when `source` says the network may be
// back. `source` and `config` must outlive the App's loop.
void follow_connectivity(shell::App& app, platform::ConnectivitySource& source, const AppConfig& config);
void handle_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

// The eight services in their fixed order: one line each.
std::vector<std::unique_ptr<shell::Plugin>> make_services(const AppConfig& config);

}  // namespace quillet::app
