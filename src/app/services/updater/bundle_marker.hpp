#pragma once
// The bundle marker: a small JSON file our packaging writes into a bundle folder that
// is not a macOS `.app`. Outside a `.app` the bundle is the executable's folder, and
// only the marker tells the updater that this folder holds this program alone and may
// be swapped as a whole (a copy in ~/.local/bin or /usr/libexec has none).
//
//   quillet-bundle.json: {"identifier": "<application identifier>", "version": "<version>",
//                         "executables": ["quillet", "quillet-app", "libquillet-updater.so"]}
//
// "executables" (optional) lists the executable files the folder must keep: an update
// whose tree lacks one of them is refused, so neither the launcher the menu entry
// starts nor the updater's own module (without which no later update could run) can
// go missing. Header-only, so the packaging tools write and read it by the same rules.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/core/result.hpp"
#include "util/json/bounded.hpp"

namespace quillet::app::services::updater {

inline constexpr std::string_view kBundleMarkerName = "quillet-bundle.json";
// What the system's package (the .deb) puts beside the program instead: the same
// identifier and version, and no way for the program to replace itself.
inline constexpr std::string_view kPackageMarkerName = "quillet-package.json";
// A marker is two short strings; anything larger is not one of ours.
inline constexpr std::size_t kBundleMarkerMaxBytes = 64 * 1024;

struct BundleMarker {
  std::string identifier;
  std::string version;
  std::vector<std::string> executables;  // paths inside the folder, e.g. "quillet"
};

// An entry of "executables": a relative path of plain names, never leaving the folder.
inline bool is_bundle_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

// The marker's JSON text: an object with string members "identifier" and "version"
// (other members are ignored).
inline Result<BundleMarker> parse_bundle_marker(std::string_view text) {
  auto json =
      quillet::json::parse_bounded(text, {.max_depth = quillet::json::MAX_NESTING, .max_bytes = kBundleMarkerMaxBytes});
  if (!json) return json.error();
  if (!json->is_object()) return Error{"the bundle marker is not a JSON object"};
  BundleMarker marker;
  for (auto [key, out] :
       {std::pair<const char*, std::string*>{"identifier", &marker.identifier}, {"version", &marker.version}}) {
    auto found = json->find(key);
    if (found == json->end() || !found->is_string())
      return Error{std::string("the bundle marker has no string `") + key + "`"};
    *out = found->get<std::string>();
  }
  if (auto found = json->find("executables"); found != json->end()) {
    if (!found->is_array()) return Error{"the bundle marker's `executables` is not a list"};
    for (const auto& entry : *found) {
      if (!entry.is_string() || !is_bundle_relative_path(entry.get_ref<const std::string&>()))
        return Error{"the bundle marker's `executables` holds something other than a path inside the folder"};
      marker.executables.push_back(entry.get<std::string>());
    }
  }
  return marker;
}

// Reads `<bundle>/<name>` (the bundle's marker by default). Only a regular file
// counts: a symbolic link, a FIFO or a folder of that name is not a marker.
inline Result<BundleMarker> read_bundle_marker(const std::filesystem::path& bundle,
                                               std::string_view name = kBundleMarkerName) {
  const std::filesystem::path path = bundle / name;
  auto failure = [&](int err) {
    return Error{"cannot read the bundle marker `" + path.string() + "`: " + std::strerror(err)};
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return failure(errno);
  if (!S_ISREG(st.st_mode)) return Error{"the bundle marker `" + path.string() + "` is not a regular file"};
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kBundleMarkerMaxBytes) break;  // parse_bounded refuses it by size
  }
  return parse_bundle_marker(text);
}

// The marker text the packaging writes.
inline std::string bundle_marker_json(const BundleMarker& marker) {
  nlohmann::ordered_json json = {{"identifier", marker.identifier}, {"version", marker.version}};
  if (!marker.executables.empty()) json["executables"] = marker.executables;
  return json.dump() + "\n";
}

}  // namespace quillet::app::services::updater
