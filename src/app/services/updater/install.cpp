#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/services/updater/bundle_marker.hpp"
#include "app/services/updater/install_layout.hpp"
#include "app/services/updater/updater.hpp"
#include "platform/privileged/privileged.hpp"

namespace quillet::app::services::updater {
namespace fs = std::filesystem;
namespace {

using namespace layout;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

Error errno_error(const char* what, const fs::path& path, int err) {
  return Error{std::string(what) + " `" + path.string() + "`: " + std::strerror(err),
               err == EACCES || err == EPERM ? ErrorKind::PermissionDenied : ErrorKind::Other};
}

Error unsafe(const std::string& entry, const char* why) { return Error{"refusing to unpack `" + entry + "`: " + why}; }

// An entry path split into its top-level folder (the bundle's own name) and the
// normal components below it. "." components, leading ones included, are dropped.
struct EntryPath {
  std::string top;
  std::vector<std::string> inner;
};

Result<EntryPath> split_entry_path(const std::string& path) {
  if (!path.empty() && path.front() == '/') return unsafe(path, "absolute path");
  EntryPath out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return unsafe(path, "parent-directory component");
    if (!part.empty() && part != ".") out.inner.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!out.inner.empty()) {
    out.top = std::move(out.inner.front());
    out.inner.erase(out.inner.begin());
  }
  return out;
}

bool within(const fs::path& canonical_root, const fs::path& canonical_path) {
  auto r = canonical_root.begin(), p = canonical_path.begin();
  for (; r != canonical_root.end(); ++r, ++p) {
    if (p == canonical_path.end() || *r != *p) return false;
  }
  return true;
}

struct PendingDir {
  fs::path path;
  mode_t mode;
  struct timespec mtime;
};

// libarchive converts entry names to the charset of the current locale, and the C
// locale cannot hold the UTF-8 names of a pax archive. A UTF-8 locale for this
// thread alone, whatever the process runs in; unchanged when none exists.
class Utf8ThreadLocale {
 public:
  Utf8ThreadLocale() {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"}) {
      locale_ = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
      if (locale_ != static_cast<locale_t>(0)) {
        previous_ = ::uselocale(locale_);
        return;
      }
    }
  }
  ~Utf8ThreadLocale() {
    if (locale_ == static_cast<locale_t>(0)) return;
    ::uselocale(previous_);
    ::freelocale(locale_);
  }
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

 private:
  locale_t locale_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
};

// The entry's name as UTF-8 when it has one, else its bytes as stored.
const char* entry_text(const char* utf8, const char* stored) { return utf8 != nullptr ? utf8 : stored; }

