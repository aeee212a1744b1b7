// How long a second launch takes from exec to exit when it hands over to a running
// copy, against exec to exit of /bin/true measured in the same run. The running copy
// is this process (headless backend); the later copy is quillet_si_probe, which runs
// the same single-instance decision as the program without needing a display.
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/services/single_instance/hand_off.hpp"
#include "app/services/single_instance/single_instance.hpp"
#include "backends/headless/headless.hpp"
#include "shell/app.hpp"

extern char** environ;

namespace si = quillet::app::services::single_instance;
namespace shell = quillet::shell;
using Clock = std::chrono::steady_clock;

namespace {

// Exec to exit of one process, in microseconds; -1 when it did not exit with 0.
double run_once(std::vector<std::string> argv) {
  std::vector<char*> raw;
  for (auto& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return -1;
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

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  if (rounds < 10) rounds = 10;
  std::string identifier = "io.quillet.bench-si." + std::to_string(::getpid());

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

  std::vector<double> baseline;
  std::vector<double> probe_start;
  std::vector<double> later_copy;
  // Interleaved, so both see the same machine load.
  for (int i = 0; i < rounds + 5; ++i) {
    double t = run_once({"/bin/true"});
    double n = run_once({QUILLET_SI_PROBE, "noop"});
    double l = run_once({QUILLET_SI_PROBE, "launch", identifier, "quillet://bench"});
    if (t < 0 || n < 0 || l < 0) {
      std::fprintf(stderr, "a run did not exit with status 0\n");
      return 1;
    }
    if (i >= 5) {  // the first rounds warm the page cache
      baseline.push_back(t);
      probe_start.push_back(n);
      later_copy.push_back(l);
    }
  }
  for (int wait = 0; wait < 500 && handed_over.load() < rounds + 5; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::unlink(si::socket_path(identifier).c_str());

  auto b = summarize(baseline);
  auto n = summarize(probe_start);
  auto l = summarize(later_copy);
  std::printf("rounds: %d (hand-offs received: %d)\n", rounds, handed_over.load());
  std::printf("%-28s median %8.0f us  mean %8.0f us  p90 %8.0f us\n", "/bin/true", b.median, b.mean, b.p90);
  std::printf("%-28s median %8.0f us  mean %8.0f us  p90 %8.0f us\n", "second launch (hand-off)", l.median, l.mean,
              l.p90);
  std::printf("%-28s median %8.0f us  mean %8.0f us  p90 %8.0f us\n", "probe exec only (noop)", n.median, n.mean,
              n.p90);
  std::printf("single-instance decision and hand-off alone: ~%.0f us (median difference)\n", l.median - n.median);
  double ratio = l.median / b.median;
  std::printf("ratio (median): %.2fx  goal <= 3x: %s\n", ratio, ratio <= 3.0 ? "met" : "NOT met");
  std::fflush(nullptr);
  std::_Exit(0);  // the listener task holds a worker of the pool
}
