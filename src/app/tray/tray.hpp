#pragma once
// The status-bar icon and its menu: the program's only permanent presence.

#include <cstdint>
#include <span>
#include <string>

#include "app/config/app_config.hpp"
#include "shell/menu.hpp"
#include "shell/tray.hpp"
#include "util/core/result.hpp"

namespace quillet::shell {
class App;
}

namespace quillet::app {

inline constexpr const char* kTrayTooltip = "Quillet";
inline constexpr const char* kCheckUpdatesHook = "window.__quilletCheckUpdates?.()";

// open, reload, check_updates, quit — in this order.
shell::Menu tray_menu();

// Creates the menu and the icon. An undecodable picture is fatal at once
// ("valid tray icon png: ..." and status 101); other failures are returned.
// The handlers keep a reference to `config`, which outlives the App.
Status build_tray(shell::App& app, const AppConfig& config, std::span<const uint8_t> png);
Status build_tray(shell::App& app, const AppConfig& config);

// A left-button release toggles the window; everything else is left alone.
void handle_tray_event(shell::App& app, const AppConfig& config, const shell::TrayEvent& event);
void handle_menu_event(shell::App& app, const AppConfig& config, const std::string& item_id);

}  // namespace quillet::app
