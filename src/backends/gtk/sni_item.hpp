#pragma once
// The tray icon as a StatusNotifierItem on the session bus, with its menu exported
// over com.canonical.dbusmenu: how panels on current Linux desktops (and every
// Wayland session) show tray icons. The item owns org.kde.StatusNotifierItem-<pid>-<n>
// and registers that name with the watcher; the host reads the properties and calls
// Activate / SecondaryActivate / ContextMenu and the menu's Event.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/gtk/compat.hpp"
#include "shell/event_loop.hpp"
#include "shell/tray.hpp"

namespace quillet::backends::gtk {

// One picture in the item's IconPixmap: ARGB32 pixels in network byte order.
struct SniPixmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> argb;
};

// A pixbuf (RGB or RGBA, any row stride) as an IconPixmap entry.
SniPixmap sni_pixmap_from_pixbuf(GdkPixbuf* pixbuf);

// Labels go to the host as dbusmenu labels, where "_" marks a mnemonic: doubled, so
// it shows as itself.
std::string dbusmenu_label(const std::string& label);

class SniItem final : public shell::TrayBackend {
 public:
  // Called once when the watcher refuses the item or the name cannot be owned; the
  // owner then falls back to the status icon.
  using FailureHandler = std::function<void(const std::string& why)>;

  // Exports the objects, owns the item's name and registers it with the watcher.
  static Result<std::unique_ptr<SniItem>> create(GDBusConnection* bus, const shell::TrayConfig& config,
                                                 shell::EventLoop& loop, FailureHandler on_failure);
  ~SniItem() override;
  SniItem(const SniItem&) = delete;
  SniItem& operator=(const SniItem&) = delete;

  // Registers again, with a watcher that has just (re)started.
  void register_with_watcher();
  const std::string& bus_name() const { return bus_name_; }

  const std::string& id() const override { return config_.id; }
  Status set_icon(std::optional<shell::Image> icon) override;
  Status set_icon_as_template(bool is_template) override;
  Status set_title(std::optional<std::string> title) override;
  Status set_tooltip(std::optional<std::string> tooltip) override;
  Status set_menu(std::optional<shell::Menu> menu) override;
  Status set_show_menu_on_left_click(bool on) override;
  Status set_visible(bool visible) override;

 private:
  SniItem(GDBusConnection* bus, const shell::TrayConfig& config, shell::EventLoop& loop, FailureHandler on_failure);
  Status export_objects();
  void render();
  void emit(const char* path, const char* interface, const char* signal, GVariant* args);
  void fail(const std::string& why);

  GVariant* item_property(const std::string& name);
  GVariant* menu_property(const std::string& name);
  void item_method(const std::string& method, GVariant* args, GDBusMethodInvocation* invocation);
  void menu_method(const std::string& method, GVariant* args, GDBusMethodInvocation* invocation);
  void menu_get_layout(GVariant* args, GDBusMethodInvocation* invocation);
  void menu_get_group_properties(GVariant* args, GDBusMethodInvocation* invocation);
  void menu_get_property(GVariant* args, GDBusMethodInvocation* invocation);
  void menu_event(GVariant* args, GDBusMethodInvocation* invocation);
  void menu_event_group(GVariant* args, GDBusMethodInvocation* invocation);
  void menu_about_to_show(GVariant* args, GDBusMethodInvocation* invocation);
  void menu_about_to_show_group(GVariant* args, GDBusMethodInvocation* invocation);
  int menu_item_count() const;
  bool menu_item_known(int id) const;
  static void reply_unknown_item(GDBusMethodInvocation* invocation, int id);
  void menu_item_event(int id, const char* event_id);
  GVariant* menu_layout(int id, int depth, GVariant* names);
  GVariant* menu_item_properties(int id, GVariant* names);
  void deliver_click(shell::MouseButton button, int x, int y);
  void popup_menu(int x, int y);

  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* args, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError** error, gpointer self);
  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* args, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError** error, gpointer self);

  GObjectPtr<GDBusConnection> bus_;
  shell::TrayConfig config_;
  shell::EventLoop& loop_;
  FailureHandler on_failure_;
  std::string bus_name_;
  guint item_registration_ = 0;
  guint menu_registration_ = 0;
  guint name_owner_ = 0;
  bool name_acquired_ = false;
  bool failed_ = false;
  bool visible_ = true;
  uint32_t menu_revision_ = 1;
  std::vector<SniPixmap> pixmaps_;  // the icon as shown, title drawn in
  GObjectPtr<GtkMenu> gtk_menu_;    // for hosts that ask the item to show its menu
  // Pending D-Bus calls hold a weak reference, so a reply after destruction is dropped.
  std::shared_ptr<SniItem*> alive_;
};

}  // namespace quillet::backends::gtk
