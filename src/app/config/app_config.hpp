#pragma once
// The compiled-in configuration record: built once on the context-creation thread,
// read-only afterwards.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config/deployment.hpp"
#include "shell/context.hpp"
#include "shell/geometry.hpp"
#include "shell/window.hpp"
#include "util/core/result.hpp"

namespace quillet::app {

// The program's one window and one tray icon.
inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kTrayId = "main";

// The window's sizes in its two modes: the normal one it starts in, and the small
// always-on-top one the page can switch to.
struct ModeSizes {
  shell::LogicalSize min_inner;
  shell::LogicalSize inner;
};
inline constexpr ModeSizes kNormalMode{{560, 560}, {700, 820}};
inline constexpr ModeSizes kMicroMode{{300, 148}, {360, 200}};

inline constexpr const char* kDevelopmentOrigin = "http://127.0.0.1:3100/";
inline constexpr const char* kStartPath = "/app?compact=1";
// The scheme of the bridge's page transport: pages it serves count as local.
inline constexpr const char* kIpcScheme = "ipc";

struct AppConfig {
  std::string product_name = "Quillet";
  std::string version;  // from the build (the deployment values)
  std::string identifier;
  std::string package_name = "Quillet";
  std::string package_version;                                // the same as `version`
  std::string package_author = "Quillet authors";             // shown nowhere
  std::string package_description = "A Quillet application";  // shown nowhere

  std::string web_host;            // "host[:port]": serves the page and the update manifest
  std::string preview_host;        // the second web host that may call service commands
  std::string release_origin;      // "https://<web host>/"
  std::string development_origin;  // kDevelopmentOrigin
  std::string frontend_origin;     // the one this build loads from
  std::string home_url;            // HOME_URL: the start path on the front-end origin

  shell::WindowConfig window;  // the one window, label `main`
  nlohmann::json updater;      // {"endpoints": [...], "pubkey": "..."}
  // The words of this copy's platform in the update manifest's keys, e.g. linux /
  // x86_64 / folder or darwin / aarch64 / app.
  std::string updater_os;
  std::string updater_arch;
  std::string updater_bundle_kind;
  nlohmann::json deep_link;  // {"desktop": {"schemes": ["quillet"]}}

  std::vector<std::string> icon_files;
  shell::Image default_window_icon;  // 32x32 RGBA, decoded at build time
  // The page namespaces whose scripts the bridge injects after the core API, in order.
  std::vector<std::string> global_script_namespaces;

  // A test or demo build trusts this certificate for its local web host; empty in the
  // shipped program.
  std::string trusted_certificate_file;
};

// Builds the record from the deployment values; a value that does not parse is a
// build defect and fails here (start-up then fails).
Result<AppConfig> build_app_config(const Deployment& deployment);

// The origin the page comes from in this build: the web host over HTTPS, or the
// local development server.
std::string frontend_origin_of(const Deployment& deployment);

// HOME_URL: "/app?compact=1" on the front-end origin, so a development build stays on
// its development server.
std::string home_url_of(const Deployment& deployment);

// The shell's view of the record.
shell::Context to_context(const AppConfig& config);

// "/app?compact=1" joined to an origin with root path; absolute addresses unchanged.
std::string join_to_origin(const std::string& origin, const std::string& address);

}  // namespace quillet::app
