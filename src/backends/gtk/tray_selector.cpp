#include "backends/gtk/tray_selector.hpp"

#include <errno.h>

#include <cstdio>

#include "backends/gtk/c_edge.hpp"
#include "backends/gtk/pixbuf.hpp"
#include "backends/gtk/x11_tray.hpp"

namespace quillet::backends::gtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

using Alive = std::weak_ptr<TraySelector*>;

GVariant* host_registered_query() { return g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"); }

bool host_registered_in(GVariant* reply) {
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered =
      value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value != nullptr) g_variant_unref(value);
  return registered;
}

// Whether a window of the program (a top-level window, not a menu and not the status
// icon's own plug) is on screen.
bool program_window_shown() {
  const GType plug_type = g_type_from_name("GtkPlug");
  GList* windows = gtk_window_list_toplevels();
  bool shown = false;
  for (GList* item = windows; item != nullptr && !shown; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    if (plug_type != 0 && G_TYPE_CHECK_INSTANCE_TYPE(window, plug_type)) continue;
    shown = gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL && gtk_widget_get_mapped(GTK_WIDGET(window));
  }
  g_list_free(windows);
  return shown;
}

}  // namespace

Result<std::shared_ptr<TraySelector>> TraySelector::create(const shell::TrayConfig& config, shell::EventLoop& loop) {
  std::shared_ptr<TraySelector> tray(new TraySelector(config, loop));
  if (auto status = tray->start(); !status) return status.error();
  return tray;
}

TraySelector::TraySelector(const shell::TrayConfig& config, shell::EventLoop& loop)
    : config_(config), loop_(loop), alive_(std::make_shared<TraySelector*>(this)) {}

Status TraySelector::start() {
  // The icon's pixels are checked now: a bad icon fails the creation, as it would if
  // the form were built at once.
  if (config_.icon && !pixbuf_from_image(*config_.icon)) return Error{kIconPixelsMismatch};
  // Nothing at start waits on the session bus: the connection (which may first have to
  // launch a bus) and the watcher's answers arrive on the loop, and the form is built
  // then. The page's first load, started just before, goes on meanwhile.
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Alive> alive(static_cast<Alive*>(data));
        GError* raw_error = nullptr;
        auto bus = adopt(g_bus_get_finish(result, &raw_error));
        GErrorPtr error(raw_error);
        guard_c_edge([&] {
          auto self = alive->lock();
          if (self && *self != nullptr) (*self)->bus_ready(std::move(bus));
        });
      },
      new Alive(alive_));
  // A bus or watcher that does not answer in time leaves the program on the status
  // icon until the watcher says more.
  (void)loop_.post_after(kStartupAnswerWithin, [alive = Alive(alive_)] {
    auto self = alive.lock();
    if (self && *self != nullptr && !(*self)->form_chosen()) (*self)->settle_on_status_icon();
  });
  (void)loop_.post_after(kHostGracePeriod, [alive = Alive(alive_)] {
    auto self = alive.lock();
    if (self && *self != nullptr && !(*self)->has_host()) (*self)->stand_in_for_missing_host();
  });
  return {};
}

void TraySelector::bus_ready(GObjectPtr<GDBusConnection> bus) {
  if (!bus) {  // no session bus: only XEmbed trays remain
    settle_on_status_icon();
    return;
  }
  bus_ = std::move(bus);
  // Follow the watcher from now on: its first answer says whether one is there, and
  // later ones follow a panel that starts, quits or restarts.
  watch_ = g_bus_watch_name_on_connection(
      bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar* name_owner, gpointer self) {
        guard_c_edge([&] { static_cast<TraySelector*>(self)->watcher_appeared(text_or_empty(name_owner)); });
      },
      +[](GDBusConnection*, const gchar*, gpointer self) {
        guard_c_edge([&] { static_cast<TraySelector*>(self)->watcher_vanished(); });
      },
      this, nullptr);
  host_signal_ = g_dbus_connection_signal_subscribe(
      bus_.get(), kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*, gpointer self) {
        const std::string_view name = signal;
        if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered") {
          guard_c_edge([&] { static_cast<TraySelector*>(self)->follow_host_state(); });
        }
      },
      this, nullptr);
}

void TraySelector::settle_on_status_icon() {
  if (auto status = use_status_icon(); !status) {
    std::fprintf(stderr, "%s: the tray icon could not be shown: %s\n", program_invocation_short_name,
                 status.error().message.c_str());
  }
}

bool TraySelector::has_host() const {
  // An XEmbed manager that owns the tray but has not docked the icon yet counts: it is
  // only slow, and docks it in a moment.
  return item_ != nullptr || (icon_ && icon_->embedded()) || xembed_tray_manager_present();
}

