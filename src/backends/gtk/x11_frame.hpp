#pragma once
// The window manager's frame around a window that has not been shown yet. X11 window
// managers tell it through _NET_FRAME_EXTENTS once asked with
// _NET_REQUEST_FRAME_EXTENTS, so the first placement can count the frame in. Kept
// apart because it needs Xlib, whose macros must not leak into the other sources.

#include <gdk/gdk.h>

#include <optional>

namespace quillet::backends::gtk {

// Frame widths in the window system's (device) pixels.
struct FrameExtents {
  int left = 0, right = 0, top = 0, bottom = 0;
};

// Asks the window manager to announce the frame it would give this realised, unmapped
// toplevel. Does nothing without an X11 window manager that supports the request.
void request_frame_extents(GdkWindow* window);

// The frame the window manager announced for the window, if any.
std::optional<FrameExtents> announced_frame_extents(GdkWindow* window);

}  // namespace quillet::backends::gtk