std::string mib(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// A size as people read it: "812 bytes", "3.4 KiB", "7.5 MiB", "2.0 GiB".
std::string size_text(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

class Unpacker {
 public:
  Unpacker(fs::path staging, const UnpackLimits& limits) : staging_(std::move(staging)), limits_(limits) {}

  Status run(std::span<const uint8_t> bytes) {
    if (bytes.size() < 2 || bytes[0] != 0x1f || bytes[1] != 0x8b) return Error{"invalid gzip header"};
    max_total_ = limits_.max_total_bytes != 0 ? limits_.max_total_bytes : default_unpack_cap(bytes.size());
    const Utf8ThreadLocale utf8_names;  // outlives the reader
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader) return Error{"out of memory"};
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
      return archive_failure(reader.get());
    std::error_code ec;
    canonical_staging_ = fs::canonical(staging_, ec);
    if (ec) return Error{ec.message()};
    archive_entry* entry = nullptr;
    while (true) {
      int rc = archive_read_next_header(reader.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      // A warning means something was lost or guessed; an update must be exact.
      if (rc != ARCHIVE_OK) return archive_failure(reader.get());
      if (auto s = unpack_entry(reader.get(), entry); !s) return s;
    }
    // Modes and times of directories last: writing children changes a directory's
    // time, and a read-only directory would refuse its children.
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      if (::chmod(it->path.c_str(), it->mode) != 0) return errno_error("failed to set permissions of", it->path, errno);
      struct timespec times[2] = {it->mtime, it->mtime};
      if (::utimensat(AT_FDCWD, it->path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return errno_error("failed to set the time of", it->path, errno);
    }
    // Without an entry for the top directory, give the bundle an ordinary mode rather
    // than the private one of its temporary directory.
    if (!root_seen_ && ::chmod(staging_.c_str(), 0755) != 0)
      return errno_error("failed to set permissions of", staging_, errno);
    return {};
  }

 private:
  // Refuses, before anything is written, an entry that would take the unpacked total
  // past the cap or the staging file system below its free-space margin: a share of
  // what the update unpacks to so far plus a small floor, so the margin grows with
  // the update rather than refusing a small one on a small temporary file system.
  Status reserve(const std::string& name, uint64_t size) {
    const uint64_t cost = size + kEntryOverhead;
    if (cost > max_total_ || total_ > max_total_ - cost)
      return Error{"refusing to unpack the update archive: it unpacks to more than " + mib(max_total_) +
                   " (stopped at `" + name + "`)"};
    total_ += cost;
    const std::optional<uint64_t> free = limits_.free_space ? limits_.free_space(staging_) : free_bytes(staging_);
    const uint64_t divisor = limits_.free_share_divisor;
    const uint64_t margin = limits_.min_free_bytes + (divisor != 0 ? total_ / divisor : 0);
    if (free && (*free < cost || *free - cost < margin)) {
      const std::string share = divisor != 0 ? "1/" + std::to_string(divisor) + " of the " + size_text(total_) +
                                                   " it unpacks to so far, plus " + size_text(limits_.min_free_bytes)
                                             : "a floor";
      return Error{"refusing to unpack the update archive: not enough free space in `" +
                   staging_.parent_path().string() + "` for `" + name + "` (" + size_text(cost) +
                   "): " + size_text(*free) + " free, and the update keeps " + size_text(margin) + " free after it (" +
                   share + ")"};
    }
    return {};
  }

  static std::optional<uint64_t> free_bytes(const fs::path& path) {
    struct statvfs st;
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }

  static Error archive_failure(archive* a) {
    const char* message = archive_error_string(a);
    return Error{std::string("failed to read the update archive: ") + (message ? message : "unknown error")};
  }

  // Walks `parts` below staging, creating missing directories, and refuses a step that
  // leaves staging through a symbolic link.
  Result<fs::path> prepare_parent(const std::string& name, const std::vector<std::string>& parts) {
    fs::path current = staging_;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      current /= parts[i];
      struct stat st;
      if (::lstat(current.c_str(), &st) != 0) {
        if (errno != ENOENT) return errno_error("failed to inspect", current, errno);
        if (::mkdir(current.c_str(), 0755) != 0) return errno_error("failed to create directory", current, errno);
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        fs::path resolved = fs::canonical(current, ec);
        if (ec || !within(canonical_staging_, resolved))
          return unsafe(name, "path leads through a link outside the bundle");
        if (!fs::is_directory(resolved)) return unsafe(name, "parent is not a directory");
      } else if (!S_ISDIR(st.st_mode)) {
        return errno_error("failed to create directory", current, ENOTDIR);
      }
    }
    return current / parts.back();
  }

  // Makes room for a new non-directory entry at `path`: a link or file there is
  // replaced (never written through); a directory is kept and refused.
  Status clear_slot(const fs::path& path, bool keep_regular) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) return errno_error("failed to unpack", path, EISDIR);
    if (keep_regular && S_ISREG(st.st_mode) && st.st_nlink == 1) return {};
    if (::unlink(path.c_str()) != 0) return errno_error("failed to replace", path, errno);
    return {};
  }

  Status write_file(archive* a, const fs::path& path, mode_t mode, const struct timespec& mtime) {
    if (auto s = clear_slot(path, true); !s) return s;
    Fd out{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0) return errno_error("failed to create", path, errno);
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    off_t written_end = 0;
    while (true) {
      int rc = archive_read_data_block(a, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK) return archive_failure(a);
      const auto* p = static_cast<const char*>(block);
      size_t done = 0;
      while (done < size) {
        ssize_t n = ::pwrite(out.fd, p + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0) {
          if (errno == EINTR) continue;
          return errno_error("failed to write", path, errno);
        }
        done += static_cast<size_t>(n);
      }
      written_end = static_cast<off_t>(offset) + static_cast<off_t>(size);
    }
    // Sparse entries may end in a hole.
    if (::ftruncate(out.fd, std::max<off_t>(written_end, static_cast<off_t>(size_hint_))) != 0)
      return errno_error("failed to write", path, errno);
    if (::fchmod(out.fd, mode) != 0) return errno_error("failed to set permissions of", path, errno);
    struct timespec times[2] = {mtime, mtime};
    if (::futimens(out.fd, times) != 0) return errno_error("failed to set the time of", path, errno);
    return {};
  }

  Status unpack_entry(archive* a, archive_entry* entry) {
    const char* raw_name = entry_text(archive_entry_pathname_utf8(entry), archive_entry_pathname(entry));
    if (raw_name == nullptr) return Error{"failed to read the update archive: entry without a path"};
    const std::string name = raw_name;
    auto split = split_entry_path(name);
    if (!split) return split.error();
    // Entries of two top-level folders would be merged into one bundle.
    if (!split->top.empty()) {
      if (top_.empty()) top_ = split->top;
      if (split->top != top_) return unsafe(name, "the archive must hold one top-level folder, the bundle");
    }
    const std::vector<std::string>* parts = &split->inner;
    const mode_t mode = archive_entry_perm(entry) & 0777;
    struct timespec mtime {
      static_cast<time_t>(archive_entry_mtime(entry)),
          archive_entry_mtime_is_set(entry) ? archive_entry_mtime_nsec(entry) : 0
    };
    const auto kind = archive_entry_filetype(entry);
    const char* hardlink = entry_text(archive_entry_hardlink_utf8(entry), archive_entry_hardlink(entry));
    const uint64_t declared_size =
        kind == AE_IFREG && hardlink == nullptr && archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
            ? static_cast<uint64_t>(archive_entry_size(entry))
            : 0;
    if (auto s = reserve(name, declared_size); !s) return s;

    if (parts->empty()) {
      if (hardlink != nullptr || kind != AE_IFDIR) return unsafe(name, "only a directory may sit at the top level");
      root_seen_ = true;
      dirs_.push_back({staging_, mode, mtime});
      return {};
    }
    auto path = prepare_parent(name, *parts);
    if (!path) return path.error();

    if (hardlink != nullptr) {
      auto target_parts = split_entry_path(hardlink);
      if (!target_parts) return target_parts.error();
      if (target_parts->inner.empty() || target_parts->top != top_)
        return unsafe(name, "hard link to something other than a file unpacked before");
      fs::path target = staging_;
      for (const auto& p : target_parts->inner) target /= p;
      std::error_code ec;
      fs::path resolved_parent = fs::canonical(target.parent_path(), ec);
      struct stat st;
      if (ec || !within(canonical_staging_, resolved_parent) || ::lstat(target.c_str(), &st) != 0 ||
          !S_ISREG(st.st_mode)) {
        return unsafe(name, "hard link to something other than a file unpacked before");
      }
      if (auto s = clear_slot(*path, false); !s) return s;
      if (::link(target.c_str(), path->c_str()) != 0) return errno_error("failed to link", *path, errno);
      return {};
    }
    switch (kind) {
      case AE_IFDIR: {
        struct stat st;
        if (::lstat(path->c_str(), &st) == 0) {
          if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
            if (::unlink(path->c_str()) != 0) return errno_error("failed to replace", *path, errno);
          }
        }
        if (::mkdir(path->c_str(), 0700) != 0 && errno != EEXIST)
          return errno_error("failed to create directory", *path, errno);
        dirs_.push_back({*path, mode, mtime});
        return {};
      }
      case AE_IFREG:
        size_hint_ = archive_entry_size_is_set(entry) ? static_cast<uint64_t>(archive_entry_size(entry)) : 0;
        return write_file(a, *path, mode, mtime);
      case AE_IFLNK: {
        const char* target = entry_text(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry));
        if (target == nullptr) return unsafe(name, "symbolic link without a target");
        if (auto s = clear_slot(*path, false); !s) return s;
        if (::symlink(target, path->c_str()) != 0) return errno_error("failed to create symbolic link", *path, errno);
        struct timespec times[2] = {mtime, mtime};
        (void)::utimensat(AT_FDCWD, path->c_str(), times, AT_SYMLINK_NOFOLLOW);
        return {};
      }
      default:
        return unsafe(name, "unsupported entry kind (only files, directories and links)");
    }
  }

  // What a header and a name cost on disk beyond the data, so that a flood of empty
  // entries counts too.
  static constexpr uint64_t kEntryOverhead = 512;

  fs::path staging_;
  const UnpackLimits& limits_;
  uint64_t max_total_ = 0;
  uint64_t total_ = 0;
  fs::path canonical_staging_;
  std::vector<PendingDir> dirs_;
  bool root_seen_ = false;
  std::string top_;
  uint64_t size_hint_ = 0;
};

