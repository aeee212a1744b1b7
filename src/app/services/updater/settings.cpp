/*
 * Turns the updater's JSON configuration section into Settings, checking each value's type,
 * parsing every endpoint URL and refusing non-https endpoints unless insecure transport is
 * switched on. It also derives the manifest keys for this platform, finds the bundle folder from
 * the executable path and reads the running executable from /proc.
 */
#include "app/services/updater/updater.hpp"
#include "app/services/updater/url.hpp"

#include <unistd.h>

#include <climits>

namespace quillet::app::services::updater {
namespace {

// Tries the camel-case key, then the kebab-case one; an absent or null key falls through, and the
// first present one decides. For example, a null camel key and a true kebab key yield true; both
// missing yields false.
Result<bool> flag(const nlohmann::json& section, const char* camel, const char* kebab) {
  for (const char* key : {camel, kebab}) {
    auto found = section.find(key);
    if (found == section.end() || found->is_null()) continue;
    if (!found->is_boolean()) return Error{std::string("invalid type for `") + key + "`: expected a boolean"};
    return found->get<bool>();
  }
  return false;
}

}  // namespace

Result<Settings> parse_settings(const nlohmann::json& section) {
  Settings settings;
  // A missing section means defaults: no endpoints, empty pubkey, every danger switch off.
  if (section.is_null()) return settings;
  if (!section.is_object()) return Error{"invalid updater settings: expected an object"};
  if (auto found = section.find("endpoints"); found != section.end() && !found->is_null()) {
    if (!found->is_array()) return Error{"invalid type for `endpoints`: expected a sequence"};
    for (const auto& endpoint : *found) {
      if (!endpoint.is_string()) return Error{"invalid type for `endpoints`: expected a string URL"};
      auto url = parse_url(endpoint.get<std::string>());
      if (!url) return url.error();
      // Keeps the parser's serialised form rather than the raw string.
      settings.endpoints.push_back(url->text);
    }
  }
  if (auto found = section.find("pubkey"); found != section.end() && !found->is_null()) {
    if (!found->is_string()) return Error{"invalid type for `pubkey`: expected a string"};
    settings.pubkey = found->get<std::string>();
  }
  auto insecure = flag(section, "dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol");
  auto certs = flag(section, "dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs");
  auto hosts = flag(section, "dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames");
  // All three switches are read first; the first error in the order insecure, certs, hosts is
  // returned.
  for (const auto* r : {&insecure, &certs, &hosts})
    if (!*r) return r->error();
  settings.insecure_transport = *insecure;
  settings.accept_invalid_certs = *certs;
  settings.accept_invalid_hostnames = *hosts;
  if (!settings.insecure_transport) {
    for (const auto& endpoint : settings.endpoints) {
      if (parse_url(endpoint)->scheme != "https") return Error{kInsecureEndpoint};
    }
  }
  return settings;
}

PlatformWords build_platform() { return {QUILLET_UPDATER_OS, QUILLET_UPDATER_ARCH, QUILLET_UPDATER_BUNDLE_KIND}; }

std::vector<std::string> platform_keys(const PlatformWords& words) {
  const std::string os_arch = words.os + "-" + words.arch;
  // Most specific key first: os "linux", arch "x86_64", kind "appimage" give
  // "linux-x86_64-appimage", then "linux-x86_64".
  return {os_arch + "-" + words.bundle_kind, os_arch};
}

Result<std::filesystem::path> bundle_location(const std::filesystem::path& executable) {
  // A bare file name has no parent, and the parent of "/" is itself, so neither yields a location.
  if (!executable.has_parent_path() || executable.parent_path() == executable) return Error{kNoExtractPath};
  std::filesystem::path dir = executable.parent_path();
  if (dir.string().find("Contents/MacOS") != std::string::npos) {
    // Foo.app/Contents/MacOS/foo: the bundle is the .app two levels up.
    std::filesystem::path contents = dir.parent_path();
    if (!dir.has_parent_path() || !contents.has_parent_path()) return Error{kNoExtractPath};
    return contents.parent_path();
  }
  return dir;
}

// Only the first two components count: "Contents/MacOS/foo" passes, while "MacOS/foo" and
// "Contents" fail.
bool is_app_layout(const std::filesystem::path& executable_in_bundle) {
  auto part = executable_in_bundle.begin();
  if (part == executable_in_bundle.end() || *part != "Contents") return false;
  ++part;
  return part != executable_in_bundle.end() && *part == "MacOS";
}

Result<std::filesystem::path> current_executable() {
  char buffer[PATH_MAX];
  // readlink does not add a terminating NUL, so the returned length bounds the string.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return Error{kNoExtractPath};
  return std::filesystem::path(std::string(buffer, static_cast<size_t>(n)));
}

}  // namespace quillet::app::services::updater
