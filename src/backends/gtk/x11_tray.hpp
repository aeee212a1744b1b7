#pragma once
// The X11 side of the XEmbed tray icon. Kept apart because it needs Xlib, whose macros
// must not leak into the other sources.

#include <gdk/gdk.h>

#include <string>

namespace quillet::backends::gtk {

// True when some client owns the system tray selection (_NET_SYSTEM_TRAY_S<screen>) of
// the default display's screen; false on Wayland and without a display.
bool xembed_tray_manager_present();

// Sets the window's class hint (WM_CLASS) to `name` for both instance and class. Does
// nothing for a window that is not an X11 window.
void set_window_class(GdkWindow* window, const std::string& name);

}  // namespace quillet::backends::gtk