Error fs_error(const char* what, const fs::path& path, std::error_code ec) {
  return Error{std::string(what) + " `" + path.string() + "`: " + ec.message()};
}

Error not_updatable(const std::string& rule) {
  return Error{std::string(kNotUpdatable) + ": " + rule + "; update it the way it was installed"};
}

// Root working in a folder another user can change could be led to write through a
// link that user put there, and would leave root's files in that user's folder.
Status check_root_may_work_in(const fs::path& bundle, const struct stat& bundle_st) {
  if (::geteuid() != 0) return {};
  const std::string start = "refusing to update `" + bundle.string() + "` as root: ";
  const std::string end = "; run the update as that user";
  if (bundle_st.st_uid != 0)
    return Error{start + "it belongs to uid " + std::to_string(bundle_st.st_uid) +
                 ", and the update would leave files of root in it" + end};
  const fs::path parent = bundle.parent_path();
  struct stat st;
  if (::stat(parent.c_str(), &st) != 0) return errno_error("cannot inspect", parent, errno);
  if (st.st_uid != 0)
    return Error{start + "the folder that holds it, `" + parent.string() + "`, belongs to uid " +
                 std::to_string(st.st_uid) + ", who could change it while root works there" + end};
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return Error{start + "other users may change the folder that holds it, `" + parent.string() +
                 "`, while root works there; run the update as the user who owns the bundle"};
  return {};
}

