#pragma once
// Reading a small file without trusting what sits at its path, and replacing a file so
// that readers see either the old or the new content, never a truncated mix, even
// when the process dies in the middle of the write.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/core/result.hpp"

namespace quillet::app::services::window_state {

// The whole content of the regular file at `path` (a symbolic link is followed). Fails
// for anything else (a directory, a FIFO or a device is never read and never waited
// on) and for a file larger than `max_bytes`, without reading more than that.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Writes `bytes` to a temporary file in the same directory with permission bits
// `mode`, flushes it to disk, then renames it over `path`. On failure `path` is left
// untouched.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// Saves `bytes` at `path`, deciding first what is there:
// - nothing: a new file, readable by the user only (0600);
// - a regular file: replaced, keeping its permission bits plus the owner's read and
//   write bits (a file saved as 000 could never be read back);
// - a symbolic link to a regular file of this user in the same folder or below it: that
//   file is replaced (in its own directory, keeping its bits as above) and the link
//   stays, so a state file kept in a subfolder by a dotfile manager keeps working;
// - a dangling link: the link itself is replaced by a new 0600 file (nothing is
//   created wherever it pointed);
// - anything else (a directory, a FIFO, a device, a link to one of them, to another
//   user's file, or to anything outside the folder, whoever runs the program): left
//   alone, and the save fails.
// The decision and the rename are not one step; the path lies in the user's own
// configuration directory, so only the user can change it in between.
Status write_file_keeping_mode(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quillet::app::services::window_state
