#include "backends/gtk/gtk_menu.hpp"

#include <string>

#include "backends/gtk/c_edge.hpp"

namespace quillet::backends::gtk {

namespace {

// Menu items keep their id and the handler for the life of the menu.
struct MenuItemTarget {
  std::string id;
  shell::MenuEventHandler handler;
  shell::EventLoop* loop;
};

}  // namespace

GObjectPtr<GtkMenu> build_gtk_menu(const shell::Menu& menu, const shell::MenuEventHandler& handler,
                                   shell::EventLoop& loop) {
  auto gtk_menu = retain(GTK_MENU(gtk_menu_new()));
  for (const auto& item : menu.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          guard_c_edge([data] {
            const auto& target = *static_cast<MenuItemTarget*>(data);
            if (!target.handler) return;
            // Forwarded through the loop, so the handler runs after GTK has closed the menu.
            target.loop->post([handler = target.handler, id = target.id] { handler(id); });
          });
        }),
        new MenuItemTarget{item.id, handler, &loop},
        [](gpointer data, GClosure*) { delete static_cast<MenuItemTarget*>(data); }, GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu.get()), widget);
    gtk_widget_show(widget);
  }
  return gtk_menu;
}

}  // namespace quillet::backends::gtk