// The bundle is swapped as a whole. A .app is one program's folder by construction;
// any other folder must carry our packaging's marker for this very program, or the
// swap could take every program beside it along (~/.local/bin, /usr/libexec, $HOME).
// The marker, when there is one, says what the new tree must hold.
Result<std::optional<BundleMarker>> inspect_installed(const Update& update) {
  const fs::path& rel = update.executable_in_bundle;
  const fs::path& bundle = update.extract_path;
  if (bundle.empty() || rel.empty() || rel.is_absolute()) return Error{kNoExtractPath};
  for (const auto& part : rel)
    if (part == "..") return Error{kNoExtractPath};
  struct stat st;
  if (::lstat(bundle.c_str(), &st) != 0)
    return not_updatable("`" + bundle.string() + "` cannot be read: " + std::strerror(errno));
  if (S_ISLNK(st.st_mode))
    return not_updatable("`" + bundle.string() + "` is a symbolic link (update the folder it points to)");
  if (!S_ISDIR(st.st_mode)) return not_updatable("`" + bundle.string() + "` is not a folder");
  if (is_app_layout(rel)) {
    if (auto s = check_root_may_work_in(bundle, st); !s) return s.error();
    return std::optional<BundleMarker>();
  }
  // The package manager's copy carries its package marker instead: say so, the user
  // can act on that.
  auto refuse = [&](const std::string& rule) {
    auto packaged = read_bundle_marker(bundle, kPackageMarkerName);
    if (packaged && packaged->identifier == update.identifier) return Error{kInstalledByPackageManager};
    return not_updatable(rule);
  };
  struct stat marker_st;
  if (::lstat((bundle / kBundleMarkerName).c_str(), &marker_st) != 0 && errno == ENOENT)
    return refuse("`" + bundle.string() + "` has no bundle marker `" + std::string(kBundleMarkerName) +
                  "`, so it may hold other programs too");
  auto marker = read_bundle_marker(bundle);
  if (!marker) return refuse(marker.error().message);
  if (marker->identifier != update.identifier)
    return refuse("its bundle marker names `" + marker->identifier + "`, not `" + update.identifier + "`");
  if (auto s = check_root_may_work_in(bundle, st); !s) return s.error();
  return std::optional<BundleMarker>(std::move(*marker));
}

