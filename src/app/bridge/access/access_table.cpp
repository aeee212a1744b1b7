/*
 * Builds the page's access control from compiled-in grant lists plus what each service declares.
 * page_access_of collects each plugin's declared access. granted_command_names merges the built-in
 * family lists, the window list and the services' commands into sorted, unique
 * "plugin:<family>|<command>" names. build_granted_table gives every name the same origin entries
 * for window main, and build_service_scopes keeps the services' non-empty scopes.
 * make_access_control combines both with a locality built from the front-end origin, returning the
 * first error it meets.
 */
#include "app/bridge/access/access_table.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace quillet::app {
namespace {

using shell::access::GrantEntry;

// One shell family and the commands the page may call in it; the string_views point at literals,
// so they stay valid for the program's whole run.
struct FamilyGrant {
  std::string_view family;
  std::vector<std::string_view> commands;
};

// The page's grants over the shell's built-in families; the services declare their
// own. Everything not listed is refused, notably the window and webview commands that
// change the window (show, hide, close, set_position, print...).
const std::array<FamilyGrant, 8>& builtin_grants() {
  // A function-local static is built on first call, so the list exists before use whatever the
  // static-initialization order across files.
  static const std::array<FamilyGrant, 8> grants = {{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "shell_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
  }};
  return grants;
}

// The window family's grants: only what reads the window, and set_size.
const std::vector<std::string_view>& window_grants() {
  // These are joined under the family name "window" by granted_command_names.
  static const std::vector<std::string_view> grants = {
      "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
      "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
      "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
      "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_size", "theme", "title"};
  return grants;
}

// Two grants name these, so each of their entries appears twice; the repetition
// changes no decision.
constexpr std::array<std::string_view, 4> kDoubled = {"plugin:opener|open_url", "plugin:process|restart",
                                                      "plugin:window|inner_size", "plugin:window|scale_factor"};

// For example, service "opener" with command "open_url" gives "plugin:opener|open_url".
std::string command_name(std::string_view service, std::string_view command) {
  return std::string("plugin:").append(service).append("|").append(command);
}

}  // namespace

std::vector<std::string> granted_command_names(const std::vector<ServiceAccess>& services) {
  std::vector<std::string> names;
  for (const auto& grant : builtin_grants())
    for (auto command : grant.commands) names.push_back(command_name(grant.family, command));
  for (auto command : window_grants()) names.push_back(command_name("window", command));
  for (const auto& service : services)
    for (const auto& command : service.access.granted_commands) names.push_back(command_name(service.name, command));
  // Sorting and then unique removes duplicates, so a command named by a built-in list and by a
  // service, or twice by one service, yields one name and therefore one table key.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<shell::access::GrantTable> build_granted_table(std::string_view web_host, std::string_view preview_host,
                                                      const std::vector<ServiceAccess>& services) {
  auto web = url::UrlPattern::from_origin("https://" + std::string(web_host));
  if (!web) return Error{"web host pattern: " + web.error().message};
  auto preview = url::UrlPattern::from_origin("https://" + std::string(preview_host));
  if (!preview) return Error{"preview host pattern: " + preview.error().message};

  const std::vector<std::string> main_window = {"main"};
  // These are built once and copied into every name's list, so all names share the same three
  // origins: local pages and the two remote hosts, each only for window main.
  const std::vector<GrantEntry> three = {GrantEntry::local_entry(main_window),
                                         GrantEntry::remote_entry(*web, main_window),
                                         GrantEntry::remote_entry(*preview, main_window)};
  shell::access::GrantTable table;
  for (const auto& name : granted_command_names(services)) {
    // The [] operator inserts an empty list for a new key, which the next line then overwrites
    // with the three entries.
    auto& entries = table[name];
    entries = three;
    // Names in kDoubled end with six entries: the three, then the same three again.
    if (std::find(kDoubled.begin(), kDoubled.end(), name) != kDoubled.end())
      entries.insert(entries.end(), three.begin(), three.end());
  }
  return table;
}

shell::access::ServiceScopes build_service_scopes(const std::vector<ServiceAccess>& services) {
  shell::access::ServiceScopes scopes;
  for (const auto& service : services) {
    const auto& scope = service.access.scope;
    // A service with neither allow nor deny rules gets no key at all, rather than an entry holding
    // an empty scope.
    if (!scope.allow.empty() || !scope.deny.empty()) scopes[service.name] = scope;
  }
  return scopes;
}

std::vector<ServiceAccess> page_access_of(const std::vector<std::unique_ptr<shell::Plugin>>& services) {
  std::vector<ServiceAccess> all;
  // The plugins are only read, and their ownership stays with the caller; the output keeps the
  // plugins' order.
  for (const auto& service : services) all.push_back({std::string(service->name()), service->page_access()});
  return all;
}

Result<std::shared_ptr<shell::access::AccessControl>> make_access_control(std::string_view web_host,
                                                                           std::string_view preview_host,
                                                                           std::string_view frontend_origin,
                                                                           std::vector<std::string> served_schemes,
                                                                           const std::vector<ServiceAccess>& services) {
  // Host patterns are checked before the origin is parsed, so a bad host's error is returned
  // first.
  auto table = build_granted_table(web_host, preview_host, services);
  if (!table) return table.error();
  auto origin = url::parse(frontend_origin);
  // For example, an origin "bad" fails with `front-end origin "bad": ` followed by the parser's
  // message.
  if (!origin) return Error{"front-end origin \"" + std::string(frontend_origin) + "\": " + origin.error().message};
  shell::access::Locality locality;
  locality.frontend_origin = std::move(*origin);
  locality.served_schemes = std::move(served_schemes);
  // The deny table passed here is always empty, so the grant table and the service scopes are the
  // only per-command rules supplied.
  return std::make_shared<shell::access::AccessControl>(std::move(*table), shell::access::DenyTable{},
                                                        build_service_scopes(services), std::move(locality));
}

}  // namespace quillet::app
