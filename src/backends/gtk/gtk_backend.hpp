#pragma once
// The Linux desktop backend: GTK 3 windows with a WebKitGTK web view, the tray icon
// (a StatusNotifierItem where the desktop has a host, else an XEmbed status icon) and
// the GLib main loop.

#include <memory>
#include <string>

#include "shell/backend.hpp"
#include "backends/gtk/options.hpp"

namespace quillet::backends::gtk {


// Which GDK backend to run on. Placing windows needs X11: a Wayland session that also
// offers X11 (XWayland, DISPLAY set) runs on it; one without X11 runs on Wayland, where
// the compositor places windows. Arguments are the environment's values (null: unset).
struct DisplayChoice {
  const char* gdk_backends;
  bool placement_available;
};
DisplayChoice choose_display(const char* wayland_display, const char* x11_display, const char* session_type);

// Initialises GTK on the calling thread, which becomes the main thread. Fails when
// there is no display or the web engine cannot be set up.
Result<std::unique_ptr<shell::Backend>> make_gtk_backend(const GtkBackendOptions& options);

}  // namespace quillet::backends::gtk
