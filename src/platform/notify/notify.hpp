#pragma once
// Posting notifications to the desktop's notification server without waiting for it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Whether notifications can be delivered now: a notification server owns
// org.freedesktop.Notifications on the session bus, or the bus can start one. False
// without a session bus, and when the bus does not answer within `timeout`. Blocks
// for up to two bus round trips; call it off the event loop.
bool notification_server_available(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// Hands notifications to org.freedesktop.Notifications.Notify on the session bus.
// send() never waits for the bus: one thread of the sender's own makes the calls
// asynchronously, in the order they were sent, so a server that stalls holds no
// caller and no worker. A notification the server does not take (an error, no answer
// within the reply timeout, or more than `max_pending` still waiting) is dropped with
// one line to `report` (stderr unless a test says otherwise).
struct NotificationLimits {
  std::size_t max_pending = 32;
  std::chrono::milliseconds reply_timeout{5000};
};
using NotificationReport = std::function<void(std::string_view line)>;

class NotificationSender {
 public:
  using Limits = NotificationLimits;
  using Report = NotificationReport;

  explicit NotificationSender(Limits limits = {}, Report report = {});
  // Stops the thread; calls still waiting are cancelled.
  ~NotificationSender();
  NotificationSender(const NotificationSender&) = delete;
  NotificationSender& operator=(const NotificationSender&) = delete;

  // Any thread. Fails (after reporting) only when the notification was dropped at once.
  Status send(DesktopNotification notification);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillet::platform
