#pragma once
// The words that name a copy's platform in the update manifest's keys and in endpoint
// URLs. One manifest serves several platforms; each copy asks for its own keys.

#include <string>
#include <vector>

namespace quillet::app::services::updater {

struct PlatformWords {
  std::string os;           // "darwin", "linux": the default {{target}}; first part of the keys
  std::string arch;         // "aarch64", "x86_64": {{arch}}; second part of the keys
  std::string bundle_kind;  // "app" (a macOS .app), "folder" (a marked folder): {{bundle_type}}
};

// The words of the platform this engine was built for: the defaults of the deployment
// values.
PlatformWords build_platform();

// The keys a check looks for without a page target, in order:
// "<os>-<arch>-<bundle kind>", then "<os>-<arch>".
std::vector<std::string> platform_keys(const PlatformWords& words);

}  // namespace quillet::app::services::updater
