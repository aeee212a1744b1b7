/*
 * Tests the window placement helpers against a headless backend whose desktop logs each window
 * operation in order. Each helper reads the primary monitor, and all but show_top_right_sized also
 * read the window's outer size. Each then sets the position in physical pixels, with margins
 * scaled by the monitor factor and truncated, and always ends with show, focus and the
 * always-on-top preference. A missing monitor or a failed size query skips only the positioning
 * step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/window/placement.hpp"
#include "backends/headless/headless.hpp"

namespace quillet::app {
namespace {

using backends::headless::HeadlessBackend;
using backends::headless::HeadlessWindow;
using shell::Monitor;

// Holds a backend whose primary monitor is chosen per case, plus its "main" window with a 500-high
// outer size.
struct Desk {
  HeadlessBackend backend;
  std::shared_ptr<HeadlessWindow> window;
  explicit Desk(std::optional<Monitor> primary, uint32_t outer_width = 400) {
    backend.desktop()->primary = primary;
    shell::WindowConfig config;
    config.label = "main";
    window = std::static_pointer_cast<HeadlessWindow>(backend.create_window(config, nullptr).value());
    window->state().outer_size = {outer_width, 500};
    // Clears the log of the window creation, so each test sees only the operations it caused.
    backend.desktop()->take_log();
  }
  std::vector<std::string> log() { return backend.desktop()->take_log(); }
};

// Builds a monitor named "m" from its position, its size in physical pixels and its scale factor.
Monitor monitor(int32_t x, int32_t y, uint32_t w, uint32_t h, double scale) {
  return Monitor{"m", {x, y}, {w, h}, scale};
}

// Converts a double to int32 by dropping the fraction toward zero. Values out of range clamp to
// the int32 limits, infinity included, and NaN becomes 0.
TEST(TruncI32, TruncatesSaturatesAndMapsNanToZero) {
  EXPECT_EQ(trunc_i32(12.5), 12);
  EXPECT_EQ(trunc_i32(-12.9), -12);
  EXPECT_EQ(trunc_i32(1e12), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(trunc_i32(-1e12), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(trunc_i32(std::nan("")), 0);
  EXPECT_EQ(trunc_i32(std::numeric_limits<double>::infinity()), std::numeric_limits<int32_t>::max());
}

struct TopRightCase {
  const char* name;
  Monitor monitor;
  uint32_t outer_width;
  shell::PhysicalPosition expected;
};

TEST(ShowTopRight, PlacesTheRightEdgeTenPointsInsideAndThirtyBelowTheTop) {
  // Here x is monitor.x + width - outer_width - trunc(10*scale), and y is monitor.y +
  // trunc(30*scale). At scale 1.25, 12.5 truncates to 12 and 37.5 to 37. A 2000-wide window gives
  // 1440-2000-10=-570, which is clamped to the monitor's left edge at 0.
  const TopRightCase cases[] = {
      {"scale 1", monitor(0, 0, 1440, 900, 1.0), 400, {1030, 30}},
      {"scale 2", monitor(0, 0, 2880, 1800, 2.0), 800, {2060, 60}},
      {"scale 1.25 truncates margins", monitor(0, 0, 1800, 1125, 1.25), 500, {1800 - 500 - 12, 37}},
      {"wider than the monitor stops at the left edge", monitor(0, 0, 1440, 900, 1.0), 2000, {0, 30}},
      {"offset monitor", monitor(-1440, 100, 1440, 900, 1.0), 400, {-1440 + 1030, 130}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk(c.monitor, c.outer_width);
    show_top_right(*desk.window);
    EXPECT_EQ(desk.log(), (std::vector<std::string>{
                              "main.primary_monitor", "main.outer_size",
                              "main.set_outer_position(" + std::to_string(c.expected.x) + "," +
                                  std::to_string(c.expected.y) + ")",
                              "main.show", "main.set_focus", "main.set_always_on_top(false)",
                              "main.set_visible_on_all_workspaces(false)"}));
  }
}

struct UnderTrayCase {
  const char* name;
  Monitor monitor;
  uint32_t outer_width;
  double click_x;
  shell::PhysicalPosition expected;
};

TEST(ShowUnderTray, ClampsTheClickIntoThePrimaryMonitor) {
  // The window's left edge takes the click x, truncated. It is clamped between monitor.x +
  // trunc(6*scale) and the right edge minus the window width minus the same margin:
  // 1440-400-6=1034. When the window is too wide, that upper bound falls below 6, and the left
  // bound wins. y is trunc(28*scale), so 35 at scale 1.25 and 56 at scale 2.
  const UnderTrayCase cases[] = {
      {"right bound", monitor(0, 0, 1440, 900, 1.0), 400, 1300.7, {1034, 28}},
      {"left bound", monitor(0, 0, 1440, 900, 1.0), 400, 3.9, {6, 28}},
      {"inside, truncated", monitor(0, 0, 1440, 900, 1.0), 400, 700.9, {700, 28}},
      {"click on a secondary monitor", monitor(0, 0, 1440, 900, 1.0), 400, 2500, {1034, 28}},
      {"click left of the primary monitor", monitor(0, 0, 1440, 900, 1.0), 400, -300, {6, 28}},
      {"too wide: the left bound wins", monitor(0, 0, 1440, 900, 1.0), 1435, 700, {6, 28}},
      {"scale 1.25", monitor(0, 0, 1800, 1125, 1.25), 500, 5, {7, 35}},
      {"scale 2 doubles the margins", monitor(0, 0, 2880, 1800, 2.0), 800, 5000, {2880 - 800 - 12, 56}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk(c.monitor, c.outer_width);
    // Here the window's outer size is read before the monitor, which is the reverse of the order
    // in show_top_right.
    show_under_tray(*desk.window, c.click_x, 3.0);
    auto log = desk.log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], "main.outer_size");
    EXPECT_EQ(log[1], "main.primary_monitor");
    EXPECT_EQ(log[2], "main.set_outer_position(" + std::to_string(c.expected.x) + "," +
                          std::to_string(c.expected.y) + ")");
    EXPECT_EQ(std::vector<std::string>(log.begin() + 3, log.end()),
              (std::vector<std::string>{"main.show", "main.set_focus", "main.set_always_on_top(false)",
                                        "main.set_visible_on_all_workspaces(false)"}));
  }
}

// The width passed in is in points, multiplied by the scale and truncated: 360 at scale 2 gives
// 720, so 2880-720-20=2140. 361 at scale 1.25 gives 451.25, truncated to 451. A result too far
// left is clamped to a left margin of 10 points, not 0.
TEST(ShowTopRightSized, UsesTheGivenWidthAndKeepsTenPointsFromTheLeftEdge) {
  struct Case {
    const char* name;
    Monitor monitor;
    double width;
    shell::PhysicalPosition expected;
  };
  const Case cases[] = {
      {"micro at scale 2", monitor(0, 0, 2880, 1800, 2.0), 360, {2140, 60}},
      {"normal at scale 1", monitor(0, 0, 1440, 900, 1.0), 700, {730, 30}},
      {"wider than the monitor", monitor(0, 0, 1440, 900, 1.0), 3000, {10, 30}},
      {"fractional product truncates", monitor(0, 0, 1800, 1125, 1.25), 361, {1800 - 451 - 12, 37}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The outer width of 9999 would give a very different x if it were used, so matching positions
    // show that the given width is the one that counts.
    Desk desk(c.monitor, 9999);
    show_top_right_sized(*desk.window, c.width);
    auto log = desk.log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "main.primary_monitor");  // the window's own size is not asked
    EXPECT_EQ(log[1], "main.set_outer_position(" + std::to_string(c.expected.x) + "," +
                          std::to_string(c.expected.y) + ")");
  }
}

// With no primary monitor, none of the three helpers sets a position, but the window still ends up
// visible.
TEST(Placement, WithoutAPrimaryMonitorStillShowsFocusesAndAppliesThePreference) {
  Desk desk(std::nullopt);
  show_top_right(*desk.window);
  show_under_tray(*desk.window, 10, 10);
  show_top_right_sized(*desk.window, 360);
  for (const auto& entry : desk.log()) EXPECT_EQ(entry.find("set_outer_position"), std::string::npos) << entry;
  EXPECT_TRUE(desk.window->state().visible);
}

// A failed outer_size query is logged and then skipped, and the show, focus and preference calls
// still follow.
TEST(Placement, AFailedSizeQuerySkipsOnlyThePositioning) {
  Desk desk(monitor(0, 0, 1440, 900, 1.0));
  desk.backend.desktop()->failing.insert("outer_size");
  show_top_right(*desk.window);
  EXPECT_EQ(desk.log(), (std::vector<std::string>{"main.primary_monitor", "main.outer_size failed", "main.show",
                                                  "main.set_focus", "main.set_always_on_top(false)",
                                                  "main.set_visible_on_all_workspaces(false)"}));
}

TEST(ApplyAlwaysOnTop, SendsBothOperationsWithTheSameValueEvenWhenTheFirstFails) {
  Desk desk(monitor(0, 0, 1440, 900, 1.0));
  desk.backend.desktop()->failing.insert("set_always_on_top");
  // ALWAYS_ON_TOP is a mutable global, so it is reset straight after the call to keep later tests
  // at the default false.
  ALWAYS_ON_TOP = true;
  apply_always_on_top(*desk.window);
  ALWAYS_ON_TOP = false;
  EXPECT_EQ(desk.log(), (std::vector<std::string>{"main.set_always_on_top(true) failed",
                                                  "main.set_visible_on_all_workspaces(true)"}));
}

// A shell::Window wraps the backend window and posts its calls to the loop. A query from the
// worker thread must wait for the loop to answer, so the loop has to be running on this thread
// before show_top_right can finish.
TEST(Placement, FromAnotherThreadOperationsArePostedInOrderAndQueriesAreAnswered) {
  HeadlessBackend backend;
  shell::WindowConfig config;
  config.label = "main";
  auto created = backend.create_window(config, nullptr).value();
  auto window = std::make_shared<shell::Window>(backend.loop(), "main", created);
  backend.window("main")->state().outer_size = {400, 500};
  backend.desktop()->take_log();
  // request_exit follows the placement, so run() returns only after every posted operation has
  // been carried out in order.
  std::thread worker([&] {
    show_top_right(*window);
    backend.loop().request_exit(0);
  });
  EXPECT_EQ(backend.loop().run(nullptr), 0);
  worker.join();
  EXPECT_EQ(backend.desktop()->take_log(),
            (std::vector<std::string>{"main.primary_monitor", "main.outer_size", "main.set_outer_position(1030,30)",
                                      "main.show", "main.set_focus", "main.set_always_on_top(false)",
                                      "main.set_visible_on_all_workspaces(false)"}));
}

}  // namespace
}  // namespace quillet::app
