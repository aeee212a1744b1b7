#include "platform/spawn/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace quillet::platform {

namespace {

std::string os_error_text(int code) { return std::generic_category().message(code); }

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Closes a descriptor once, on every path out of spawn_detached.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

Result<std::filesystem::path> find_program(std::string_view program) {
  if (program.empty()) return Error{"no program name given"};
  if (program.find('/') != std::string_view::npos) return std::filesystem::path(program);
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr && *env != '\0' ? std::string_view(env) : "/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(program);
    if (is_executable_file(candidate)) return std::filesystem::path(candidate);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Error{std::string(program) + ": " + os_error_text(ENOENT)};
}

Result<Launch> spawn_watched(const std::vector<std::string>& argv, std::chrono::milliseconds watch) {
  if (argv.empty()) return Error{"no program to start"};
  auto program = find_program(argv[0]);
  if (!program) return program.error();
  // Everything the children need is prepared here: between fork and exec only
  // async-signal-safe calls are allowed in a threaded process.
  const std::string path = program->string();
  std::vector<char*> c_argv;
  c_argv.reserve(argv.size() + 1);
  for (const auto& item : argv) c_argv.push_back(const_cast<char*>(item.c_str()));
  c_argv.push_back(nullptr);
  const long watch_ms = std::max<long>(0, static_cast<long>(watch.count()));

  // The grandchild reports a failed exec through this pipe; a successful exec closes
  // it (close-on-exec), so the parent reads end-of-file.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error{os_error_text(errno)};
  Fd read_end{fds[0]};
  Fd write_end{fds[1]};
  // The middle child reports what it saw of the grandchild during the watch.
  int outcome_fds[2];
  if (::pipe2(outcome_fds, O_CLOEXEC) != 0) return Error{os_error_text(errno)};
  Fd outcome_read{outcome_fds[0]};
  Fd outcome_write{outcome_fds[1]};

  const pid_t child = ::fork();
  if (child < 0) return Error{os_error_text(errno)};
  if (child == 0) {
    // The parent's child handler (if any) is not this process's business, and waitpid
    // below must see the grandchild's end.
    ::signal(SIGCHLD, SIG_DFL);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      // The program gets none of our descriptors (sockets, the single-instance
      // listener, files) beyond the standard three and the error pipe, which closes
      // itself on exec.
#ifdef __linux__
      const unsigned error_fd = static_cast<unsigned>(write_end.fd);
      if (error_fd > 3) ::close_range(3, error_fd - 1, 0);
      ::close_range(error_fd + 1, ~0U, 0);
#endif
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::execv(path.c_str(), c_argv.data());
      const int code = errno;
      [[maybe_unused]] auto written = ::write(write_end.fd, &code, sizeof code);
      ::_exit(127);
    }
    if (grandchild < 0) {
      const int code = errno;
      [[maybe_unused]] auto written = ::write(write_end.fd, &code, sizeof code);
      ::_exit(127);
    }
    // Watch in short steps; whatever is still running afterwards goes on under init.
    int seen[2] = {0, 0};  // {Outcome, code}
    constexpr long kStepMs = 10;
    for (long waited = 0;; waited += kStepMs) {
      int status = 0;
      const pid_t done = ::waitpid(grandchild, &status, WNOHANG);
      if (done == grandchild) {
        seen[0] =
            WIFSIGNALED(status) ? static_cast<int>(Launch::Outcome::Killed) : static_cast<int>(Launch::Outcome::Exited);
        seen[1] = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
        break;
      }
      if (done < 0 && errno != EINTR) break;
      if (waited >= watch_ms) break;
      const timespec step{0, kStepMs * 1000 * 1000};
      ::clock_nanosleep(CLOCK_MONOTONIC, 0, &step, nullptr);
    }
    [[maybe_unused]] auto written = ::write(outcome_write.fd, seen, sizeof seen);
    ::_exit(0);
  }
  write_end.reset();
  outcome_write.reset();
  // The middle child ends when the watch does; reaping it leaves the grandchild to init.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(read_end.fd, &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) return Error{path + ": " + os_error_text(child_errno)};
  int seen[2] = {0, 0};
  do {
    got = ::read(outcome_read.fd, seen, sizeof seen);
  } while (got < 0 && errno == EINTR);
  Launch launch;
  if (got == static_cast<ssize_t>(sizeof seen)) {
    launch.outcome = static_cast<Launch::Outcome>(seen[0]);
    launch.code = seen[1];
  }
  return launch;
}

Status spawn_detached(const std::vector<std::string>& argv) {
  auto launch = spawn_watched(argv, std::chrono::milliseconds(0));
  if (!launch) return launch.error();
  return {};
}

Result<std::filesystem::path> current_executable() {
  std::error_code error;
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return Error{"cannot determine the executable's path"};
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  auto resolved = std::filesystem::canonical(buffer, error);
#else
  auto resolved = std::filesystem::canonical("/proc/self/exe", error);
#endif
  if (error) return Error{"cannot resolve the executable's path: " + error.message()};
  return resolved;
}

}  // namespace quillet::platform
