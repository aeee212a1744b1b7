/*
 * Asks an X11 window manager for the frame it would put around a window, then reads the answer
 * back. request_frame_extents sends the request to the root window, and announced_frame_extents
 * reads the four-value _NET_FRAME_EXTENTS property the manager sets in reply, so it only finds
 * something after the request. Both do nothing on non-X11 windows, and both trap X errors so that
 * a failed call does not end the program.
 */
#include "backends/gtk/x11_frame.hpp"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>

namespace quillet::backends::gtk {

namespace {

// Null and non-X11 windows, such as those of a Wayland display, both count as not on X11.
bool on_x11(GdkWindow* window) { return window != nullptr && GDK_IS_X11_WINDOW(window); }

}  // namespace

void request_frame_extents(GdkWindow* window) {
  if (!on_x11(window)) return;
  GdkScreen* screen = gdk_window_get_screen(window);
  // A manager that does not advertise the hint would never answer, so nothing is sent.
  if (!gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS"))) {
    return;
  }
  GdkDisplay* display = gdk_window_get_display(window);
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = GDK_WINDOW_XID(window);
  event.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(display, "_NET_REQUEST_FRAME_EXTENTS");
  event.xclient.format = 32;
  gdk_x11_display_error_trap_push(display);
  // The message goes to the root window with the substructure masks, which is the path window
  // managers intercept.
  XSendEvent(xdisplay, GDK_WINDOW_XID(gdk_screen_get_root_window(screen)), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(xdisplay);
  gdk_x11_display_error_trap_pop_ignored(display);
}

std::optional<FrameExtents> announced_frame_extents(GdkWindow* window) {
  if (!on_x11(window)) return std::nullopt;
  GdkDisplay* display = gdk_window_get_display(window);
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(display);
  // Offset 0, length 4 in 32-bit units: left, right, top and bottom.
  const int status = XGetWindowProperty(xdisplay, GDK_WINDOW_XID(window),
                                        gdk_x11_get_xatom_by_name_for_display(display, "_NET_FRAME_EXTENTS"), 0, 4,
                                        False, XA_CARDINAL, &type, &format, &count, &remaining, &data);
  const int error = gdk_x11_display_error_trap_pop(display);
  std::optional<FrameExtents> extents;
  // An absent property (type None), a wrong type or format, fewer than four values or an X error
  // all give nullopt.
  if (status == Success && error == 0 && type == XA_CARDINAL && format == 32 && count == 4 && data != nullptr) {
    // Format-32 properties arrive as longs, whatever the size of long.
    const auto* values = reinterpret_cast<const long*>(data);
    extents = FrameExtents{static_cast<int>(values[0]), static_cast<int>(values[1]), static_cast<int>(values[2]),
                           static_cast<int>(values[3])};
  }
  if (data != nullptr) XFree(data);
  return extents;
}

}  // namespace quillet::backends::gtk
