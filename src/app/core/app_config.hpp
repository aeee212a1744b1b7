#pragma once
// The compiled-in configuration record: built once on the context-creation thread,
// read-only afterwards.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/deployment.hpp"
#include "shell/access/access.hpp"
#include "shell/context.hpp"
#include "shell/window.hpp"
#include "util/core/result.hpp"

namespace quillet::app {

inline constexpr const char* kMainLabel = "main";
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

  std::string release_origin;      // "https://<web host>/"
  std::string development_origin;  // kDevelopmentOrigin
  std::string frontend_origin;     // the one this build loads from
  std::string home_url;            // HOME_URL: the start path on the front-end origin

  shell::WindowConfig window;  // the one window, label `main`
  nlohmann::json updater;      // {"endpoints": [...], "pubkey": "..."}
  nlohmann::json deep_link;    // {"desktop": {"schemes": ["quillet"]}}

  std::vector<std::string> icon_files;
  shell::Image default_window_icon;  // 32x32 RGBA, decoded at build time
  // The page namespaces whose scripts the bridge injects after the core API.
  std::vector<std::string> global_script_namespaces;

  // The granted-command table and locality rules, resolved from the hosts above.
  std::shared_ptr<const shell::access::AccessControl> access;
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