void TraySelector::stand_in_for_missing_host() {
  std::fprintf(stderr,
               "%s: no system tray here (neither a StatusNotifier host nor an XEmbed tray manager), so the "
               "icon shows nowhere; showing the window instead. Start the program again (or open one of its "
               "links) to bring the window back; a tray that appears later takes the icon.\n",
               program_invocation_short_name);
  if (!config_.on_tray_event || program_window_shown()) return;
  shell::TrayEvent activation;  // a left click, released, at no known position
  activation.has_position = false;
  config_.on_tray_event(activation);
}

TraySelector::~TraySelector() {
  *alive_ = nullptr;
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (host_signal_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), host_signal_);
}

shell::TrayOps* TraySelector::form() {
  if (item_) return item_.get();
  return icon_.get();
}

Status TraySelector::use_status_icon() {
  if (icon_) return {};
  auto icon = GtkTray::create(config_, loop_);
  if (!icon) return icon.error();
  icon_ = std::move(*icon);
  if (!visible_) (void)icon_->set_visible(false);
  item_.reset();
  return {};
}

bool TraySelector::use_status_notifier() {
  auto item = SniItem::create(bus_.get(), config_, loop_, [alive = Alive(alive_)](const std::string&) {
    // The watcher refused the item (or its name was taken): the status icon takes over
    // until the watcher comes back.
    auto self = alive.lock();
    if (!self || *self == nullptr) return;
    (void)(*self)->use_status_icon();
  });
  if (!item) return false;
  item_ = std::move(*item);
  if (!visible_) (void)item_->set_visible(false);
  icon_.reset();
  return true;
}

void TraySelector::watcher_appeared(const std::string& owner) {
  if (item_ && owner == watcher_owner_) return;  // the watcher the item is registered with
  watcher_owner_ = owner;
  follow_host_state();
}

void TraySelector::watcher_vanished() {
  watcher_owner_.clear();
  if (item_ || !form_chosen()) settle_on_status_icon();
}

// Asks the current watcher whether a host is registered and goes by the answer:
// a (new) watcher with a host gets the item registered, one without gets the status icon.
void TraySelector::follow_host_state() {
  if (watcher_owner_.empty()) return;
  g_dbus_connection_call(
      bus_.get(), watcher_owner_.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      host_registered_query(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Alive> alive(static_cast<Alive*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        const bool registered = host_registered_in(reply);
        if (reply != nullptr) g_variant_unref(reply);
        auto self = alive->lock();
        if (!self || *self == nullptr) return;
        guard_c_edge([&tray = **self, registered] { tray.follow_answer(registered); });
      },
      new Alive(alive_));
}

void TraySelector::follow_answer(bool host_registered) {
  if (watcher_owner_.empty()) return;
  if (!host_registered) {
    if (item_ || !form_chosen()) settle_on_status_icon();
  } else if (item_) {
    item_->register_with_watcher();
  } else if (!use_status_notifier() && !form_chosen()) {
    settle_on_status_icon();
  }
}

// ---- properties: applied to the form in use and kept for the next one ---------------
// Before the first form is chosen they are only kept: it is built from them.

Status TraySelector::set_icon(std::optional<shell::Image> icon) {
  Status status;
  if (auto* ops = form()) {
    status = ops->set_icon(icon);
  } else if (icon && !pixbuf_from_image(*icon)) {
    status = Error{kIconPixelsMismatch};
  }
  if (status) config_.icon = std::move(icon);
  return status;
}

Status TraySelector::set_icon_as_template(bool is_template) {
  auto* ops = form();
  auto status = ops != nullptr ? ops->set_icon_as_template(is_template) : Status{};
  if (status) config_.icon_is_template = is_template;
  return status;
}

Status TraySelector::set_title(std::optional<std::string> title) {
  auto* ops = form();
  auto status = ops != nullptr ? ops->set_title(title) : Status{};
  if (status) config_.title = std::move(title);
  return status;
}

Status TraySelector::set_tooltip(std::optional<std::string> tooltip) {
  auto* ops = form();
  auto status = ops != nullptr ? ops->set_tooltip(tooltip) : Status{};
  if (status) config_.tooltip = std::move(tooltip);
  return status;
}

Status TraySelector::set_menu(std::optional<shell::Menu> menu) {
  auto* ops = form();
  auto status = ops != nullptr ? ops->set_menu(menu) : Status{};
  if (status) config_.menu = std::move(menu);
  return status;
}

Status TraySelector::set_show_menu_on_left_click(bool on) {
  auto* ops = form();
  auto status = ops != nullptr ? ops->set_show_menu_on_left_click(on) : Status{};
  if (status) config_.menu_on_left_click = on;
  return status;
}

Status TraySelector::set_visible(bool visible) {
  auto* ops = form();
  auto status = ops != nullptr ? ops->set_visible(visible) : Status{};
  if (status) visible_ = visible;
  return status;
}

}  // namespace quillet::backends::gtk
