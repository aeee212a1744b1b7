#include "platform/notify/notify.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/gio_handles.hpp"

namespace quillet::platform {

std::optional<std::string> sound_theme_name(const std::optional<std::string>& sound) {
  if (!sound || sound->empty()) return std::nullopt;
  if (*sound == kDefaultSoundName) return std::string("message-new-instant");
  return sound;
}

namespace {

GVariant* notify_parameters(const DesktopNotification& notification) {
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (auto sound = sound_theme_name(notification.sound)) {
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(sound->c_str()));
  } else {
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
  // (-1: the server's default).
  return g_variant_new("(susssasa{sv}i)", notification.app_name.c_str(), 0u, "", notification.title.c_str(),
                       notification.body.c_str(), &actions, &hints, -1);
}

void write_to_stderr(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";

// One call to the bus daemon itself; null when it failed or did not answer in time.
std::unique_ptr<GVariant, GVariantUnref> ask_bus(GDBusConnection* bus, const char* method, GVariant* parameters,
                                                 const GVariantType* reply_type, std::chrono::milliseconds timeout) {
  return std::unique_ptr<GVariant, GVariantUnref>(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, parameters, reply_type,
      G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()), nullptr, nullptr));
}

}  // namespace

bool notification_server_available(std::chrono::milliseconds timeout) {
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  if (auto owned = ask_bus(bus.get(), "NameHasOwner", g_variant_new("(s)", kNotificationsName), G_VARIANT_TYPE("(b)"),
                           timeout)) {
    gboolean has_owner = FALSE;
    g_variant_get(owned.get(), "(b)", &has_owner);
    if (has_owner) return true;
  }
  // Not running yet, but a server that the bus starts on the first call counts too.
  auto activatable = ask_bus(bus.get(), "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), timeout);
  if (!activatable) return false;
  GVariantIter* names = nullptr;
  g_variant_get(activatable.get(), "(as)", &names);
  bool found = false;
  const gchar* name = nullptr;
  while (!found && g_variant_iter_next(names, "&s", &name)) found = std::string_view(name) == kNotificationsName;
  g_variant_iter_free(names);
  return found;
}

// Shared by the sender and its thread; the thread keeps it alive until it ends, so a
// sender that could not wait for a stuck bus at exit leaves nothing dangling.
struct NotificationSender::State {
  Limits limits;
  Report report;

  std::mutex mutex;  // guards the members below
  std::condition_variable finished_changed;
  std::deque<DesktopNotification> queue;
  std::size_t pending = 0;  // queued or waiting for an answer
  bool started = false;
  bool stopping = false;
  bool finished = false;

  // Owned by the thread; set before it starts, freed when it ends.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GCancellable* cancellable = nullptr;
  GDBusConnection* bus = nullptr;  // the thread's only

  void drop(const std::string& why) {
    if (report) report("notification dropped: " + why);
  }

  // On the thread: sends everything queued, in order.
  static gboolean send_queued(gpointer self_pointer) {
    auto* self = static_cast<State*>(self_pointer);
    std::deque<DesktopNotification> batch;
    {
      std::lock_guard lock(self->mutex);
      batch.swap(self->queue);
    }
    for (auto& notification : batch) self->call(notification);
    return G_SOURCE_REMOVE;
  }

  void call(const DesktopNotification& notification) {
    if (bus == nullptr) {
      GError* raw_error = nullptr;
      bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &raw_error);
      std::unique_ptr<GError, GErrorFree> error(raw_error);
      if (bus == nullptr) {
        drop(error ? error->message : "no session bus");
        finish_one();
        return;
      }
    }
    g_dbus_connection_call(bus, kNotificationsName, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                           "Notify", notify_parameters(notification), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                           static_cast<int>(limits.reply_timeout.count()), cancellable, &State::on_reply, this);
  }

  static void on_reply(GObject* source, GAsyncResult* result, gpointer self_pointer) {
    auto* self = static_cast<State*>(self_pointer);
    GError* raw_error = nullptr;
    std::unique_ptr<GVariant, GVariantUnref> reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
    std::unique_ptr<GError, GErrorFree> error(raw_error);
    if (!reply && !g_error_matches(raw_error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      self->drop(std::string("the notification server did not take it: ") + (error ? error->message : "no answer"));
    }
    self->finish_one();
  }

  void finish_one() {
    std::lock_guard lock(mutex);
    --pending;
    if (stopping && pending == 0) g_main_loop_quit(loop);
  }

  static gboolean on_stop(gpointer self_pointer) {
    auto* self = static_cast<State*>(self_pointer);
    g_cancellable_cancel(self->cancellable);  // waiting calls answer "cancelled" at once
    std::lock_guard lock(self->mutex);
    // Queued but not yet sent: nobody will send them now.
    self->pending -= self->queue.size();
    self->queue.clear();
    if (self->pending == 0) g_main_loop_quit(self->loop);
    return G_SOURCE_REMOVE;
  }

  static void run(std::shared_ptr<State> self) {
    g_main_context_push_thread_default(self->context);
    g_main_loop_run(self->loop);
    g_main_context_pop_thread_default(self->context);
    if (self->bus != nullptr) g_object_unref(self->bus);
    g_object_unref(self->cancellable);
    g_main_loop_unref(self->loop);
    g_main_context_unref(self->context);
    std::lock_guard lock(self->mutex);
    self->finished = true;
    self->finished_changed.notify_all();
  }

  // With `mutex` held: runs `function` on the thread's context.
  void invoke(GSourceFunc function) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, function, this, nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
  }
};

NotificationSender::NotificationSender(Limits limits, Report report) : state_(std::make_shared<State>()) {
  state_->limits = limits;
  state_->report = report ? std::move(report) : Report(&write_to_stderr);
}

NotificationSender::~NotificationSender() {
  std::unique_lock lock(state_->mutex);
  if (!state_->started) return;
  state_->stopping = true;
  state_->invoke(&State::on_stop);
  // A bus that does not even answer the connection may hold the thread; it then ends
  // on its own (or with the process) and keeps its state alive until then.
  state_->finished_changed.wait_for(lock, std::chrono::seconds(2), [this] { return state_->finished; });
}

Status NotificationSender::send(DesktopNotification notification) {
  std::lock_guard lock(state_->mutex);
  if (state_->pending >= state_->limits.max_pending) {
    std::string why = std::to_string(state_->pending) + " notifications are still waiting for the notification server";
    state_->drop(why);
    return Error{why};
  }
  if (!state_->started) {
    // The thread starts with the first notification: a run that posts none has none.
    state_->context = g_main_context_new();
    state_->loop = g_main_loop_new(state_->context, FALSE);
    state_->cancellable = g_cancellable_new();
    std::thread(&State::run, state_).detach();
    state_->started = true;
  }
  ++state_->pending;
  bool idle = state_->queue.empty();
  state_->queue.push_back(std::move(notification));
  if (idle) state_->invoke(&State::send_queued);
  return {};
}

}  // namespace quillet::platform