// The unpacked tree must be a bundle of this program: the executable at the same
// place as the running one (through real folders only), every executable the
// installed marker names and, outside a .app, the marker with this program's
// identifier.
Status check_staged_bundle(const fs::path& staged, const Update& update, const std::optional<BundleMarker>& installed) {
  auto not_a_bundle = [&](const std::string& why) {
    return Error{"the update archive does not hold a bundle of this program: " + why};
  };
  // The file at `rel` through real folders: its mode, or nothing.
  auto file_mode = [&](const fs::path& rel) -> std::optional<mode_t> {
    fs::path current = staged;
    for (auto part = rel.begin(); part != rel.end(); ++part) {
      current /= *part;
      struct stat st;
      const bool last = std::next(part) == rel.end();
      if (::lstat(current.c_str(), &st) != 0 || (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)))
        return std::nullopt;
      if (last) return st.st_mode;
    }
    return std::nullopt;
  };
  if (!file_mode(update.executable_in_bundle))
    return not_a_bundle("`" + update.executable_in_bundle.string() +
                        "` is missing (the archive must hold one top-level folder, the bundle)");
  if (installed) {
    for (const auto& name : installed->executables) {
      const auto mode = file_mode(name);
      if (!mode || (*mode & 0111) == 0)
        return not_a_bundle("it lacks the executable `" + name +
                            "`, which the installed bundle's marker names among the programs it must keep");
    }
  }
  if (is_app_layout(update.executable_in_bundle)) return {};
  auto marker = read_bundle_marker(staged);
  if (!marker) return not_a_bundle(marker.error().message);
  if (marker->identifier != update.identifier)
    return not_a_bundle("its marker names `" + marker->identifier + "`, not `" + update.identifier + "`");
  return {};
}

