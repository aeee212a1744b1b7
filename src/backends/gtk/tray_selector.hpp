#pragma once
// The tray icon as the desktop can show it, chosen at run time: a StatusNotifierItem
// when a watcher owns org.kde.StatusNotifierWatcher on the session bus and has a host
// registered, the XEmbed status icon otherwise. It follows the watcher: a panel that
// starts, stops or restarts later makes it register again or switch, carrying over
// everything the program set (title, image, tooltip, menu).
//
// A desktop may have no tray host at all (neither a StatusNotifier host nor an XEmbed
// tray manager): the icon then shows nowhere and a click on it can never come. When
// none has appeared a few seconds after the start, the selector says so on stderr
// and, unless a window of the program is already on screen, activates the item once
// itself, as a host that reports no click position would (the program then shows its
// window at the top-right corner). A host that comes later is used as usual.
//
// The start never waits on the session bus: the form is built when the bus has
// answered (or failed), or as the status icon if it has not answered within a second.

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "backends/gtk/compat.hpp"
#include "backends/gtk/gtk_tray.hpp"
#include "backends/gtk/sni_item.hpp"
#include "shell/event_loop.hpp"
#include "shell/tray.hpp"

namespace quillet::backends::gtk {

class TraySelector final : public shell::TrayBackend {
 public:
  static Result<std::shared_ptr<TraySelector>> create(const shell::TrayConfig& config, shell::EventLoop& loop);
  ~TraySelector() override;
  TraySelector(const TraySelector&) = delete;
  TraySelector& operator=(const TraySelector&) = delete;

  const std::string& id() const override { return config_.id; }
  Status set_icon(std::optional<shell::Image> icon) override;
  Status set_icon_as_template(bool is_template) override;
  Status set_title(std::optional<std::string> title) override;
  Status set_tooltip(std::optional<std::string> tooltip) override;
  Status set_menu(std::optional<shell::Menu> menu) override;
  Status set_show_menu_on_left_click(bool on) override;
  Status set_visible(bool visible) override;

  // For tests: which form is in use now.
  bool uses_status_notifier() const { return item_ != nullptr; }
  GtkTray* status_icon() const { return icon_.get(); }

  // How long the session bus and its watcher have to answer at the start before the
  // status icon stands in.
  static constexpr std::chrono::seconds kStartupAnswerWithin{1};
  // How long after the start a tray host has to appear.
  static constexpr std::chrono::seconds kHostGracePeriod{5};

 private:
  TraySelector(const shell::TrayConfig& config, shell::EventLoop& loop);
  Status start();
  // The form in use; none until the session bus (or its absence) has chosen one.
  shell::TrayOps* form();
  bool form_chosen() const { return item_ != nullptr || icon_ != nullptr; }
  void bus_ready(GObjectPtr<GDBusConnection> bus);
  void settle_on_status_icon();
  Status use_status_icon();
  bool use_status_notifier();
  void watcher_appeared(const std::string& owner);
  void watcher_vanished();
  void follow_host_state();
  void follow_answer(bool host_registered);
  bool has_host() const;
  void stand_in_for_missing_host();

  shell::TrayConfig config_;
  shell::EventLoop& loop_;
  GObjectPtr<GDBusConnection> bus_;
  std::string watcher_owner_;  // unique name of the watcher the item registered with
  guint watch_ = 0;
  guint host_signal_ = 0;
  bool visible_ = true;
  std::unique_ptr<SniItem> item_;
  std::shared_ptr<GtkTray> icon_;
  // Pending D-Bus calls and posted tasks hold a weak reference to this.
  std::shared_ptr<TraySelector*> alive_;
};

}  // namespace quillet::backends::gtk
