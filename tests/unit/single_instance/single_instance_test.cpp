// The single-instance service with real sockets and real processes: the test process is
// the first copy (headless backend), and quillet_si_probe plays the later copy.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/services/single_instance/hand_off.hpp"
#include "app/services/single_instance/single_instance.hpp"
#include "backends/headless/headless.hpp"
#include "shell/app.hpp"

namespace fs = std::filesystem;
namespace si = quillet::app::services::single_instance;
namespace shell = quillet::shell;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

constexpr int kLaunchedNormally = 3;  // the probe's status when it did not hand over
constexpr int kServeTimedOut = 4;

// What the second-instance handler and the diagnostics received, in order.
class Recorder {
 public:
  void hand_off(std::vector<std::string> args, std::string cwd) {
    std::lock_guard lock(mutex_);
    hand_offs_.push_back({std::move(cwd), std::move(args)});
    changed_.notify_all();
  }
  void diagnostic(std::string_view text) {
    std::lock_guard lock(mutex_);
    diagnostics_.emplace_back(text);
    changed_.notify_all();
  }
  // Waits (bounded, as a guard against hangs, not a speed check) for `count` hand-offs.
  std::vector<si::HandOff> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return hand_offs_.size() >= count; });
    return hand_offs_;
  }
  std::vector<std::string> diagnostics() {
    std::lock_guard lock(mutex_);
    return diagnostics_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<si::HandOff> hand_offs_;
  std::vector<std::string> diagnostics_;
};

struct Child {
  pid_t pid = -1;
  int output = -1;  // the child's stdout, when captured
};

// fork + exec; optionally as user nobody (via setpriv) and in another directory.
Child spawn(std::vector<std::string> argv, const std::string& cwd = {}, bool as_nobody = false, bool capture = false) {
  if (as_nobody) {
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  std::vector<char*> raw;
  for (auto& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  if (capture && ::pipe(pipe_fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    if (capture) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execvp(raw[0], raw.data());
    ::_exit(127);
  }
  if (capture) ::close(pipe_fds[1]);
  return {pid, capture ? pipe_fds[0] : -1};
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Connects and sends `bytes` without any of the later copy's checks.
int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_raw(const std::string& path, const std::string& bytes) {
  int fd = connect_to(path);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the listener may drop an oversized message before the end
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    identifier_ = "io.quillet.test-si." + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    path_ = si::socket_path(identifier_);
    ::unlink(path_.c_str());
    scratch_ = fs::temp_directory_path() / ("quillet-si-" + std::to_string(::getpid()) + "-" + std::to_string(counter));
    fs::create_directories(scratch_);
  }
  void TearDown() override {
    app_.reset();
    ::unlink(path_.c_str());
    fs::remove_all(scratch_);
  }

  void start_first_copy(si::ListenerLimits limits = {}) {
    si::Options options;
    options.limits = limits;
    options.diagnostics = [this](std::string_view text) { recorder_.diagnostic(text); };
    shell::Builder builder;
    builder.plugin(si::make_plugin([this](shell::App&, std::vector<std::string> args,
                                          std::string cwd) { recorder_.hand_off(std::move(args), std::move(cwd)); },
                                   options));
    shell::Context context;
    context.identifier = identifier_;
    auto built = builder.build(std::move(context), std::make_unique<quillet::backends::headless::HeadlessBackend>(),
                               {"first-copy"});
    ASSERT_TRUE(built.ok()) << built.error().message;
    app_ = std::move(*built);
  }

  int launch_later_copy(const std::vector<std::string>& extra = {}, const std::string& cwd = {},
                        bool as_nobody = false) {
    std::vector<std::string> argv = {QUILLET_SI_PROBE, "launch", identifier_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return wait_exit(spawn(argv, cwd, as_nobody).pid);
  }

  std::string identifier_;
  std::string path_;
  fs::path scratch_;
  Recorder recorder_;
  std::unique_ptr<shell::App> app_;
};

bool mentions(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TEST_F(SingleInstanceTest, SecondLaunchHandsOverAndExitsZero) {
  start_first_copy();
  ASSERT_TRUE(fs::exists(path_));
  EXPECT_EQ(launch_later_copy({"quillet://open?doc=1", "two words"}, scratch_.string()), 0);
  auto received = recorder_.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].cwd, fs::canonical(scratch_).string());
  EXPECT_EQ(received[0].args,
            (std::vector<std::string>{QUILLET_SI_PROBE, "launch", identifier_, "quillet://open?doc=1", "two words"}));
}

TEST_F(SingleInstanceTest, WorkingDirectoryThatIsNotUtf8ArrivesEmpty) {
  start_first_copy();
  auto odd = scratch_ / "\xff\xfe-dir";
  fs::create_directories(odd);
  EXPECT_EQ(launch_later_copy({}, odd.string()), 0);
  auto received = recorder_.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].cwd, "");
  EXPECT_EQ(received[0].args.size(), 3u);
}

TEST_F(SingleInstanceTest, StaleSocketOfAKilledCopyIsReplaced) {
  {
    // A socket file that nothing listens on, as a killed copy leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(path_));
  start_first_copy();
  EXPECT_TRUE(recorder_.diagnostics().empty());
  EXPECT_EQ(launch_later_copy(), 0);
  EXPECT_EQ(recorder_.wait_for(1).size(), 1u);
}

TEST_F(SingleInstanceTest, ListenerDropsBadConnectionsAndGoesOn) {
  si::ListenerLimits limits;
  limits.idle = 300ms;  // short, so the stalled connection is dropped quickly
  start_first_copy(limits);

  int stalled = connect_to(path_);  // sends a little, then nothing, and stays open
  ASSERT_GE(stalled, 0);
  ASSERT_EQ(::send(stalled, "/tmp\0\0", 6, MSG_NOSIGNAL), 6);
  send_raw(path_, "/tmp\0\0bad \xff byte"s);
  send_raw(path_, "/tmp\0\0"s + std::string(1 << 20, 'a'));  // one byte over the limit with the prefix
  send_raw(path_, "text without the separator");
  send_raw(path_, "/home/ann\0\0/bin/quillet\0quillet://x"s);

  auto received = recorder_.wait_for(2);
  ::close(stalled);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], (si::HandOff{"", {""}}));
  EXPECT_EQ(received[1], (si::HandOff{"/home/ann", {"/bin/quillet", "quillet://x"}}));
  auto diagnostics = recorder_.diagnostics();
  EXPECT_TRUE(mentions(diagnostics, "single_instance failed to be notified: the other process stopped sending"));
  EXPECT_TRUE(mentions(diagnostics, "single_instance failed to be notified: the message is not valid UTF-8"));
  EXPECT_TRUE(mentions(diagnostics, "single_instance failed to be notified: the message is too large"));
}

