#pragma once
// Every trip of the main window to the home page is watched, so the user never
// meets a blank window or the engine's raw error text: when the trip fails, or has
// not committed a page after a few seconds, the window shows a page of our own that
// says the service cannot be reached, and the trip is retried with growing pauses
// (at once when the user clicks the tray icon). Everything here runs on the main
// thread; the watch follows one App at a time (the process has one).

#include <chrono>
#include <string>

namespace quillet::shell {
class App;
class Window;
struct WindowEvent;
}  // namespace quillet::shell

namespace quillet::app {

// Navigates `window` to a fresh address of `home` (HOME_URL) and starts watching the
// trip. Nothing happens when the address does not parse.
void navigate_home(shell::App& app, shell::Window& window, const std::string& home);

// Feeds the main window's page-load events to the watch. A failed load is answered
// with the unreachable page instead of the engine's error page. When the page's
// process dies, the home page is loaded again after a pause; the third death within a
// minute shows our own page with the engine's reason instead.
void watch_page_load(shell::App& app, shell::Window& window, shell::WindowEvent& event);

// When the window shows the unreachable page, tries the home page again now and
// starts the pauses afresh. Returns whether it retried.
bool retry_home_now(shell::App& app, const std::string& home);

// Whether the window shows the unreachable page.
bool home_unreachable();

// The network may be reachable again (connectivity came back, the machine woke up):
// a trip that failed, or is still waiting after failures, is tried again now with the
// pauses started afresh. Returns whether it retried.
bool network_back(shell::App& app, const std::string& home);

// Whether the window shows our page about the page's process dying again and again.
bool page_keeps_crashing();

// After the page's process died for the `deaths`-th time within a minute (1 or 2):
// the pause before the page is loaded again.
std::chrono::milliseconds crash_reload_delay(int deaths);

// After `failures` consecutive failed trips: how long the next trip may take to
// commit a page, and how long the unreachable page waits before that trip.
std::chrono::milliseconds home_commit_deadline(int failures);
std::chrono::milliseconds home_retry_delay(int failures);

// The page of our own, counting down to the next try.
std::string unreachable_page(std::chrono::milliseconds retry_in);

}  // namespace quillet::app
