#include "app/services/window_state/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace quillet::app::services::window_state {

namespace {

Error system_error(const std::string& what) { return Error{what + ": " + std::strerror(errno)}; }

// The owner keeps reading and writing the file whatever bits it had: a file the program
// cannot read back would never restore anything. Set-id and sticky bits mean nothing
// for a data file and are dropped.
mode_t owner_can_read_and_write(mode_t mode) { return (mode & 0777) | S_IRUSR | S_IWUSR; }

// Whether the resolved path `inner` is `folder` itself or lies below it, comparing the
// two (both already free of links, dots and repeated separators) name by name.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& folder) {
  return std::mismatch(folder.begin(), folder.end(), inner.begin(), inner.end()).first == folder.end();
}

// Closes the descriptor and, unless committed, removes the temporary file.
class TemporaryFile {
 public:
  TemporaryFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    close();
    if (!committed_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int close() {
    int result = 0;
    if (fd_ >= 0) result = ::close(fd_);
    fd_ = -1;
    return result;
  }
  void commit() { committed_ = true; }

 private:
  int fd_;
  std::string path_;
  bool committed_ = false;
};

}  // namespace

Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::string pattern = path.string() + ".XXXXXX";
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return system_error("cannot create a temporary file next to " + path.string());
  TemporaryFile temp(fd, pattern);
  if (::fchmod(temp.fd(), mode & 07777) != 0) return system_error("cannot set the mode of " + temp.path());

  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(temp.fd(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("cannot write " + temp.path());
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(temp.fd()) != 0) return system_error("cannot flush " + temp.path());
  if (temp.close() != 0) return system_error("cannot close " + temp.path());
  if (::rename(temp.path().c_str(), path.c_str()) != 0) return system_error("cannot replace " + path.string());
  temp.commit();

  // Make the rename itself durable; the new content is already in place if this fails.
  auto directory = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return system_error("cannot open " + path.string());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return system_error("cannot inspect " + path.string());
  if (!S_ISREG(info.st_mode)) return Error{path.string() + " is not a regular file"};
  if (static_cast<unsigned long long>(info.st_size) > max_bytes) {
    return Error{path.string() + " is larger than " + std::to_string(max_bytes) + " bytes"};
  }
  std::string content;
  content.resize(max_bytes + 1);  // one byte more shows a file that grew past the cap
  std::size_t used = 0;
  while (used < content.size()) {
    ssize_t n = ::read(fd, content.data() + used, content.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error("cannot read " + path.string());
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > max_bytes) return Error{path.string() + " is larger than " + std::to_string(max_bytes) + " bytes"};
  content.resize(used);
  return content;
}

Status write_file_keeping_mode(const std::filesystem::path& path, std::string_view bytes) {
  struct stat here {};
  if (::lstat(path.c_str(), &here) != 0) {
    if (errno != ENOENT) return system_error("cannot inspect " + path.string());
    return replace_file_atomically(path, bytes, 0600);
  }
  if (S_ISREG(here.st_mode)) return replace_file_atomically(path, bytes, owner_can_read_and_write(here.st_mode));
  if (!S_ISLNK(here.st_mode)) return Error{path.string() + " is not a regular file; left as it is"};

  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) {
    if (errno != ENOENT) return system_error("cannot inspect the target of " + path.string());
    return replace_file_atomically(path, bytes, 0600);  // dangling: replace the link itself
  }
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return Error{"cannot resolve " + path.string() + ": " + error.message()};
  const auto parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  auto folder = std::filesystem::canonical(parent, error);
  if (error) return Error{"cannot resolve " + parent.string() + ": " + error.message()};
  // A link may lead to the real file elsewhere in the program's own folder, never out
  // of it: whoever runs the program (root too) must not have it write over a file
  // that some link planted in its folder points at.
  if (!lies_within(resolved, folder)) {
    return Error{path.string() + " links to " + resolved.string() + ", outside " + folder.string() + "; left as it is"};
  }
  if (!S_ISREG(target.st_mode) || target.st_uid != ::geteuid()) {
    return Error{path.string() + " links to something that is not this user's regular file; left as it is"};
  }
  return replace_file_atomically(resolved, bytes, owner_can_read_and_write(target.st_mode));
}

}  // namespace quillet::app::services::window_state
