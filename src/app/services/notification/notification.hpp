#pragma once
// System notifications ("notification"): notify, request_permission and
// is_permission_granted. Nobody is asked for permission: it is granted while a
// notification server can take notifications (one runs on the session bus, or the bus
// can start one) and denied otherwise. Whether a delivered notification is shown is
// the desktop's decision.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/notify/notify.hpp"
#include "shell/plugin.hpp"

namespace quillet::app::services::notification {

// The options the desktop uses; every other known key is checked for its type only.
struct Options {
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::string> sound;
  std::optional<std::string> icon;
  std::optional<int32_t> id;
};

// Reads the call's `options` argument; a missing key or a known key of the wrong
// type fails with the bridge's argument error.
Result<Options> read_options(const shell::Invocation& call);

// Where notifications go: the desktop's notification server unless a test says
// otherwise.
struct Delivery {
  // Called once per process, before the first delivery, with the application's
  // identifier.
  std::function<void(const std::string& identifier)> register_identity;
  // Hands one notification over in call order and returns at once; never waits for
  // the notification to be shown.
  std::function<Status(const platform::DesktopNotification&)> deliver;
  // Whether a notification handed over now could be delivered at all; the permission
  // answers. Absent: always.
  std::function<bool()> available;
};

// Delivery to the desktop's notification server through a NotificationSender.
std::unique_ptr<shell::Plugin> make_plugin(platform::NotificationLimits limits = {},
                                           platform::NotificationReport report = {});
std::unique_ptr<shell::Plugin> make_plugin(Delivery delivery);

}  // namespace quillet::app::services::notification
