#include "platform/connectivity/connectivity.hpp"

#include <gio/gio.h>

#include <utility>

#include "platform/gio_handles.hpp"

namespace quillet::platform {

namespace {

// What the GLib callbacks reach. The system bus arrives asynchronously, possibly after
// the source is gone, so its callback holds only a weak reference to this.
struct Listener {
  std::function<void()> on_back;
  void notify() const noexcept {
    try {
      if (on_back) on_back();
    } catch (...) {
      // Nothing may cross the C frame; a failed retry waits for the next chance.
    }
  }
};

class SystemConnectivity final : public ConnectivitySource {
 public:
  SystemConnectivity() = default;
  SystemConnectivity(const SystemConnectivity&) = delete;
  SystemConnectivity& operator=(const SystemConnectivity&) = delete;

  ~SystemConnectivity() override {
    if (monitor_ != nullptr && changed_handler_ != 0) g_signal_handler_disconnect(monitor_, changed_handler_);
    g_cancellable_cancel(cancellable_.get());
    if (bus_ && sleep_subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), sleep_subscription_);
  }

  void start(std::function<void()> on_back) override {
    listener_->on_back = std::move(on_back);
    // The default monitor is a process-wide singleton: GIO keeps it, we only listen.
    monitor_ = g_network_monitor_get_default();
    if (monitor_ != nullptr) {
      changed_handler_ = g_signal_connect(monitor_, "network-changed", G_CALLBACK(on_network_changed), listener_.get());
    }
    cancellable_.reset(g_cancellable_new());
    g_bus_get(G_BUS_TYPE_SYSTEM, cancellable_.get(), on_system_bus, new Self{this, listener_});
  }

 private:
  struct Self {
    SystemConnectivity* source;
    std::weak_ptr<Listener> alive;
  };

  static void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
    if (available) static_cast<Listener*>(data)->notify();
  }

  static void on_system_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Self> self(static_cast<Self*>(data));
    GError* raw_error = nullptr;
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_finish(result, &raw_error));
    std::unique_ptr<GError, GErrorFree> error(raw_error);
    // No system bus (a container, a session without logind): waking up goes unnoticed
    // and the retries' own pauses cover it.
    if (!bus || self->alive.expired()) return;
    SystemConnectivity& source = *self->source;
    source.sleep_subscription_ = g_dbus_connection_signal_subscribe(
        bus.get(), "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, source.listener_.get(),
        nullptr);
    source.bus_ = std::move(bus);
  }

  static void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant* parameters, gpointer data) {
    gboolean going_to_sleep = TRUE;
    if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
      g_variant_get(parameters, "(b)", &going_to_sleep);
    }
    if (!going_to_sleep) static_cast<Listener*>(data)->notify();
  }

  std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
  GNetworkMonitor* monitor_ = nullptr;  // GIO's singleton, not owned
  gulong changed_handler_ = 0;
  std::unique_ptr<GCancellable, GObjectUnref> cancellable_;
  std::unique_ptr<GDBusConnection, GObjectUnref> bus_;
  guint sleep_subscription_ = 0;
};

}  // namespace

std::unique_ptr<ConnectivitySource> system_connectivity() { return std::make_unique<SystemConnectivity>(); }

}  // namespace quillet::platform