TEST_F(SingleInstanceTest, MessageOfExactlyTheLimitIsAccepted) {
  start_first_copy();
  std::string message = "/d\0\0"s;
  message += std::string((1 << 20) - message.size(), 'x');
  send_raw(path_, message);
  auto received = recorder_.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].args[0].size(), (1u << 20) - 4);
}

TEST_F(SingleInstanceTest, ExitRemovesTheSocketFile) {
  si::Options options;
  shell::Builder builder;
  builder.plugin(si::make_plugin(nullptr, options));
  builder.setup([](shell::App& app) -> quillet::Status {
    app.exit(0);
    return {};
  });
  shell::Context context;
  context.identifier = identifier_;
  auto app = builder.build(std::move(context), std::make_unique<quillet::backends::headless::HeadlessBackend>());
  ASSERT_TRUE(app.ok());
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ((*app)->run(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
  // The next start is a first copy again.
  EXPECT_EQ(launch_later_copy(), kLaunchedNormally);
}

TEST_F(SingleInstanceTest, PeersOfAnotherUserAreRefusedBothWays) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a peer as another user needs root";
  start_first_copy();
  ASSERT_EQ(::chmod(path_.c_str(), 0777), 0);  // so that the other user can connect at all

  // Another user's later copy sees that the listener is not its own: it sends nothing
  // and launches normally.
  EXPECT_EQ(launch_later_copy({}, {}, /*as_nobody=*/true), kLaunchedNormally);
  // A raw sender of another user is dropped by the listener.
  EXPECT_EQ(wait_exit(spawn({QUILLET_SI_PROBE, "raw-send", path_, "from another user"}, {}, true).pid), 0);
  // Our own user still gets through, and is the only one that did.
  send_raw(path_, "/mine\0\0me"s);
  auto received = recorder_.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], (si::HandOff{"/mine", {"me"}}));
  EXPECT_TRUE(mentions(recorder_.diagnostics(), "another user"));

  // And the other way round: a listener of another user gets nothing from us.
  app_.reset();
  ::unlink(path_.c_str());
  Child server = spawn({QUILLET_SI_PROBE, "serve", identifier_, "1500"}, {}, true, /*capture=*/true);
  ASSERT_EQ(read_line(server.output), "listening");
  EXPECT_EQ(launch_later_copy(), kLaunchedNormally);
  EXPECT_EQ(wait_exit(server.pid), kServeTimedOut);
  ::close(server.output);
}
