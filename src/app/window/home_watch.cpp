#include "app/window/home_watch.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "app/config/app_config.hpp"
#include "app/window/crash_page.hpp"
#include "app/window/home.hpp"
#include "app/window/program_page.hpp"
#include "app/window/url_seam.hpp"
#include "shell/app.hpp"

namespace quillet::app {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

enum class Phase {
  Idle,         // no trip home yet
  Travelling,   // a trip is under way: waiting for its page to commit
  Arrived,      // a page of the service is shown
  Unreachable,  // our own page is shown until the next try
  Reviving,     // the page's process died: the page is loaded again after a pause
  Crashed,      // the page's process died again and again: our own page says so
};

// Deaths of the page's process within this long count towards giving up.
constexpr std::chrono::minutes kCrashWindow{1};
constexpr int kDeathsBeforeGivingUp = 3;

struct Watch {
  std::weak_ptr<shell::Window> window;  // the main window watched
  Phase phase = Phase::Idle;
  // Bumped on every change of phase, so a timer armed for an earlier one does nothing.
  std::uint64_t generation = 0;
  int failures = 0;       // consecutive failed trips
  std::string home{};     // where the trips go: HOME_URL
  int recent_deaths = 0;  // of the page's process, within the last minute
  std::uint64_t identity = next_identity();

  static std::uint64_t next_identity() {
    static std::uint64_t count = 0;
    return ++count;
  }
};

// The one watch of the process. It follows the main window's handle, so it starts
// afresh for another App (tests build many in one process).
Watch& the_watch() {
  static Watch watch;
  return watch;
}

Watch& watch_for(const shell::App& app) {
  Watch& watch = the_watch();
  auto main = app.get_window(kMainLabel);
  if (main && watch.window.lock() != main) watch = Watch{main};
  return watch;
}

// Pages of the service (or wherever it sends the user) have a network address; our
// own page has none.
bool is_network_page(const std::string& url) { return url.starts_with("https://") || url.starts_with("http://"); }

void enter(Watch& watch, Phase phase) {
  watch.phase = phase;
  ++watch.generation;
}

// Runs `then` after `delay` unless the watch has moved on by then.
template <class Fn>
void after(shell::App& app, milliseconds delay, Fn then) {
  std::uint64_t generation = watch_for(app).generation;
  (void)app.loop().post_after(delay, [&app, generation, then] {
    Watch& watch = watch_for(app);
    if (watch.generation != generation) return;
    if (auto window = app.get_window(kMainLabel)) then(watch, *window);
  });
}

void show_unreachable(shell::App& app, shell::Window& window) {
  Watch& watch = watch_for(app);
  const milliseconds delay = home_retry_delay(watch.failures);
  ++watch.failures;
  enter(watch, Phase::Unreachable);
  (void)window.load_html(unreachable_page(delay));
  after(app, delay, [&app, home = watch.home](Watch&, shell::Window& main) { navigate_home(app, main, home); });
}

// The page's process is gone, and the view shows nothing: load the page again after a
// pause that grows with every death in the last minute, or, once that has happened too
// often, show our own page with the engine's reason and leave the next try to the user.
void page_process_died(shell::App& app, shell::Window& window, const std::string& reason) {
  Watch& watch = watch_for(app);
  const int deaths = ++watch.recent_deaths;
  (void)app.loop().post_after(kCrashWindow, [&app, identity = watch.identity] {
    Watch& current = watch_for(app);
    if (current.identity == identity && current.recent_deaths > 0) --current.recent_deaths;
  });
  const bool showing_ours = watch.phase == Phase::Crashed;
  if (deaths < kDeathsBeforeGivingUp && !showing_ours) {
    enter(watch, Phase::Reviving);
    after(app, crash_reload_delay(deaths),
          [&app, home = watch.home](Watch&, shell::Window& main) { navigate_home(app, main, home); });
    return;
  }
  enter(watch, Phase::Crashed);
  std::string page = crashed_page(reason, watch.home);
  if (!showing_ours) {
    (void)window.load_html(page);
    return;
  }
  // The process showing our own page died too: show it again after a pause that
  // grows, so a process that cannot live does not have us start one after another.
  after(app, home_retry_delay(deaths - kDeathsBeforeGivingUp),
        [page = std::move(page)](Watch&, shell::Window& main) { (void)main.load_html(page); });
}

}  // namespace

