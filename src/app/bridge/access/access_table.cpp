#include "app/bridge/access/access_table.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace quillet::app {
namespace {

using shell::access::GrantEntry;

struct ServiceGrant {
  std::string_view service;
  std::vector<std::string_view> commands;
};

// The page's grants, by service. Everything not listed is refused, notably the window
// and webview commands that change the window (show, hide, close, set_position,
// print...), deep-link registration, open_path, the window-state service and log.
const std::array<ServiceGrant, 15>& service_grants() {
  static const std::array<ServiceGrant, 15> grants = {{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "shell_version", "version"}},
      {"autostart", {"disable", "enable", "is_enabled"}},
      {"deep-link", {"get_current"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_size", "theme", "title"}},
  }};
  return grants;
}

// Two grants name these, so each of their entries appears twice; the repetition
// changes no decision.
constexpr std::array<std::string_view, 4> kDoubled = {"plugin:opener|open_url", "plugin:process|restart",
                                                      "plugin:window|inner_size", "plugin:window|scale_factor"};

std::string command_name(std::string_view service, std::string_view command) {
  return std::string("plugin:").append(service).append("|").append(command);
}

}  // namespace

std::vector<std::string> granted_command_names() {
  std::vector<std::string> names;
  for (const auto& grant : service_grants())
    for (auto command : grant.commands) names.push_back(command_name(grant.service, command));
  std::sort(names.begin(), names.end());
  return names;
}

Result<shell::access::GrantTable> build_granted_table(std::string_view web_host, std::string_view preview_host) {
  auto web = url::UrlPattern::from_origin("https://" + std::string(web_host));
  if (!web) return Error{"web host pattern: " + web.error().message};
  auto preview = url::UrlPattern::from_origin("https://" + std::string(preview_host));
  if (!preview) return Error{"preview host pattern: " + preview.error().message};

  const std::vector<std::string> main_window = {"main"};
  const std::vector<GrantEntry> three = {GrantEntry::local_entry(main_window),
                                         GrantEntry::remote_entry(*web, main_window),
                                         GrantEntry::remote_entry(*preview, main_window)};
  shell::access::GrantTable table;
  for (const auto& name : granted_command_names()) {
    auto& entries = table[name];
    entries = three;
    if (std::find(kDoubled.begin(), kDoubled.end(), name) != kDoubled.end())
      entries.insert(entries.end(), three.begin(), three.end());
  }
  return table;
}

shell::access::ServiceScopes build_service_scopes() {
  shell::access::ServiceScopes scopes;
  auto& opener = scopes["opener"];
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
    opener.allow.push_back(shell::access::Json{{"url", pattern}});
  return scopes;
}

Result<std::shared_ptr<shell::access::AccessControl>> make_access_control(std::string_view web_host,
                                                                           std::string_view preview_host,
                                                                           std::string_view frontend_origin,
                                                                           std::vector<std::string> served_schemes) {
  auto table = build_granted_table(web_host, preview_host);
  if (!table) return table.error();
  auto origin = url::parse(frontend_origin);
  if (!origin) return Error{"front-end origin \"" + std::string(frontend_origin) + "\": " + origin.error().message};
  shell::access::Locality locality;
  locality.frontend_origin = std::move(*origin);
  locality.served_schemes = std::move(served_schemes);
  return std::make_shared<shell::access::AccessControl>(std::move(*table), shell::access::DenyTable{},
                                                        build_service_scopes(), std::move(locality));
}

}  // namespace quillet::app
