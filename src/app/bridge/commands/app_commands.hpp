#pragma once
// The program's own page commands: set_tray_title, set_tray_image, hide_window,
// set_micro_mode, set_always_on_top.

#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace quillet::app::bridge {

// Returns false when the name is none of the program's commands (the bridge then
// answers "Command {} not found").
bool handle_app_command(shell::App& app, const shell::Invocation& call);

}  // namespace quillet::app::bridge
