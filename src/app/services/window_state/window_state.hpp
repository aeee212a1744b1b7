#pragma once
// The window-state service: remembers each window's size and position across restarts
// in ".window-state.json" in the application-configuration directory. It loads the
// file at initialisation, restores a window when it is created, follows its moves and
// resizes, and writes the file when the application exits.

#include <memory>
#include <string>
#include <string_view>

#include "app/services/window_state/state_file.hpp"
#include "shell/plugin.hpp"

namespace quillet::app::services::window_state {

inline constexpr std::string_view kPluginName = "window-state";

struct Settings {
  StateFlags flags = kSize | kPosition;
  std::string filename = std::string(kDefaultFileName);
};

// Commands: "save_window_state" {flags}, "restore_state" {label, flags}, "filename".
std::unique_ptr<shell::Plugin> make_plugin(Settings settings = {});
// Default file name, the given property bits.
std::unique_ptr<shell::Plugin> make_plugin(StateFlags flags);

}  // namespace quillet::app::services::window_state
