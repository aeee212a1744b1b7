#pragma once
// The status-bar icon: a GtkStatusIcon in the XEmbed system tray with a GtkMenu.

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "backends/gtk/compat.hpp"
#include "shell/event_loop.hpp"
#include "shell/tray.hpp"

namespace quillet::backends::gtk {

class GtkTray final : public shell::TrayBackend {
 public:
  static Result<std::shared_ptr<GtkTray>> create(const shell::TrayConfig& config, shell::EventLoop& loop);
  ~GtkTray() override;
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  const std::string& id() const override { return config_.id; }
  Status set_icon(std::optional<shell::Image> icon) override;
  Status set_icon_as_template(bool is_template) override;
  Status set_title(std::optional<std::string> title) override;
  Status set_tooltip(std::optional<std::string> tooltip) override;
  Status set_menu(std::optional<shell::Menu> menu) override;
  Status set_show_menu_on_left_click(bool on) override;
  Status set_visible(bool visible) override;

  // Whether a tray host has docked the icon.
  bool embedded() const;

  // For tests: the picture the tray shows now (icon plus title), the menu and the icon.
  GdkPixbuf* shown_pixbuf() const { return shown_.get(); }
  GtkMenu* gtk_menu() const { return menu_.get(); }
  GtkStatusIcon* gtk_status_icon() const { return status_icon_.get(); }

 private:
  GtkTray(const shell::TrayConfig& config, shell::EventLoop& loop);
  Status build();
  void render();
  void update_tooltip();
  void rebuild_menu();
  void deliver(shell::TrayEvent event);
  shell::TrayRect icon_rect() const;

  static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer self);
  static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer self);
  static gboolean on_size_changed(GtkStatusIcon*, gint size, gpointer self);
  static gboolean on_crossing(GtkWidget*, GdkEventCrossing* event, gpointer self);
  static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer self);

  shell::TrayConfig config_;
  shell::EventLoop& loop_;
  GObjectPtr<GtkStatusIcon> status_icon_;
  GtkWidget* plug_ = nullptr;  // the XEmbed plug inside the status icon, owned by it
  GObjectPtr<GtkMenu> menu_;
  GObjectPtr<GdkPixbuf> icon_;   // the image as given
  GObjectPtr<GdkPixbuf> shown_;  // the image as shown, with the title drawn in
  int size_ = 0;
};

// The part of a tray title that is drawn: the title without leading and trailing
// white space. A title that is empty after trimming draws nothing; the tooltip keeps
// the title as given.
std::string title_for_drawing(const std::string& title);

// Draws `title` (trimmed as above) into a square picture of `size` pixels holding
// `icon` (null: text only). A title with nothing to draw adds no band.
GObjectPtr<GdkPixbuf> compose_tray_picture(GdkPixbuf* icon, const std::string& title, int size);

}  // namespace quillet::backends::gtk
