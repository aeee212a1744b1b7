#pragma once
// Real peers for the GTK backend tests: a private Xvfb display, a tray host, the
// local HTTPS file server and a throwaway certificate. Every process started here
// is ended (and reaped) when its owner goes, also when a test fails.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillet::testing {

class Child {
 public:
  Child() = default;
  // Starts `argv`; with `capture`, its stdout can be read with read_line().
  explicit Child(const std::vector<std::string>& argv, bool capture = false) {
    int fds[2] = {-1, -1};
    if (capture && pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
    if (pid_ == 0) {
      // Ends with the test process even when that is killed (a timeout), so no
      // display or server outlives its test.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      if (capture) dup2(fds[1], 1);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (capture) {
      close(fds[1]);
      out_ = fds[0];
    }
  }
  Child(Child&& other) noexcept { *this = std::move(other); }
  Child& operator=(Child&& other) noexcept {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::exchange(other.out_, -1);
    buffer_ = std::move(other.buffer_);
    return *this;
  }
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }

  // The next line of output, or nullopt when none came within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (out_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd pfd{out_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t got = read(out_, chunk, sizeof chunk);
      if (got <= 0) {
        close(out_);
        out_ = -1;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Waits for the process to end by itself; its exit status, or -1 on a signal.
  int wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void stop() {
    if (out_ >= 0) close(out_);
    out_ = -1;
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Runs a command to completion and returns its stdout.
inline std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    std::size_t got = 0;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
    pclose(pipe);
  }
  return out;
}

// A private X display; DISPLAY points at it for the rest of the process.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& screen = "1440x900x24") {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // -displayfd lets Xvfb pick a free display number and tell us once it is ready.
    // -noreset: a server that resets when its last client leaves refuses the
    // connections that arrive meanwhile.
    server_ =
        Child({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
    close(fds[1]);
    std::string number;
    char c = 0;
    pollfd pfd{fds[0], POLLIN, 0};
    while (poll(&pfd, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    name_ = ":" + number;
    setenv("DISPLAY", name_.c_str(), 1);
  }
  const std::string& name() const { return name_; }

 private:
  Child server_;
  std::string name_;
};

// A fresh self-signed certificate for 127.0.0.1 in `dir` (cert.pem, key.pem).
inline void make_certificate(const std::filesystem::path& dir) {
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
}

// The local file server on a free port; `origin()` is where it serves.
class FileServer {
 public:
  FileServer(const std::string& program, const std::filesystem::path& root, const std::filesystem::path& tls_dir) {
    std::vector<std::string> argv{program, "--root", root.string(), "--port", "0"};
    if (!tls_dir.empty()) {
      argv.insert(argv.end(), {"--cert", (tls_dir / "cert.pem").string(), "--key", (tls_dir / "key.pem").string()});
    }
    server_ = Child(argv, true);
    auto line = server_.read_line();
    const std::string prefix = "listening on ";
    if (!line || line->rfind(prefix, 0) != 0) throw std::runtime_error("the file server did not start");
    origin_ = line->substr(prefix.size());
    if (!origin_.empty() && origin_.back() == '/') origin_.pop_back();
  }
  const std::string& origin() const { return origin_; }
  Child& process() { return server_; }

 private:
  Child server_;
  std::string origin_;
};

inline std::filesystem::path make_temp_dir(const std::string& stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace quillet::testing
