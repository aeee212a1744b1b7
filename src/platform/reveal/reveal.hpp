#pragma once
// Showing files selected in the desktop's file manager.

#include <filesystem>
#include <string>
#include <vector>

#include "util/core/result.hpp"

namespace quillet::platform {

// "file://" followed by the absolute path, each byte outside the unreserved set and
// "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute_path);

// Shows all `paths` (absolute, canonical) selected in one file-manager operation:
// org.freedesktop.FileManager1.ShowItems on the session bus; when no file manager
// answers there, each distinct containing folder is opened with xdg-open, and its
// failure (no xdg-open, or no application for folders) is the answer.
Status reveal_in_file_manager(const std::vector<std::filesystem::path>& paths);

}  // namespace quillet::platform
