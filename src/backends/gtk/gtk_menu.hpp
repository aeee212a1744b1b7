#pragma once
// The tray menu as a GtkMenu, shared by the status icon and the D-Bus item (which
// pops it up when a host asks the item itself for its menu).

#include <gtk/gtk.h>

#include "backends/gtk/compat.hpp"
#include "shell/event_loop.hpp"
#include "shell/menu.hpp"
#include "shell/tray.hpp"

namespace quillet::backends::gtk {

// Each activated item posts `handler(item id)` through the loop, so the handler runs
// after GTK has closed the menu. The caller destroys the menu with gtk_widget_destroy.
GObjectPtr<GtkMenu> build_gtk_menu(const shell::Menu& menu, const shell::MenuEventHandler& handler,
                                   shell::EventLoop& loop);

}  // namespace quillet::backends::gtk
