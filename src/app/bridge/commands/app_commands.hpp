#pragma once
// The program's own page commands: set_tray_title, set_tray_image, hide_window,
// set_micro_mode, set_always_on_top.

#include "app/config/app_config.hpp"
#include "shell/commands.hpp"

namespace quillet::app::bridge {

// The five commands, on the main thread, acting on the window `main` and the tray
// icon `main`; names are matched byte for byte
// ("Hide_Window" is not "hide_window").
shell::CommandTable program_commands();

}  // namespace quillet::app::bridge
