#pragma once
// The single-instance service: the first copy of the program listens on a socket named
// by the application identifier; a later copy hands its working directory and
// arguments to it and ends with status 0 before any window, tray icon or other
// service exists.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/single_instance/socket.hpp"
#include "shell/plugin.hpp"

namespace quillet::shell {
class App;
}

namespace quillet::app::services::single_instance {

inline constexpr std::string_view kPluginName = "single-instance";

// Runs on the listener's background thread, once per hand-off.
using SecondInstanceHandler = std::function<void(shell::App& app, std::vector<std::string> args, std::string cwd)>;

struct Options {
  ListenerLimits limits;
  // The program installs no log output, so the diagnostics go nowhere by default.
  DiagnosticSink diagnostics;
};

std::unique_ptr<shell::Plugin> make_plugin(SecondInstanceHandler handler, Options options = {});

}  // namespace quillet::app::services::single_instance
