/*
 * Describes GDK monitors to the shell in physical pixels, scaling GDK's logical geometry by each
 * monitor's integer scale factor.
 */
#include "backends/gtk/monitors.hpp"

#include <cmath>

#include "backends/gtk/compat.hpp"

namespace quillet::backends::gtk {

shell::Monitor describe_monitor(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  shell::Monitor out;
  const char* model = gdk_monitor_get_model(monitor);
  out.name = text_or_empty(model);
  // Position and size are both scaled: a monitor at logical (1920, 0) sized 1280x720 with scale 2
  // becomes (3840, 0) sized 2560x1440.
  out.position = {area.x * scale, area.y * scale};
  // A negative product is clamped to 0 before the unsigned cast.
  out.size = {static_cast<uint32_t>(std::max(0, area.width * scale)),
              static_cast<uint32_t>(std::max(0, area.height * scale))};
  out.scale_factor = scale;
  return out;
}

std::optional<shell::Monitor> primary_monitor(GdkDisplay* display) {
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Falls back to monitor 0; null only for a missing display or one with no monitors.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) return std::nullopt;
  return describe_monitor(monitor);
}

std::vector<shell::Monitor> all_monitors(GdkDisplay* display) {
  std::vector<shell::Monitor> monitors;
  if (display == nullptr) return monitors;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) monitors.push_back(describe_monitor(gdk_display_get_monitor(display, i)));
  return monitors;
}

}  // namespace quillet::backends::gtk
