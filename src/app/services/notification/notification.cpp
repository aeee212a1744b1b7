/*
 * Checks and delivers the page's notification requests. read_options validates the options object
 * against the table of known keys and kinds, building messages with describe and expected, and
 * keeps the five fields the desktop uses. On the main thread, notify turns those fields into a
 * DesktopNotification and passes it to the Delivery held in a shared State. Identity registration
 * runs once per State, before the first delivery attempt. Both permission commands answer from the
 * Delivery's available callback. The default plugin routes delivery through a shared
 * NotificationSender.
 */
#include "app/services/notification/notification.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <span>

#include "shell/app.hpp"

namespace quillet::embedded {
extern const std::span<const unsigned char> page_js_notification;
extern const std::span<const unsigned char> page_js_web_notification;
}  // namespace quillet::embedded

namespace quillet::app::services::notification {

namespace {

using shell::Json;

// The JSON shape each known key must have. Int32 adds a range check on top of the type check.
enum class Kind { String, Int32, Bool, Object, StringList, ObjectList };

struct KnownKey {
  const char* name;
  Kind kind;
};

// Every key the page's notification surface may send. The mobile ones have no effect
// on the desktop but a malformed value still fails the call.
constexpr std::array kKnownKeys{
    KnownKey{"title", Kind::String},
    KnownKey{"body", Kind::String},
    KnownKey{"sound", Kind::String},
    KnownKey{"icon", Kind::String},
    KnownKey{"id", Kind::Int32},
    KnownKey{"channelId", Kind::String},
    KnownKey{"schedule", Kind::Object},
    KnownKey{"largeBody", Kind::String},
    KnownKey{"summary", Kind::String},
    KnownKey{"actionTypeId", Kind::String},
    KnownKey{"group", Kind::String},
    KnownKey{"groupSummary", Kind::Bool},
    KnownKey{"inboxLines", Kind::StringList},
    KnownKey{"largeIcon", Kind::String},
    KnownKey{"iconColor", Kind::String},
    KnownKey{"attachments", Kind::ObjectList},
    KnownKey{"extra", Kind::Object},
    KnownKey{"ongoing", Kind::Bool},
    KnownKey{"autoCancel", Kind::Bool},
    KnownKey{"silent", Kind::Bool},
};

// Names a value's JSON type for error messages, including the value itself for scalars. For
// example, 5 gives integer `5`, and "a" gives string "a" because dump keeps the quotes. Arrays and
// objects are named without their contents.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

// The wording placed after "expected" in an error. The final return only covers a value outside
// the enum.
const char* expected(Kind kind) {
  switch (kind) {
    case Kind::String:
      return "a string";
    case Kind::Int32:
      return "i32";
    case Kind::Bool:
      return "a boolean";
    case Kind::Object:
      return "a map";
    case Kind::StringList:
      return "a sequence of strings";
    case Kind::ObjectList:
      return "a sequence of maps";
  }
  return "";
}

// Signed and unsigned JSON integers are checked separately, since is_number_integer is also true
// for unsigned ones; this keeps a large unsigned value from being read through int64. For example,
// 2147483648 is rejected while -2147483648 fits.
bool fits_i32(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    const auto number = value.get<int64_t>();
    return number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max();
  }
  return value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t{std::numeric_limits<int32_t>::max()};
}

bool has_kind(const Json& value, Kind kind) {
  switch (kind) {
    case Kind::String:
      return value.is_string();
    case Kind::Int32:
      return value.is_number_integer();  // range checked separately
    case Kind::Bool:
      return value.is_boolean();
    case Kind::Object:
      return value.is_object();
    case Kind::StringList:
      return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); });
    case Kind::ObjectList:
      return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_object(); });
  }
  return false;
}

// Relies on read_options having already checked the key as a string. A present null reads as
// absent.
std::optional<std::string> string_at(const Json& options, const char* key) {
  auto found = options.find(key);
  if (found == options.end() || found->is_null()) return std::nullopt;
  return found->get<std::string>();
}

// Shared with the delivery tasks, which may outlive the plugin at exit.
struct State {
  Delivery delivery;
  // Makes register_identity run at most once for this plugin's State, however many times notify is
  // called.
  std::once_flag identity_once;

  // A Delivery without an available callback always permits; otherwise the callback decides afresh
  // on each call.
  bool can_deliver() const { return !delivery.available || delivery.available(); }
};

