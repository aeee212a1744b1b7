#include "app/window/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillet::app {

std::atomic<bool> ALWAYS_ON_TOP{false};  // NOLINT

int32_t trunc_i32(double value) {
  if (std::isnan(value)) return 0;
  constexpr double lo = std::numeric_limits<int32_t>::min();
  constexpr double hi = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::clamp(std::trunc(value), lo, hi));
}

namespace {

// Sizes arrive as unsigned 32-bit and take part as signed 32-bit values.
int32_t as_i32(uint32_t v) { return static_cast<int32_t>(v); }

// The sums below stay in 32-bit range for any real monitor; wider intermediate
// arithmetic keeps absurd inputs from being undefined behaviour.
int32_t saturate(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

void show_focus_and_float(shell::WindowOps& window) {
  (void)window.show();
  (void)window.set_focus();
  apply_always_on_top(window);
}

}  // namespace

void show_top_right(shell::WindowOps& window) {
  auto monitor = window.primary_monitor();
  auto size = window.outer_size();
  if (monitor && monitor->has_value() && size) {
    const shell::Monitor& m = **monitor;
    int64_t left = m.position.x;
    int64_t x = std::max(left, left + as_i32(m.size.width) - as_i32(size->width) - trunc_i32(10 * m.scale_factor));
    int64_t y = int64_t{m.position.y} + trunc_i32(30 * m.scale_factor);
    (void)window.set_outer_position({saturate(x), saturate(y)});
  }
  show_focus_and_float(window);
}

void show_under_tray(shell::WindowOps& window, double click_x, double click_y) {
  (void)click_y;  // only the horizontal position matters
  auto size = window.outer_size();
  auto monitor = window.primary_monitor();
  if (monitor && monitor->has_value() && size) {
    const shell::Monitor& m = **monitor;
    int64_t margin = trunc_i32(6 * m.scale_factor);
    int64_t right = int64_t{m.position.x} + as_i32(m.size.width) - as_i32(size->width) - margin;
    int64_t left = int64_t{m.position.x} + margin;
    // The left bound wins when the two bounds cross.
    int64_t x = std::max(left, std::min(right, int64_t{trunc_i32(click_x)}));
    int64_t y = int64_t{m.position.y} + trunc_i32(28 * m.scale_factor);
    (void)window.set_outer_position({saturate(x), saturate(y)});
  }
  show_focus_and_float(window);
}

void show_top_right_sized(shell::WindowOps& window, double logical_width) {
  auto monitor = window.primary_monitor();
  if (monitor && monitor->has_value()) {
    const shell::Monitor& m = **monitor;
    int64_t width = trunc_i32(logical_width * m.scale_factor);
    int64_t margin = trunc_i32(10 * m.scale_factor);
    int64_t left = m.position.x;
    int64_t x = std::max(left + margin, left + as_i32(m.size.width) - width - margin);
    int64_t top = m.position.y;
    int64_t y = std::max(top, top + trunc_i32(30 * m.scale_factor));
    (void)window.set_outer_position({saturate(x), saturate(y)});
  }
  show_focus_and_float(window);
}

void apply_always_on_top(shell::WindowOps& window) {
  bool on = ALWAYS_ON_TOP.load(std::memory_order_relaxed);
  // Floating and following the user across workspaces always go together.
  (void)window.set_always_on_top(on);
  (void)window.set_visible_on_all_workspaces(on);
}

}  // namespace quillet::app
