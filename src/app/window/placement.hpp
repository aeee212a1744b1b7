#pragma once
// Where the main window goes whenever the program brings it up: top-right corner,
// under the tray icon, or top-right for a width just set. Each routine positions,
// shows, focuses, then re-applies the always-on-top preference.

#include <atomic>
#include <cstdint>

#include "shell/window.hpp"

namespace quillet::app {

// Process-wide, false at every start, never persisted. Written by the page's
// commands, read once per application of the preference.
extern std::atomic<bool> ALWAYS_ON_TOP;  // NOLINT: a process-wide flag by design

// Float to signed 32-bit: truncation toward zero, saturating, NaN gives 0.
int32_t trunc_i32(double value);

void show_top_right(shell::WindowOps& window);
void show_under_tray(shell::WindowOps& window, double click_x, double click_y);
void show_top_right_sized(shell::WindowOps& window, double logical_width);
void apply_always_on_top(shell::WindowOps& window);

}  // namespace quillet::app
