/*
 * Two Xlib helpers for the tray icon. One checks for an XEmbed tray manager by asking who owns the
 * screen's system tray selection. The other sets a window's WM_CLASS hint.
 */
#include "backends/gtk/x11_tray.hpp"

#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace quillet::backends::gtk {

bool xembed_tray_manager_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  // On screen 0 the name is _NET_SYSTEM_TRAY_S0.
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
  return XGetSelectionOwner(xdisplay, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
}

void set_window_class(GdkWindow* window, const std::string& name) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return;
  std::string instance = name, klass = name;  // Xlib takes char*, not const char*
  XClassHint hint{instance.data(), klass.data()};
  GdkDisplay* display = gdk_window_get_display(window);
  // The trap keeps an X error from ending the program.
  gdk_x11_display_error_trap_push(display);
  XSetClassHint(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(window), &hint);
  gdk_x11_display_error_trap_pop_ignored(display);
}

}  // namespace quillet::backends::gtk
