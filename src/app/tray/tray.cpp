#include "app/tray/tray.hpp"

#include "app/assets/assets.hpp"
#include "app/config/app_config.hpp"
#include "app/window/home.hpp"
#include "app/window/home_watch.hpp"
#include "app/window/placement.hpp"
#include "shell/app.hpp"
#include "util/png/png.hpp"

namespace quillet::app {

shell::Menu tray_menu() {
  return shell::Menu{{
      {"open", "Open Quillet", true, ""},
      {"reload", "\u21BB Reload", true, ""},
      {"check_updates", "Check for Updates\u2026", true, ""},
      {"quit", "Quit", true, ""},
  }};
}

Status build_tray(shell::App& app, const AppConfig& config, std::span<const uint8_t> png) {
  shell::Menu menu = tray_menu();
  auto decoded = png::decode(png);
  if (!decoded) shell::fatal("valid tray icon png: " + decoded.error().message);

  shell::TrayConfig tray_config;
  tray_config.id = kTrayId;
  tray_config.icon = shell::Image{std::move(decoded->rgba), decoded->width, decoded->height};
  tray_config.icon_is_template = false;
  tray_config.menu = std::move(menu);
  tray_config.menu_on_left_click = false;
  tray_config.tooltip = kTrayTooltip;
  tray_config.on_menu_event = [&app, &config](const std::string& id) { handle_menu_event(app, config, id); };
  tray_config.on_tray_event = [&app, &config](const shell::TrayEvent& event) { handle_tray_event(app, config, event); };
  auto tray = app.create_tray(std::move(tray_config));
  if (!tray) return tray.error();
  return {};
}

Status build_tray(shell::App& app, const AppConfig& config) { return build_tray(app, config, assets::tray_png()); }

namespace {

// A page that has wandered to another host (a sign-in provider, an external page)
// is brought home instead of being hidden.
bool page_is_off_host(shell::Window& window, const std::string& home_url) {
  auto url = window.current_url();
  if (!url) return false;
  auto host = host_of(*url);
  if (!host) return false;
  auto home = host_of(home_url);
  if (!home) return true;
  return *host != *home;
}

}  // namespace

void handle_tray_event(shell::App& app, const AppConfig& config, const shell::TrayEvent& event) {
  if (event.kind != shell::TrayEventKind::Click || event.button != shell::MouseButton::Left ||
      event.state != shell::ButtonState::Released) {
    return;
  }
  auto window = app.get_window(kMainLabel);
  if (!window) return;
  // While the service cannot be reached, a click is also the user's "try now": the
  // window stays up (or comes up) so the user sees the page arrive, never hides.
  const bool retried = retry_home_now(app, config.home_url);
  const bool off_host = page_is_off_host(*window, config.home_url);
  const bool visible = window->is_visible().value_or(false);
  if (visible && retried) return;
  if (visible && off_host) {
    go_home(app, config.home_url);
  } else if (visible) {
    (void)window->hide();
  } else if (!event.has_position) {
    // Some status-bar hosts do not report where the click was: the corner placement
    // is the sensible spot then.
    show_top_right(*window);
  } else {
    show_under_tray(*window, event.x, event.y);
  }
}

void handle_menu_event(shell::App& app, const AppConfig& config, const std::string& item_id) {
  if (item_id == "open") {
    if (auto window = app.get_window(kMainLabel)) show_top_right(*window);
  } else if (item_id == "reload") {
    go_home(app, config.home_url);
  } else if (item_id == "check_updates") {
    if (auto window = app.get_window(kMainLabel)) {
      show_top_right(*window);
      (void)window->eval(kCheckUpdatesHook);
    }
  } else if (item_id == "quit") {
    app.exit(0);
  }
}

}  // namespace quillet::app
