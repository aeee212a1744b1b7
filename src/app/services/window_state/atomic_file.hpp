#pragma once
// Replacing a file so that readers see either the old or the new content, never a
// truncated mix, even when the process dies in the middle of the write.

#include <filesystem>
#include <string_view>

#include "util/core/result.hpp"

namespace quillet::app::services::window_state {

// Writes `bytes` to a temporary file in the same directory, flushes it to disk, then
// renames it over `path`. On failure `path` is left untouched.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quillet::app::services::window_state
