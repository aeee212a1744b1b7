#include "platform/notify/notify.hpp"

#include <gio/gio.h>

#include "platform/gio_handles.hpp"

#include <memory>

namespace quillet::platform {

namespace {

constexpr int kCallTimeoutMs = 5000;

}  // namespace

std::optional<std::string> sound_theme_name(const std::optional<std::string>& sound) {
  if (!sound || sound->empty()) return std::nullopt;
  if (*sound == kDefaultSoundName) return std::string("message-new-instant");
  return sound;
}

Status deliver_notification(const DesktopNotification& notification) {
  GError* raw_error = nullptr;
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  std::unique_ptr<GError, GErrorFree> error(raw_error);
  if (!bus) return Error{error ? error->message : "no session bus"};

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
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", notification.app_name.c_str(), 0u, "",
                                       notification.title.c_str(), notification.body.c_str(), &actions, &hints, -1);
  raw_error = nullptr;
  std::unique_ptr<GVariant, GVariantUnref> reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify", parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw_error));
  error.reset(raw_error);
  if (!reply) return Error{error ? error->message : "the notification server did not answer"};
  return {};
}

}  // namespace quillet::platform