bool is_permission_denied(std::error_code ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

Status write_note(const fs::path& path, const std::string& text) {
  Fd out{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) return errno_error("failed to create", path, errno);
  if (::write(out.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return errno_error("failed to write", path, errno);
  return {};
}

// Removes a temporary directory when the install ends, unless kept. Holds a lock on
// it meanwhile, so another install's clean-up leaves it alone even where the owner's
// process id is not visible (another PID namespace sharing the folder).
class TempDir {
 public:
  TempDir(FileSystem& file_system, fs::path path) : fs_(file_system), path_(std::move(path)) {
    lock_fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (lock_fd_ >= 0) (void)::flock(lock_fd_, LOCK_EX | LOCK_NB);
  }
  ~TempDir() {
    if (!path_.empty()) remove_temp_dir(fs_, path_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  // Leaves the folder behind, flagged so that no later clean-up deletes it.
  void keep() {
    Fd flag{::open((path_ / kKeepFlag).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
    path_.clear();
  }

 private:
  FileSystem& fs_;
  fs::path path_;
  int lock_fd_ = -1;
};

}  // namespace

Status check_updatable(const Update& update) {
  if (auto installed = inspect_installed(update); !installed) return installed.error();
  return {};
}

uint64_t default_unpack_cap(uint64_t archive_size) {
  constexpr uint64_t kCeiling = uint64_t{8} << 30;
  constexpr uint64_t kRatio = 200;
  return archive_size > kCeiling / kRatio ? kCeiling : archive_size * kRatio;
}

Status unpack_archive(std::span<const uint8_t> archive, const fs::path& staging, const UnpackLimits& limits) {
  return Unpacker(staging, limits).run(archive);
}

Result<fs::path> FileSystem::make_temp_dir(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return errno_error("failed to create temporary directory in", parent, errno);
  return fs::path(pattern);
}

std::error_code FileSystem::exchange(const fs::path& a, const fs::path& b) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno == EINVAL || errno == ENOSYS) return std::make_error_code(std::errc::function_not_supported);
  return {errno, std::generic_category()};
#else
  // macOS: renamex_np(a, b, RENAME_SWAP) is the same atomic swap on APFS.
  (void)a;
  (void)b;
  return std::make_error_code(std::errc::function_not_supported);
#endif
}

std::error_code FileSystem::rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

std::error_code FileSystem::remove_all(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec;
}

bool FileSystem::exists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status FileSystem::unpack(std::span<const uint8_t> archive, const fs::path& staging, const UnpackLimits& limits) {
  return unpack_archive(archive, staging, limits);
}

void FileSystem::touch(const fs::path& bundle) {
  (void)platform::privileged::run_and_wait({"touch", "--", bundle.string()});
}

FileSystem& real_file_system() {
  static FileSystem instance;
  return instance;
}

Status install(const Update& update, std::span<const uint8_t> archive, const InstallOptions& options) {
  FileSystem& files = options.fs ? *options.fs : real_file_system();
  std::unique_ptr<platform::privileged::Replacer> default_replacer;
  auto privileged = [&]() -> platform::privileged::Replacer& {
    if (options.privileged) return *options.privileged;
    if (!default_replacer) default_replacer = platform::privileged::make_default_replacer();
    return *default_replacer;
  };
  std::error_code ec;
  const fs::path root = options.temp_root.empty() ? fs::temp_directory_path(ec) : options.temp_root;
  if (ec) return Error{ec.message()};
  const fs::path& bundle = update.extract_path;
  auto installed = inspect_installed(update);
  if (!installed) return installed.error();

  recover_interrupted_installs(bundle, root);

  auto backup_dir = files.make_temp_dir(root, owned_prefix(kBackupPrefix));
  if (!backup_dir) return backup_dir.error();
  TempDir backup(files, *backup_dir);
  // Names the bundle, so a later start can put the previous bundle back if this
  // process dies between the two renames below.
  if (auto s = write_note(backup.path() / kBackupNote, absolute_text(bundle)); !s) return s;
  auto staging_dir = files.make_temp_dir(root, owned_prefix(kStagingPrefix));
  if (!staging_dir) return staging_dir.error();
  TempDir staging(files, *staging_dir);
  if (auto s = files.unpack(archive, staging.path(), options.limits); !s) return s;
  if (auto s = check_staged_bundle(staging.path(), update, *installed); !s) return s;

  auto replace_with_rights = [&](const fs::path& source) -> Status {
    if (auto s = privileged().replace(bundle, source); !s) return Error{kMoveFailed};
    files.touch(bundle);
    return {};
  };

  // One atomic swap: the bundle path holds the old tree or the new one, never nothing.
  fs::path source = staging.path();
  std::unique_ptr<TempDir> sibling;
  ec = files.exchange(source, bundle);
  if (ec == std::errc::cross_device_link) {
    // Staging sits on another file system: unpack again beside the bundle and swap there.
    auto near = files.make_temp_dir(bundle.parent_path(),
                                    "." + bundle.filename().string() + "." + owned_prefix(kStagingPrefix));
    if (!near) {
      if (near.error().kind == ErrorKind::PermissionDenied) return replace_with_rights(staging.path());
      return near.error();
    }
    sibling = std::make_unique<TempDir>(files, *near);
    if (auto s = files.unpack(archive, sibling->path(), options.limits); !s) return s;
    if (auto s = check_staged_bundle(sibling->path(), update, *installed); !s) return s;
    source = sibling->path();
    ec = files.exchange(source, bundle);
  }
  if (!ec) {
    // The previous bundle now sits where the new one was unpacked; it goes with the backup.
    (void)files.rename(source, backup.path() / kPrevious);
    files.touch(bundle);
    return {};
  }
  if (is_permission_denied(ec)) return replace_with_rights(staging.path());
  if (ec != std::errc::function_not_supported) return fs_error("failed to move the new app into", bundle, ec);

  // No atomic swap here: a rename pair, undone if the second half fails.
  const fs::path previous = backup.path() / kPrevious;
  ec = files.rename(bundle, previous);
  if (is_permission_denied(ec)) return replace_with_rights(staging.path());
  if (ec) return fs_error("failed to move the current app aside from", bundle, ec);
  if (files.exists(bundle)) {
    if (auto removed = files.remove_all(bundle); removed) {
      backup.keep();
      return fs_error("failed to clear", bundle, removed);
    }
  }
  ec = files.rename(source, bundle);
  if (ec) {
    if (files.rename(previous, bundle)) {
      // Could not put it back: keep the backup rather than delete the only copy.
      backup.keep();
      return Error{fs_error("failed to move the new app into", bundle, ec).message +
                   "; the previous app was kept at `" + previous.string() + "`"};
    }
    return fs_error("failed to move the new app into", bundle, ec);
  }
  files.touch(bundle);
  return {};
}

}  // namespace quillet::app::services::updater
