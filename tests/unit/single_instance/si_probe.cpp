// A stand-in for the program that runs only the single-instance decision, on the
// headless backend, so that a later copy can be started without a display.
//
//   quillet_si_probe launch ID [ARGS...]   later copy: ends with 0 after the hand-off;
//                                           exits 3 when it launched normally instead
//   quillet_si_probe serve ID MILLISECONDS first copy: prints "listening", then exits 0
//                                           after one hand-off or 4 when the time is up
//   quillet_si_probe noop                   exits 0 at once (the binary's own start-up cost)
//   quillet_si_probe raw-send PATH TEXT     connects to PATH and sends TEXT without any check

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/services/single_instance/single_instance.hpp"
#include "backends/headless/headless.hpp"
#include "shell/app.hpp"

namespace si = quillet::app::services::single_instance;
namespace shell = quillet::shell;

namespace {

constexpr int kLaunchedNormally = 3;
constexpr int kTimedOut = 4;

int usage() {
  std::fprintf(stderr, "usage: quillet_si_probe launch ID [ARGS...] | serve ID MS | raw-send PATH TEXT\n");
  return 2;
}

int raw_send(const std::string& path, const std::string& text) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  // The listener may refuse the peer and close first; connecting is what counts here.
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "noop") return 0;
  if (argc < 3) return usage();
  std::string mode = argv[1];
  if (mode == "raw-send") return argc == 4 ? raw_send(argv[2], argv[3]) : usage();
  if (mode != "launch" && mode != "serve") return usage();
  if (mode == "serve" && argc != 4) return usage();

  shell::Context context;
  context.identifier = argv[2];
  std::vector<std::string> args(argv, argv + argc);
  auto handler = [](shell::App& app, std::vector<std::string> received, std::string cwd) {
    std::printf("hand-off cwd=%s args=%zu\n", cwd.c_str(), received.size());
    std::fflush(stdout);
    app.exit(0);
  };
  shell::Builder builder;
  builder.plugin(si::make_plugin(handler));
  auto app = builder.build(std::move(context), std::make_unique<quillet::backends::headless::HeadlessBackend>(), args);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().message.c_str());
    return 1;
  }
  if (mode == "launch") return kLaunchedNormally;

  auto deadline = std::chrono::milliseconds(std::stol(argv[3]));
  std::printf("listening\n");
  std::fflush(stdout);
  std::thread([&app = **app, deadline] {
    std::this_thread::sleep_for(deadline);
    app.exit(kTimedOut);
  }).detach();
  int status = (*app)->run();
  std::fflush(nullptr);
  std::_Exit(status);  // the timer thread may still be asleep
}
