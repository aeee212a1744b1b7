#pragma once
// How an install lays out its temporary folders, shared by the install itself (in the
// update engine) and the clean-up every start runs (in the program, which must not
// need the engine's libraries for it).

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quillet::app::services::updater::layout {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

inline constexpr std::string_view kBackupPrefix = "shell_current_app";
inline constexpr std::string_view kStagingPrefix = "shell_updated_app";
// Inside a backup folder: the bundle it belongs to, and a flag that it must be kept.
inline constexpr const char* kBackupNote = "bundle";
inline constexpr const char* kKeepFlag = "keep";
// Inside a backup folder: the previous bundle, and where it goes to be deleted.
inline constexpr const char* kPrevious = "current_app";
inline constexpr const char* kDiscarded = "discarded";

// Temporary folders carry the owning process id: "<prefix><pid>-<random>".
inline std::string owned_prefix(std::string_view prefix) {
  return std::string(prefix) + std::to_string(::getpid()) + "-";
}

inline std::string absolute_text(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().string();
}

// Removes a temporary folder so that a kill at any moment leaves something the next
// clean-up finishes: the previous bundle is first renamed aside in one step (a half-
// deleted copy is never taken for the bundle), then deleted, and the note that names
// the bundle goes last, with the folder. `Files` has the file-system steps of
// updater::FileSystem (rename, remove_all, exists).
template <class Files>
void remove_temp_dir(Files& files, const std::filesystem::path& dir) {
  (void)files.remove_all(dir / kDiscarded);
  if (files.exists(dir / kPrevious)) {
    if (files.rename(dir / kPrevious, dir / kDiscarded)) return;
    (void)files.remove_all(dir / kDiscarded);
  }
  (void)files.remove_all(dir);
}

}  // namespace quillet::app::services::updater::layout
