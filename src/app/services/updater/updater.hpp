#pragma once
// The update engine: check an endpoint for a newer signed release, download it with
// progress events, verify its minisign signature and swap the application bundle.
// Portable and free of the shell, so the plugin over it stays thin and the CLI and
// tests drive the same code.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services/updater/platform_words.hpp"
#include "util/core/result.hpp"
#include "util/http/http.hpp"
#include "util/rfc3339/rfc3339.hpp"
#include "util/semver/semver.hpp"

namespace quillet::platform::privileged {
class Replacer;
}

namespace quillet::app::services::updater {

using Bytes = std::vector<uint8_t>;
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::string_view kUserAgent = "shell-plugin-updater/2.10.1";

inline constexpr const char* kNoEndpoints = "Updater does not have any endpoints set.";
inline constexpr const char* kNoValidRelease = "Could not fetch a valid release JSON from the remote";
inline constexpr const char* kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr const char* kFormatDate = "Failed to format date";
inline constexpr const char* kNoExtractPath = "Failed to determine updater package extract path.";
inline constexpr const char* kMoveFailed = "Failed to move the new app into place";
inline constexpr const char* kManifestTooLarge = "the update manifest is larger than 1 MiB";
// A copy the updater must not replace is refused with this, then the rule that failed:
// "this copy is not an updatable bundle: <rule>; update it the way it was installed".
inline constexpr const char* kNotUpdatable = "this copy is not an updatable bundle";
// A copy the system's package manager installed (its package marker beside the program):
// refused with this sentence alone, which says what to do.
inline constexpr const char* kInstalledByPackageManager =
    "this copy was installed by the system's package manager; update it there";

// The updater section of the configuration.
struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  bool insecure_transport = false;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
};

// Reads the section (both spellings of the danger switches) and applies the
// secure-transport rule: every endpoint must be https unless insecure transport is on.
Result<Settings> parse_settings(const nlohmann::json& section);

// What the running program contributes.
struct Environment {
  std::string current_version;                // the application's own version
  std::string identifier;                     // the application identifier (the bundle marker's)
  std::filesystem::path executable;           // the running executable (bundle location)
  std::string extra_ca_file;                  // extra trusted CA (tests, CLI); empty normally
  PlatformWords platform = build_platform();  // the manifest keys this copy looks for
};

// The executable's directory, or the .app two levels above "Contents/MacOS".
Result<std::filesystem::path> bundle_location(const std::filesystem::path& executable);
// Whether the executable, relative to its bundle, sits in a macOS `.app` layout
// ("Contents/MacOS/..."). Any other bundle folder must carry the bundle marker.
bool is_app_layout(const std::filesystem::path& executable_in_bundle);
// The running process's executable path.
Result<std::filesystem::path> current_executable();

struct CheckOptions {
  http::Headers headers;  // [name, value] pairs; a later name replaces an earlier one
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
  std::optional<std::string> target;
  bool allow_downgrades = false;
};

// An update found by a check, with everything a later download and install need.
struct Update {
  std::string current_version;
  semver::Version version;
  std::optional<rfc3339::DateTime> date;
  std::optional<std::string> body;
  OrderedJson raw_json;
  std::string download_url;
  std::string signature;
  std::string target;
  http::Headers headers;                             // the page's headers, without the automatic Accept
  std::optional<std::chrono::milliseconds> timeout;  // never carried over from the check
  std::optional<std::string> proxy;
  // Carried from the settings and environment of the check.
  std::string pubkey;
  bool insecure_transport = false;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  std::string extra_ca_file;
  std::filesystem::path extract_path;  // the bundle to replace
  // The running executable relative to the bundle; a new bundle must hold it too.
  std::filesystem::path executable_in_bundle;
  std::string identifier;  // the application identifier
};

// A manifest body is at most this large; larger ones end the check with
// kManifestTooLarge.
inline constexpr size_t kMaxManifestBytes = size_t{1} << 20;
// The manifest's JSON text as a value: size and nesting bounded, never throws.
Result<OrderedJson> parse_manifest(std::string_view body);

Result<std::optional<Update>> check(const Settings& settings, const Environment& env, const CheckOptions& options);

// {"rid", "currentVersion", "version", "date", "body", "rawJson"} in that order.
Result<OrderedJson> update_json(uint32_t rid, const Update& update);

