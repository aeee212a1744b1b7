#include "app/window/home.hpp"

#include "app/core/app_config.hpp"
#include "app/window/home_watch.hpp"
#include "app/window/placement.hpp"
#include "app/window/url_seam.hpp"
#include "shell/app.hpp"

namespace quillet::app {

const std::string& home_url() {
  static const std::string url = home_url_of(deployment());
  return url;
}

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

std::string fresh_home_url() { return fresh_home_url_for(home_url(), std::chrono::system_clock::now()); }

std::optional<std::string> host_of(std::string_view url) { return url_host(url); }

std::optional<std::string> home_host() { return host_of(home_url()); }

void go_home(shell::App& app) {
  auto window = app.get_window(kMainLabel);
  if (!window) return;
  navigate_home(app, *window);
  show_top_right(*window);
}

}  // namespace quillet::app
