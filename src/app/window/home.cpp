/*
 * Builds cache-busting home addresses and sends the main window home, then places it top right.
 */
#include "app/window/home.hpp"

#include "app/config/app_config.hpp"
#include "app/window/home_watch.hpp"
#include "app/window/placement.hpp"
#include "app/window/url_seam.hpp"
#include "shell/app.hpp"

namespace quillet::app {

std::string fresh_home_url_for(std::string_view home, std::chrono::system_clock::time_point now) {
  auto since_epoch = now.time_since_epoch();
  long long seconds = 0;
  if (since_epoch.count() > 0) {
    seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  }
  std::string address(home);
  address += home.find('?') == std::string_view::npos ? "?t=" : "&t=";
  address += std::to_string(seconds);
  return address;
}

std::string fresh_home_url(std::string_view home) { return fresh_home_url_for(home, std::chrono::system_clock::now()); }

std::optional<std::string> host_of(std::string_view url) { return url_host(url); }

void go_home(shell::App& app, const std::string& home) {
  auto window = app.get_window(kMainLabel);
  // Without a main window nothing is navigated or shown.
  if (!window) return;
  navigate_home(app, *window, home);
  show_top_right(*window);
}

}  // namespace quillet::app