class NotificationPlugin final : public shell::Plugin {
 public:
  explicit NotificationPlugin(Delivery delivery) : state_(std::make_shared<State>()) {
    state_->delivery = std::move(delivery);
    // Read and handed over on the loop, in the order the page made the calls; the
    // sender never waits for the notification server, so nothing here blocks.
    commands_.on_main("notify", [state = state_](shell::App& app, const shell::Invocation& call) -> Status {
      // Invalid options fail the call before anything is registered or delivered.
      auto options = read_options(call);
      if (!options) return options.error();
      const auto& product = app.context().product_name;
      // The product name serves both as the sender and as the default title; the body defaults to
      // empty.
      platform::DesktopNotification notification{product, options->title.value_or(product), options->body.value_or(""),
                                                 options->sound};
      // Done on the first notify rather than at construction, because only here is the App, and so
      // its identifier, at hand.
      std::call_once(state->identity_once, [&] {
        if (state->delivery.register_identity) state->delivery.register_identity(app.context().identifier);
      });
      // What the server does not take is dropped by the delivery; the page has its answer.
      if (state->delivery.deliver) (void)state->delivery.deliver(notification);
      return {};
    });
    // Nobody asks the user: permission is whether a notification would reach a
    // server at all, so the page never shows a notification as sent into the void.
    commands_.on_pool("request_permission",
                      [state = state_](shell::App&, const shell::Invocation&) -> Result<std::string> {
                        // Asks can_deliver again on every call, so the answer follows the
                        // callback's current result.
                        return std::string(state->can_deliver() ? "granted" : "denied");
                      });
    commands_.on_pool("is_permission_granted", [state = state_](shell::App&, const shell::Invocation&) -> Result<bool> {
      return state->can_deliver();
    });
  }

  std::string_view name() const override { return "notification"; }
  const shell::CommandTable& commands() const override { return commands_; }

  std::vector<shell::PageScript> page_scripts() const override {
    return {shell::PageScript::embedded("notification", embedded::page_js_notification),
            shell::PageScript::embedded("", embedded::page_js_web_notification)};
  }
  shell::PageAccess page_access() const override {
    return {{"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
             "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
             "register_listener", "remove_active", "request_permission", "show"},
            {}};
  }

 private:
  std::shared_ptr<State> state_;
  shell::CommandTable commands_;
};

}  // namespace

Result<Options> read_options(const shell::Invocation& call) {
  auto raw = shell::arg<Json>(call, "options");
  if (!raw) return raw.error();
  const Json& options = *raw;
  const auto fail = [&](const std::string& reason) {
    return Error{shell::invalid_args("options", shell::short_command(call), reason)};
  };
  // A non-object fails with its described type; for example, an array gives "invalid type:
  // sequence, expected a map".
  if (!options.is_object()) return fail("invalid type: " + describe(options) + ", expected a map");
  // Every known key that is present and not null is checked before any is read, so the first
  // mismatch in table order is the one reported. Keys outside the table are ignored.
  for (const auto& key : kKnownKeys) {
    auto found = options.find(key.name);
    if (found == options.end() || found->is_null()) continue;
    if (!has_kind(*found, key.kind)) {
      return fail(std::string("`") + key.name + "`: invalid type: " + describe(*found) + ", expected " +
                  expected(key.kind));
    }
    // An integer that passes the type check can still fail here. For example, id 3000000000 gives
    // "invalid value: integer `3000000000`, expected i32".
    if (key.kind == Kind::Int32 && !fits_i32(*found)) {
      return fail(std::string("`") + key.name + "`: invalid value: " + describe(*found) + ", expected i32");
    }
  }
  Options read;
  read.title = string_at(options, "title");
  read.body = string_at(options, "body");
  read.sound = string_at(options, "sound");
  read.icon = string_at(options, "icon");
  // The range check above ensures the value fits int32_t; a null id stays unset.
  if (auto id = options.find("id"); id != options.end() && !id->is_null()) read.id = id->get<int32_t>();
  return read;
}

std::unique_ptr<shell::Plugin> make_plugin(Delivery delivery) {
  return std::make_unique<NotificationPlugin>(std::move(delivery));
}

// The delivery lambda holds a copy of the sender's shared_ptr, so the sender lives as long as the
// Delivery. register_identity does nothing here.
std::unique_ptr<shell::Plugin> make_plugin(platform::NotificationLimits limits, platform::NotificationReport report) {
  // The freedesktop server identifies the sender by the app name on each call; there
  // is nothing to register beforehand.
  auto sender = std::make_shared<platform::NotificationSender>(limits, std::move(report));
  return make_plugin(
      Delivery{[](const std::string&) {},
               [sender](const platform::DesktopNotification& notification) { return sender->send(notification); },
               [] { return platform::notification_server_available(); }});
}

}  // namespace quillet::app::services::notification