milliseconds crash_reload_delay(int deaths) {
  const int doublings = std::clamp(deaths - 1, 0, 5);
  return std::min<milliseconds>(seconds(1) * (1 << doublings), seconds(60));
}

milliseconds home_commit_deadline(int failures) {
  // A few seconds at first; a slow network gets more time on every later try.
  const int doublings = std::clamp(failures, 0, 4);
  return std::min<milliseconds>(seconds(5) * (1 << doublings), seconds(60));
}

milliseconds home_retry_delay(int failures) {
  const int doublings = std::clamp(failures, 0, 5);
  return std::min<milliseconds>(seconds(2) * (1 << doublings), seconds(60));
}

void navigate_home(shell::App& app, shell::Window& window, const std::string& home) {
  auto address = fresh_home_url(home);
  if (!url_parses(address)) return;
  Watch& watch = watch_for(app);
  watch.home = home;
  enter(watch, Phase::Travelling);
  (void)window.navigate(address);
  after(app, home_commit_deadline(watch.failures), [&app](Watch& current, shell::Window& main) {
    if (current.phase == Phase::Travelling) show_unreachable(app, main);
  });
}

void watch_page_load(shell::App& app, shell::Window& window, shell::WindowEvent& event) {
  if (window.label() != kMainLabel) return;
  Watch& watch = watch_for(app);
  if (event.kind == shell::WindowEventKind::PageCommitted) {
    if (!is_network_page(event.url)) return;
    watch.failures = 0;
    enter(watch, Phase::Arrived);
  } else if (event.kind == shell::WindowEventKind::PageLoadFailed) {
    if (!is_network_page(event.url)) return;
    event.replace_error_page();
    show_unreachable(app, window);
  } else if (event.kind == shell::WindowEventKind::WebProcessTerminated) {
    page_process_died(app, window, event.error);
  }
}

bool retry_home_now(shell::App& app, const std::string& home) {
  Watch& watch = watch_for(app);
  if (watch.phase != Phase::Unreachable) return false;
  auto window = app.get_window(kMainLabel);
  if (!window) return false;
  watch.failures = 0;
  navigate_home(app, *window, home);
  return true;
}

bool home_unreachable() { return the_watch().phase == Phase::Unreachable; }

bool network_back(shell::App& app, const std::string& home) {
  Watch& watch = watch_for(app);
  const bool waiting = watch.phase == Phase::Unreachable || (watch.phase == Phase::Travelling && watch.failures > 0);
  if (!waiting) return false;
  auto window = app.get_window(kMainLabel);
  if (!window) return false;
  watch.failures = 0;
  navigate_home(app, *window, home);
  return true;
}

bool page_keeps_crashing() { return the_watch().phase == Phase::Crashed; }

std::string unreachable_page(milliseconds retry_in) {
  const auto whole = std::chrono::duration_cast<seconds>(retry_in + milliseconds(999)).count();
  return std::string(kProgramPageHead) + R"(</style></head>
<body><main>
  <h1>Quillet can&rsquo;t reach the service</h1>
  <p>Check your internet connection. Quillet tries again by itself <span id="when"></span>.</p>
  <p>To try right now, choose &#x21BB; Reload in the menu of the Quillet icon.</p>
</main>
<script>
  let left = )" +
         std::to_string(whole) +
         R"(;
  const when = document.getElementById('when');
  const tick = () => {
    when.textContent = left > 0 ? 'in ' + left + (left === 1 ? ' second' : ' seconds') : 'now';
    left -= 1;
  };
  tick();
  setInterval(tick, 1000);
</script></body></html>
)";
}

}  // namespace quillet::app
