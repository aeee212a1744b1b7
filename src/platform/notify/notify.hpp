#pragma once
// Posting one notification to the desktop's notification server.

#include <optional>
#include <string>

#include "util/core/result.hpp"

namespace quillet::platform {

// The page's name for "the system's default notification sound".
inline constexpr const char* kDefaultSoundName = "NSUserNotificationDefaultSoundName";

struct DesktopNotification {
  std::string app_name;
  std::string title;
  std::string body;
  std::optional<std::string> sound;  // as the page named it; absent or empty: silent
};

// The sound-theme name sent to the notification server: the default-sound name maps
// to the theme's generic message sound; absent or empty means silence.
std::optional<std::string> sound_theme_name(const std::optional<std::string>& sound);

// Delivers at once through org.freedesktop.Notifications.Notify on the session bus
// (blocking until the server answered). Fails with the bus's error text.
Status deliver_notification(const DesktopNotification& notification);

}  // namespace quillet::platform
