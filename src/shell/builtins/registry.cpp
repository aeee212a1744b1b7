#include "shell/app.hpp"
#include "shell/builtins/command_family.hpp"

namespace quillet::shell {

// After the program's own services: paths, events, windows, webviews, application,
// resources, images, menus, tray, then the channel service.
void add_builtin_plugins(std::vector<std::unique_ptr<Plugin>>& plugins) {
  plugins.push_back(builtins::make_path_family());
  plugins.push_back(builtins::make_event_family());
  plugins.push_back(builtins::make_window_family());
  plugins.push_back(builtins::make_webview_family());
  plugins.push_back(builtins::make_app_family());
  plugins.push_back(builtins::make_resources_family());
  plugins.push_back(builtins::make_image_family());
  plugins.push_back(builtins::make_menu_family());
  plugins.push_back(builtins::make_tray_family());
  plugins.push_back(builtins::make_channel_family());
}

}  // namespace quillet::shell
