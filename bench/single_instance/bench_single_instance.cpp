// How long a later copy of the real program takes from exec to exit when it hands
// over to a running copy, against exec to exit of /bin/true measured in the same run.
// The running copy is this process (the single-instance service on the headless
// backend, bound at the local build's socket); the later copies are the built
// quillet-local launcher, which the user starts, and quillet-local-app, the program
// started directly (it hands over too, before creating any toolkit or web engine,
// but only after the dynamic loader has mapped the toolkit and the web engine). Both
// run without DISPLAY. Run it under the GUI lock: it takes the local build's socket.
//
//   bench_single_instance [ROUNDS]      (default 200)

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/config/deployment.hpp"
#include "app/services/single_instance/hand_off.hpp"
#include "app/services/single_instance/single_instance.hpp"
#include "backends/headless/headless.hpp"
#include "shell/app.hpp"

extern char** environ;

namespace si = quillet::app::services::single_instance;
namespace shell = quillet::shell;
using Clock = std::chrono::steady_clock;

namespace {

// The environment without a display: a later copy must not need one.
std::vector<char*> environment_without_display() {
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "DISPLAY=", 8) == 0 || std::strncmp(*entry, "WAYLAND_DISPLAY=", 16) == 0) continue;
    env.push_back(*entry);
  }
  env.push_back(nullptr);
  return env;
}

// Exec to exit of one process, in microseconds; -1 when it did not exit with 0.
double run_once(std::vector<std::string> argv, std::vector<char*>& env) {
  std::vector<char*> raw;
  for (auto& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), env.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

struct Summary {
  double median = 0;
  double mean = 0;
  double p90 = 0;
};

Summary summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  Summary s;
  s.median = samples[samples.size() / 2];
  s.p90 = samples[samples.size() * 9 / 10];
  for (double v : samples) s.mean += v;
  s.mean /= static_cast<double>(samples.size());
  return s;
}

void print(const char* name, const Summary& s) {
  std::printf("%-34s median %8.0f us  mean %8.0f us  p90 %8.0f us\n", name, s.median, s.mean, s.p90);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  if (rounds < 10) rounds = 10;
  std::string identifier(quillet::app::deployment().identifier);
  std::string path = si::socket_path(identifier);
  if (si::send_to_running_copy(path, si::encode_message("", {"bench"})).outcome == si::SendOutcome::Sent) {
    std::fprintf(stderr, "a copy of %s is running (%s); run this under the GUI lock\n", identifier.c_str(),
                 path.c_str());
    return 1;
  }

  std::atomic<int> handed_over{0};
  shell::Builder builder;
  builder.plugin(si::make_plugin([&](shell::App&, std::vector<std::string>, std::string) { ++handed_over; }));
  shell::Context context;
  context.identifier = identifier;
  auto app = builder.build(std::move(context), std::make_unique<quillet::backends::headless::HeadlessBackend>());
  if (!app) {
    std::fprintf(stderr, "first copy failed: %s\n", app.error().message.c_str());
    return 1;
  }

  auto env = environment_without_display();
  std::vector<double> baseline;
  std::vector<double> launcher;
  std::vector<double> program;
  // Interleaved, so all see the same machine load.
  for (int i = 0; i < rounds + 5; ++i) {
    double t = run_once({"/bin/true"}, env);
    double l = run_once({QUILLET_LAUNCHER, "quillet://bench"}, env);
    double p = run_once({QUILLET_PROGRAM, "quillet://bench"}, env);
    if (t < 0 || l < 0 || p < 0) {
      std::fprintf(stderr, "a run did not exit with status 0\n");
      ::unlink(path.c_str());
      return 1;
    }
    if (i >= 5) {  // the first rounds warm the page cache
      baseline.push_back(t);
      launcher.push_back(l);
      program.push_back(p);
    }
  }
  int expected = 2 * (rounds + 5);
  for (int wait = 0; wait < 500 && handed_over.load() < expected; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::unlink(path.c_str());

  auto b = summarize(baseline);
  auto l = summarize(launcher);
  auto p = summarize(program);
  std::printf("rounds: %d (hand-offs received: %d of %d)\n", rounds, handed_over.load(), expected);
  print("/bin/true", b);
  print("later copy: quillet-local", l);
  print("later copy: quillet-local-app", p);
  // Each round's launcher run against the /bin/true run just before it: the pair saw
  // the same load, so the spread of the pairs shows how steady the figure is.
  std::vector<double> pairs;
  for (std::size_t i = 0; i < launcher.size(); ++i) pairs.push_back(launcher[i] / baseline[i]);
  std::sort(pairs.begin(), pairs.end());
  double ratio = l.median / b.median;
  std::printf("ratio quillet-local / true (median): %.2fx  goal <= 1.2x: %s\n", ratio,
              ratio <= 1.2 ? "met" : "NOT met");
  std::printf("ratio per round: median %.2fx  min %.2fx  p10 %.2fx  p90 %.2fx  max %.2fx\n", pairs[pairs.size() / 2],
              pairs.front(), pairs[pairs.size() / 10], pairs[pairs.size() * 9 / 10], pairs.back());
  std::printf("ratio quillet-local-app / true (median): %.2fx\n", p.median / b.median);
  std::fflush(nullptr);
  std::_Exit(0);  // the listener task holds a worker of the pool
}
