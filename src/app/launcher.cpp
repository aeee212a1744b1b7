// What the user starts. A later copy hands its working directory and arguments to the
// running copy and ends here, having loaded nothing but the C++ runtime: no toolkit,
// no display connection, no web engine, so it works without a display (a `quillet:`
// link opened from a terminal or a desktop service) and costs little more than an
// exec. A first copy replaces this process image with the program beside it (same
// process id, same arguments), which makes the single-instance decision again as its
// first service, so two copies started at the same moment still end up as one.
// `--help` and `--version` are answered here, before any of that: they need no
// display and are never handed to a running copy.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/deployment.hpp"
#include "app/services/single_instance/socket.hpp"

namespace {

constexpr int kFatalExitStatus = 101;

// The program lives beside the launcher, named after it with "-app" appended.
std::string program_path() {
  std::string self(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n <= 0) return {};
  self.resize(static_cast<std::size_t>(n));
  return self + "-app";
}

std::string command_name(const char* argv0) {
  std::string_view name = argv0 ? argv0 : "quillet";
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name.empty() ? "quillet" : name);
}

void print_usage(const std::string& name) {
  std::printf(
      "Usage: %s [quillet:URL...]\n"
      "       %s --help | --version\n"
      "\n"
      "Starts Quillet in the status bar (system tray). A click on its icon shows the\n"
      "window with the Quillet web application; the icon's menu reloads, checks for\n"
      "updates and quits. Only one copy runs: starting it again brings the running\n"
      "window forward, and quillet: links given here are handed to the running page.\n"
      "Other arguments are ignored.\n"
      "\n"
      "  -h, --help     print this text and exit\n"
      "  --version      print the version and the application identifier and exit\n"
      "\n"
      "Exit status: 0 after Quit or a hand-over to the running copy, 101 when Quillet\n"
      "cannot start (for example without a display).\n",
      name.c_str(), name.c_str());
}

// The options the launcher answers itself; anything else goes to the program, which
// keeps only links in its own scheme.
enum class Answer { None, Help, Version };
Answer own_option(int argc, char** argv) {
  Answer answer = Answer::None;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return Answer::Help;
    if (arg == "--version") answer = Answer::Version;
  }
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  namespace si = quillet::app::services::single_instance;
  const auto& deployment = quillet::app::deployment();
  switch (own_option(argc, argv)) {
    case Answer::Help:
      print_usage(command_name(argv[0]));
      return std::fflush(stdout) == 0 ? 0 : 1;
    case Answer::Version:
      std::printf("Quillet %.*s (%.*s)\n", static_cast<int>(deployment.version.size()), deployment.version.data(),
                  static_cast<int>(deployment.identifier.size()), deployment.identifier.data());
      return std::fflush(stdout) == 0 ? 0 : 1;
    case Answer::None:
      break;
  }
  std::vector<std::string> args(argv, argv + argc);
  auto [sent, left_out] = si::hand_over(deployment.identifier, args);
  if (sent.outcome == si::SendOutcome::Sent) {
    if (auto notice = si::left_out_notice(left_out); !notice.empty()) std::fprintf(stderr, "%s\n", notice.c_str());
    return 0;
  }
  std::string program = program_path();
  if (!program.empty()) ::execv(program.c_str(), argv);
  std::fprintf(stderr, "error while running application: cannot start %s: %s\n",
               program.empty() ? "the program" : program.c_str(), std::strerror(errno));
  return kFatalExitStatus;
}