// Download events exactly as the page receives them:
// {"event":"Started","data":{"contentLength":N|null}}, {"event":"Progress","data":
// {"chunkLength":N}}, {"event":"Finished"}.
using EventSink = std::function<void(const OrderedJson& event)>;

struct DownloadOptions {
  std::optional<http::Headers> headers;  // replaces the update's; repeated names all sent
  std::optional<std::chrono::milliseconds> timeout;
};

// Downloads the archive, reports events, then verifies the signature over the whole
// buffer. The bytes are returned only when they verify.
Result<Bytes> download(const Update& update, const DownloadOptions& options, const EventSink& on_event);

// Content-Length as the events report it: visible-ASCII decimal u64, optional "+".
std::optional<uint64_t> parse_content_length(std::string_view value);

// Verifies `data` against base64 texts of a minisign public-key file and .sig file.
Status verify_signature(std::string_view pubkey_base64, std::string_view signature_base64,
                        std::span<const uint8_t> data);

// Bounds on unpacking, so a small archive cannot fill the disk (the temporary file
// system is often memory-backed).
struct UnpackLimits {
  // Total the entries may unpack to; 0 means default_unpack_cap(archive size).
  uint64_t max_total_bytes = 0;
  // Before each entry is written, the staging file system must keep free, after it, a
  // share of what the update unpacks to so far (1 / free_share_divisor) plus this
  // floor: a few-MB update fits a small temporary file system, a large one keeps room.
  uint64_t min_free_bytes = uint64_t{1} << 20;
  uint64_t free_share_divisor = 8;
  // Free bytes of the file system holding a path; statvfs when empty (tests replace it).
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> free_space;
};

// 200 times the archive, at most 8 GiB.
uint64_t default_unpack_cap(uint64_t archive_size);

// The file-system steps of an install, behind a seam so tests can refuse permission
// or stop the process between any two of them.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // A fresh private directory under `parent` named `prefix` + random characters.
  virtual Result<std::filesystem::path> make_temp_dir(const std::filesystem::path& parent, std::string_view prefix);
  // Atomically swaps two paths. std::errc::function_not_supported when the platform or
  // file system cannot.
  virtual std::error_code exchange(const std::filesystem::path& a, const std::filesystem::path& b);
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual std::error_code remove_all(const std::filesystem::path& path);
  virtual bool exists(const std::filesystem::path& path);
  // Unpacks the archive into the (empty) staging directory.
  virtual Status unpack(std::span<const uint8_t> archive, const std::filesystem::path& staging,
                        const UnpackLimits& limits);
  // Lets the system notice the changed bundle; the outcome does not matter.
  virtual void touch(const std::filesystem::path& bundle);
};

FileSystem& real_file_system();

// Unpacks a gzip-compressed tar archive into `staging`, dropping each entry's first
// path component and refusing anything that would land outside `staging` or past
// the limits.
Status unpack_archive(std::span<const uint8_t> archive, const std::filesystem::path& staging,
                      const UnpackLimits& limits = {});

struct InstallOptions {
  FileSystem* fs = nullptr;                              // null: the real file system
  platform::privileged::Replacer* privileged = nullptr;  // null: the platform's default
  std::filesystem::path temp_root;                       // empty: the user's temp directory
  UnpackLimits limits;
};

// Puts back a bundle that an install killed between its two renames left only in its
// backup folder, then removes leftover temporary folders of installs whose process is
// gone: this user's only, never through a link, never a backup kept on purpose or one
// that belongs to another bundle. Every install starts with it; so does the service.
void recover_interrupted_installs(const std::filesystem::path& bundle, const std::filesystem::path& temp_root = {});

// Whether the copy at update.extract_path may be replaced as a whole, with the rule that
// failed when not: a .app, or a real folder (not a link) whose marker names this
// program; as root, only a folder no other user can change. Install checks it again;
// callers check it before downloading, so a refusal costs no download.
Status check_updatable(const Update& update);

// Replaces update.extract_path by the archive's tree; the bundle path always holds a
// complete bundle, old or new.
Status install(const Update& update, std::span<const uint8_t> archive, const InstallOptions& options = {});

}  // namespace quillet::app::services::updater
