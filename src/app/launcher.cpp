// What the user starts. A later copy hands its working directory and arguments to the
// running copy and ends here, having loaded nothing but the C++ runtime: no toolkit,
// no display connection, no web engine, so it works without a display (a `quillet:`
// link opened from a terminal or a desktop service) and costs little more than an
// exec. A first copy replaces this process image with the program beside it (same
// process id, same arguments), which makes the single-instance decision again as its
// first service, so two copies started at the same moment still end up as one.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
  namespace si = quillet::app::services::single_instance;
  std::vector<std::string> args(argv, argv + argc);
  auto [sent, left_out] = si::hand_over(quillet::app::deployment().identifier, args);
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
