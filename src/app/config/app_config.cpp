/*
 * Turns the compiled-in Deployment values into the read-only AppConfig and then into the shell's
 * Context. build_app_config copies the deployment strings and derives the origins and home URL
 * through frontend_origin_of, home_url_of and join_to_origin. It then validates the origins,
 * version, preview host, updater platform words and host patterns, and fills in the window,
 * updater, deep-link, icon and script-namespace settings. The first invalid value returns an Error
 * and no record is produced. to_context copies the part of the record the shell needs.
 */
#include "app/config/app_config.hpp"

#include <regex>
#include <span>

#include "app/assets/assets.hpp"
#include "util/url/pattern.hpp"

namespace quillet::app {

namespace {

// The release and development origins are constants of the build; these checks make
// a malformed deployment value fail start-up instead of producing a broken window.
bool looks_like_origin(const std::string& origin) {
  static const std::regex shape(R"(^(https?)://[A-Za-z0-9.\-\[\]:]+/$)");
  return std::regex_match(origin, shape);
}

bool is_semver(const std::string& version) {
  // The pattern takes three dot-separated numbers without leading zeros and optional -prerelease
  // and +build parts. So "1.2.3-beta.1+7" matches, while "01.2.3" and "1.2" do not.
  static const std::regex shape(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$)");
  return std::regex_match(version, shape);
}

}  // namespace

std::string join_to_origin(const std::string& origin, const std::string& address) {
  // Any address containing "://" is returned unchanged.
  if (address.find("://") != std::string::npos) return address;
  std::string base = origin;
  if (!base.empty() && base.back() == '/' && !address.empty() && address.front() == '/') base.pop_back();
  return base + address;
}

std::string frontend_origin_of(const Deployment& deployment) {
  return deployment.release_origin ? "https://" + std::string(deployment.web_host) + "/" : kDevelopmentOrigin;
}

std::string home_url_of(const Deployment& deployment) {
  return join_to_origin(frontend_origin_of(deployment), kStartPath);
}

Result<AppConfig> build_app_config(const Deployment& deployment) {
  AppConfig config;
  config.identifier = std::string(deployment.identifier);
  config.web_host = std::string(deployment.web_host);
  config.preview_host = std::string(deployment.preview_host);
  config.trusted_certificate_file = std::string(deployment.trusted_certificate_file);
  config.version = std::string(deployment.version);
  config.package_version = config.version;
  config.release_origin = "https://" + std::string(deployment.web_host) + "/";
  config.development_origin = kDevelopmentOrigin;
  config.frontend_origin = frontend_origin_of(deployment);
  config.home_url = home_url_of(deployment);

  for (const auto* origin : {&config.release_origin, &config.development_origin}) {
    if (!looks_like_origin(*origin)) return Error{"invalid front-end origin `" + *origin + "`"};
  }
  if (!is_semver(config.version)) return Error{"invalid version `" + config.version + "`"};
  if (deployment.preview_host.empty()) return Error{"the preview host is empty"};

  auto& window = config.window;
  window.label = kMainLabel;
  window.url = join_to_origin(config.frontend_origin, kStartPath);
  // The setup routine's navigation to the fresh home address is the page's first
  // load: loading the start address too would only be replaced in the same turn.
  window.load_url_on_create = false;
  window.title = config.product_name;
  window.inner_size = kNormalMode.inner;
  window.min_inner_size = kNormalMode.min_inner;
  window.max_inner_width = 1100;
  window.max_inner_height = std::nullopt;
  window.visible = false;
  window.skip_taskbar = true;
  window.resizable = true;
  window.decorations = true;
  window.focus = true;
  window.always_on_top = false;
  window.visible_on_all_workspaces = false;
  window.drag_drop = true;

  config.updater = {
      {"endpoints", {"https://" + std::string(deployment.web_host) + "/updater/latest.json"}},
      {"pubkey", std::string(deployment.updater_pubkey)},
  };
  config.updater_os = std::string(deployment.updater_os);
  config.updater_arch = std::string(deployment.updater_arch);
  config.updater_bundle_kind = std::string(deployment.updater_bundle_kind);
  // Each word must be non-empty lowercase letters, digits or underscores, so "x86_64" passes while
  // "X86-64" or "" fails.
  static const std::regex word(R"(^[a-z0-9_]+$)");
  for (const auto* value : {&config.updater_os, &config.updater_arch, &config.updater_bundle_kind}) {
    if (!std::regex_match(*value, word)) return Error{"invalid updater platform word `" + *value + "`"};
  }
  config.deep_link = {{"desktop", {{"schemes", {"quillet"}}}}};

  config.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"};
  auto icon = assets::window_icon_rgba();
  // The icon is copied into an owned byte vector and recorded as 32 by 32; the next line gives the
  // window a copy of the same image.
  config.default_window_icon = {std::vector<uint8_t>(icon.begin(), icon.end()), 32, 32};
  window.icon = config.default_window_icon;

  config.global_script_namespaces = {"autostart", "deepLink", "log",     "notification",
                                     "opener",    "process",  "updater", "windowState"};

  // The access table is made from these at assembly; a host that makes no pattern is
  // a build defect and fails here, with the rest of the record.
  for (auto [what, host] : {std::pair{"web host", &config.web_host}, std::pair{"preview host", &config.preview_host}}) {
    if (auto pattern = url::UrlPattern::from_origin("https://" + *host); !pattern) {
      return Error{std::string(what) + " pattern: " + pattern.error().message};
    }
  }
  return config;
}

shell::Context to_context(const AppConfig& config) {
  shell::Context context;
  context.product_name = config.product_name;
  context.version = config.version;
  context.identifier = config.identifier;
  context.windows = {config.window};
  context.frontend_origin = config.frontend_origin;
  // handle_second_instance looks up "deep-link" by exactly this key.
  context.plugin_config = {{"updater", config.updater}, {"deep-link", config.deep_link}};
  context.script_namespaces = config.global_script_namespaces;
  context.default_window_icon = config.default_window_icon;
  return context;
}

}  // namespace quillet::app
