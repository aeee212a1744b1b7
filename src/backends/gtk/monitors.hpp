#pragma once
// Monitors as the shell sees them: GDK's logical geometry times the scale factor.

#include <gdk/gdk.h>

#include <optional>
#include <vector>

#include "shell/geometry.hpp"

namespace quillet::backends::gtk {

shell::Monitor describe_monitor(GdkMonitor* monitor);
// The monitor that carries the panel; X servers without a primary output report
// none, and then the first monitor stands in.
std::optional<shell::Monitor> primary_monitor(GdkDisplay* display);
std::vector<shell::Monitor> all_monitors(GdkDisplay* display);

}  // namespace quillet::backends::gtk
