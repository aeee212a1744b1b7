// The clean-up after installs that were cut short. Every start runs it, so it lives in
// the program itself and needs nothing of the update engine's libraries.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "app/services/updater/install_layout.hpp"
#include "app/services/updater/updater.hpp"

namespace quillet::app::services::updater {
namespace fs = std::filesystem;
namespace {

using namespace layout;

// The file-system steps remove_temp_dir takes, straight on the real file system.
struct RealFiles {
  std::error_code rename(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  }
  std::error_code remove_all(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return ec;
  }
  bool exists(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
};

std::optional<std::string> read_note(const fs::path& path) {
  Fd in{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat st;
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65536) return std::nullopt;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (::read(in.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
  return text;
}

// The owner's process id from "<prefix><pid>-<random>", when the name has that shape.
std::optional<pid_t> owner_of(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  name.remove_prefix(prefix.size());
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return std::nullopt;
  pid_t pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

bool process_alive(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

// One leftover folder: this user's real directory (never a link), its owner gone and
// its lock free. A backup that still holds the previous bundle of `bundle` is put back
// when the bundle path is empty (a kill between the two renames), and is never deleted
// when it was kept on purpose or belongs to another bundle.
void recover_leftover(const fs::path& dir, pid_t owner, bool is_backup, const std::string& bundle) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return;
  if (process_alive(owner)) return;
  Fd lock{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) return;
  if (is_backup) {
    const fs::path previous = dir / kPrevious;
    struct stat prev;
    if (::lstat(previous.c_str(), &prev) == 0) {
      // The note is written before the previous bundle moves in and deleted after it
      // is gone: without one, this is what a cut-short clean-up left, never the only
      // copy of a bundle.
      if (const auto note = read_note(dir / kBackupNote)) {
        if (*note != bundle) return;
        struct stat at_bundle;
        if (::lstat(bundle.c_str(), &at_bundle) != 0 && errno == ENOENT) {
          if (::rename(previous.c_str(), bundle.c_str()) != 0) return;
        }
      }
      if (::lstat((dir / kKeepFlag).c_str(), &prev) == 0) return;
    }
  }
  RealFiles files;
  remove_temp_dir(files, dir);  // removes links themselves, never what they point at
}

}  // namespace

void recover_interrupted_installs(const fs::path& bundle, const fs::path& temp_root) {
  std::error_code ec;
  const fs::path root = temp_root.empty() ? fs::temp_directory_path(ec) : temp_root;
  const std::string bundle_text = absolute_text(bundle);
  auto sweep = [&](const fs::path& folder, std::string_view prefix, bool is_backup) {
    std::error_code list_ec;
    for (fs::directory_iterator it(folder, list_ec), end; !list_ec && it != end; it.increment(list_ec)) {
      const std::string name = it->path().filename().string();
      if (auto owner = owner_of(name, prefix)) recover_leftover(it->path(), *owner, is_backup, bundle_text);
    }
  };
  if (!ec) {
    sweep(root, kBackupPrefix, true);
    sweep(root, kStagingPrefix, false);
  }
  if (!bundle.empty() && bundle.has_parent_path()) {
    const fs::path normal = fs::path(bundle_text);
    sweep(normal.parent_path(), "." + normal.filename().string() + "." + std::string(kStagingPrefix), false);
  }
}

}  // namespace quillet::app::services::updater
