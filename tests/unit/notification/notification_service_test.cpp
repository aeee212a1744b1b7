// The notification service against a real session bus with a recording
// org.freedesktop.Notifications server, and its option checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "app/services/notification/notification.hpp"
#include "support/service_calls.hpp"
#include "support/session_bus.hpp"

namespace quillet::app::services::notification {
namespace {

using namespace quillet::testing;

// Introspection data for the recording server: Notify with the eight inputs of the desktop
// notification spec (app name, replaced id, icon, summary, body, actions, hints, timeout) and the
// id it returns.
constexpr const char* kNotificationsXml = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// Set by BusEnvironment for the whole run and cleared before the bus is destroyed; tests reach the
// bus address through it.
TestSessionBus* bus = nullptr;

// One private session bus for the whole binary, set up before the first test and torn down after
// the last one.
class BusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    bus_ = std::make_unique<TestSessionBus>();
    bus_->make_default();
    bus = bus_.get();
  }
  void TearDown() override {
    // Cleared before the bus is reset, so the pointer never outlives the bus it points to.
    bus = nullptr;
    bus_.reset();
  }

 private:
  std::unique_ptr<TestSessionBus> bus_;
};
// Registers the environment during static initialization; googletest takes ownership of it, and
// the pointer only exists so the call runs.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

// What the notification server was sent, in readable form.
struct Delivered {
  std::string app_name;
  std::string summary;
  std::string body;
  std::string hints;  // printed a{sv}
  int32_t expire = 0;
};

// Unpacks one Notify call's arguments in the order given by kNotificationsXml; the replaced id and
// the icon are read only to step past them.
Delivered decode(GVariant* parameters) {
  const gchar* app_name = nullptr;
  guint32 replaces = 0;
  const gchar* icon = nullptr;
  const gchar* summary = nullptr;
  const gchar* body = nullptr;
  GVariant* actions = nullptr;
  GVariant* hints = nullptr;
  gint32 expire = 0;
  // The & forms borrow strings from parameters, so they are copied into Delivered before
  // parameters can go away; the @ forms hand out references that must be released below.
  g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces, &icon, &summary, &body, &actions, &hints,
                &expire);
  // The hints dictionary is compared as printed text, which g_variant_print allocates and g_free
  // releases.
  gchar* printed = g_variant_print(hints, FALSE);
  // Delivered copies printed into its own string, which is why printed can be freed right after.
  Delivered delivered{app_name, summary, body, printed, expire};
  g_free(printed);
  g_variant_unref(actions);
  g_variant_unref(hints);
  return delivered;
}

// A server that owns the Notifications name on the private bus, records each call and answers
// every one with id 7.
std::unique_ptr<RecordingBusService> notification_server() {
  return std::make_unique<RecordingBusService>(bus->address(), "org.freedesktop.Notifications",
                                               "/org/freedesktop/Notifications", kNotificationsXml,
                                               [](const std::string&) { return g_variant_new("(u)", 7u); });
}

// One delivery scenario: the options posted and the summary, body and printed hints the server
// must receive for them.
struct DeliveryCase {
  const char* name;
  Json options;
  std::string summary;
  std::string body;
  std::string hints;
};

class DeliveryTest : public ::testing::TestWithParam<DeliveryCase> {};

// Each case gets a fresh server and app; notify must resolve null, and exactly one Notify call
// must arrive with the expected contents.
TEST_P(DeliveryTest, ReachesTheNotificationServer) {
  const auto& param = GetParam();
  auto server = notification_server();
  std::vector<std::unique_ptr<shell::Plugin>> plugins;
  plugins.push_back(make_plugin());
  auto test = make_app(std::move(plugins));
  ASSERT_TRUE(test.app);

  // notify resolves null without waiting for the server's reply, as the stalled-server tests show,
  // so arrival is checked on the server side below.
  EXPECT_EQ(call_plugin(*test.app, "notification", "notify", {{"options", param.options}}), resolved(nullptr));

  auto calls = server->wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "Notify");
  auto delivered = decode(calls[0].parameters);
  // None of these options names the app, and the app name sent is always Quillet.
  EXPECT_EQ(delivered.app_name, "Quillet");
  EXPECT_EQ(delivered.summary, param.summary);
  EXPECT_EQ(delivered.body, param.body);
  EXPECT_EQ(delivered.hints, param.hints);
  EXPECT_EQ(delivered.expire, -1);  // the server's default
}

// The cases trace the mapping: no title falls back to Quillet as summary, no body sends an empty
// one, no sound or an empty sound sends suppress-sound, the platform default sound name becomes
// 'message-new-instant', any other name passes through as sound-name, a schedule far in the future
// still shows at once, and null keys count as absent. The last argument names each instance after
// its case.
INSTANTIATE_TEST_SUITE_P(
    Options, DeliveryTest,
    ::testing::Values(
        DeliveryCase{
            "BodyOnlyTakesTheProductName", {{"body", "Saved"}}, "Quillet", "Saved", "{'suppress-sound': <true>}"},
        DeliveryCase{"TitleAndBody",
                     {{"title", "Hi & bye"}, {"body", "<b>x</b>"}},
                     "Hi & bye",
                     "<b>x</b>",
                     "{'suppress-sound': <true>}"},
        DeliveryCase{"DefaultSound",
                     {{"title", "T"}, {"sound", "NSUserNotificationDefaultSoundName"}},
                     "T",
                     "",
                     "{'sound-name': <'message-new-instant'>}"},
        DeliveryCase{"NamedSound", {{"title", "T"}, {"sound", "bell"}}, "T", "", "{'sound-name': <'bell'>}"},
        DeliveryCase{"EmptySoundIsSilent", {{"title", "T"}, {"sound", ""}}, "T", "", "{'suppress-sound': <true>}"},
        DeliveryCase{"ScheduledShowsAtOnce",
                     {{"title", "Later"}, {"schedule", {{"at", {{"date", "2999-01-01T00:00:00Z"}}}}}, {"id", 12}},
                     "Later",
                     "",
                     "{'suppress-sound': <true>}"},
        DeliveryCase{
            "NullKeysAreAbsent", {{"title", nullptr}, {"body", nullptr}}, "Quillet", "", "{'suppress-sound': <true>}"}),
    [](const auto& test_info) { return test_info.param.name; });

// The lines the sender writes about notifications it dropped.
class ReportedLines {
 public:
  // Returns a sink that appends each line under the lock, since the sender may report from other
  // threads; the sink keeps this, so ReportedLines must outlive the plugin that holds it.
  platform::NotificationReport sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  // Returns a copy taken under the lock, so callers can poll it while lines are still arriving.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Like notification_server, but with answer false the server records each call and sends no reply,
// so every Notify waits on the sender's reply timeout.
std::unique_ptr<RecordingBusService> stalled_notification_server() {
  return std::make_unique<RecordingBusService>(
      bus->address(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml,
      [](const std::string&) { return nullptr; }, /*answer=*/false);
}

// No server owns the name here. The app lives in its own scope, so it is gone before the lines are
// counted, and the count of one covers everything it reported, shutdown included.
TEST(NotificationServiceTest, NoServerAnswersNullAndReportsOneLine) {
  ReportedLines reported;
  {
    std::vector<std::unique_ptr<shell::Plugin>> plugins;
    plugins.push_back(make_plugin({}, reported.sink()));
    auto test = make_app(std::move(plugins));
    EXPECT_EQ(call_plugin(*test.app, "notification", "notify", {{"options", {{"title", "x"}}}}), resolved(nullptr));
    // The report arrives after notify has already resolved, so it is polled for.
    ASSERT_TRUE(eventually([&] { return !reported.lines().empty(); }));
  }
  auto lines = reported.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("org.freedesktop.Notifications"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
}

TEST(NotificationServiceTest, AStalledServerHoldsNoWorkerAndGetsEveryCallInOrder) {
  // The server takes the calls and never answers. The reply timeout is longer than
  // the test waits, so if a delivery held a worker of the pool (six of them) until it
  // gave up, notifications 7 and 8 would not reach the server in time and the
  // permission question, itself a pool task, would find no worker to answer it.
  auto server = stalled_notification_server();
  ReportedLines reported;
  std::vector<std::unique_ptr<shell::Plugin>> plugins;
  // 32 pending slots leave room for all eight calls, so none is dropped for lack of space.
  plugins.push_back(make_plugin({.max_pending = 32, .reply_timeout = std::chrono::seconds(60)}, reported.sink()));
  auto test = make_app(std::move(plugins));
  for (int i = 1; i <= 8; ++i) {
    EXPECT_EQ(call_plugin(*test.app, "notification", "notify", {{"options", {{"body", std::to_string(i)}}}}),
              resolved(nullptr));
  }
  auto calls = server->wait_for_calls(8);
  ASSERT_EQ(calls.size(), 8u);
  // Bodies 1 to 8 must reach the server in the order they were posted.
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(decode(calls[i].parameters).body, std::to_string(i + 1));
  // Granted because the stalled server still owns the name on the bus.
  EXPECT_EQ(call_plugin(*test.app, "notification", "is_permission_granted"), resolved(true));
  EXPECT_TRUE(reported.lines().empty());  // nothing given up on yet
}

// With room for three pending replies and a 300 ms timeout, five posts give five lines: two
// refused at once, and three written later when their replies time out.
TEST(NotificationServiceTest, WhatAStalledServerDoesNotTakeIsDroppedWithOneLineEach) {
  auto server = stalled_notification_server();
  ReportedLines reported;
  {
    std::vector<std::unique_ptr<shell::Plugin>> plugins;
    plugins.push_back(
        make_plugin({.max_pending = 3, .reply_timeout = std::chrono::milliseconds(300)}, reported.sink()));
    auto test = make_app(std::move(plugins));
    // Three go to the server; the fourth and fifth find three still waiting.
    for (int i = 1; i <= 5; ++i) {
      EXPECT_EQ(call_plugin(*test.app, "notification", "notify", {{"options", {{"body", std::to_string(i)}}}}),
                resolved(nullptr));
    }
    // The lines for the three sent calls only appear once the 300 ms timeout has passed.
    ASSERT_TRUE(eventually([&] { return reported.lines().size() == 5; }));
    // Only the first three posts reached the server.
    EXPECT_EQ(server->wait_for_calls(3).size(), 3u);
  }
  auto lines = reported.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("still waiting") != std::string::npos; }),
            2);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("did not take it") != std::string::npos; }),
            3);
}

// One notify argument set and the exact rejection text expected for it, or empty when it must be
// accepted.
struct OptionErrorCase {
  const char* name;
  Json args;
  std::string error;  // empty: accepted
};

class OptionCheckTest : public ::testing::TestWithParam<OptionErrorCase> {};

TEST_P(OptionCheckTest, TypesAreChecked) {
  const auto& param = GetParam();
  std::vector<std::unique_ptr<shell::Plugin>> plugins;
  // A delivery stub with no identity registration that accepts every notification, so only the
  // option checks decide the answer and no bus is needed.
  plugins.push_back(
      make_plugin(Delivery{nullptr, [](const platform::DesktopNotification&) { return Status{}; }, nullptr}));
  auto test = make_app(std::move(plugins));
  auto answer = call_plugin(*test.app, "notification", "notify", param.args);
  if (param.error.empty()) {
    EXPECT_EQ(answer, resolved(nullptr));
  } else {
    // Every rejection carries the same prefix naming the options argument and the notify command.
    EXPECT_EQ(answer, rejected("invalid args `options` for command `notify`: " + param.error));
  }
}

// The id bounds are the int32 range: 2147483648 is one above the maximum and -2147483649 one below
// the minimum, while -2147483648 itself is accepted. Keys meant for mobile platforms pass the type
// checks, and unknown keys are ignored rather than refused.
INSTANTIATE_TEST_SUITE_P(
    Options, OptionCheckTest,
    ::testing::Values(
        OptionErrorCase{"Missing", Json::object(), "command notify missing required key options"},
        OptionErrorCase{"Null", {{"options", nullptr}}, "invalid type: null, expected a map"},
        OptionErrorCase{"NotAnObject", {{"options", "hello"}}, "invalid type: string \"hello\", expected a map"},
        OptionErrorCase{
            "TitleNumber", {{"options", {{"title", 5}}}}, "`title`: invalid type: integer `5`, expected a string"},
        OptionErrorCase{
            "BodyBool", {{"options", {{"body", true}}}}, "`body`: invalid type: boolean `true`, expected a string"},
        OptionErrorCase{
            "IdFloat", {{"options", {{"id", 1.5}}}}, "`id`: invalid type: floating point `1.5`, expected i32"},
        OptionErrorCase{"IdTooLarge",
                        {{"options", {{"id", 2147483648LL}}}},
                        "`id`: invalid value: integer `2147483648`, expected i32"},
        OptionErrorCase{"IdTooSmall",
                        {{"options", {{"id", -2147483649LL}}}},
                        "`id`: invalid value: integer `-2147483649`, expected i32"},
        OptionErrorCase{"IdLimits", {{"options", {{"id", -2147483648LL}}}}, ""},
        OptionErrorCase{"ScheduleString",
                        {{"options", {{"schedule", "tomorrow"}}}},
                        "`schedule`: invalid type: string \"tomorrow\", expected a map"},
        OptionErrorCase{"InboxLinesNumbers",
                        {{"options", {{"inboxLines", {1, 2}}}}},
                        "`inboxLines`: invalid type: sequence, expected a sequence of strings"},
        OptionErrorCase{"AttachmentsStrings",
                        {{"options", {{"attachments", {"a.png"}}}}},
                        "`attachments`: invalid type: sequence, expected a sequence of maps"},
        OptionErrorCase{"SilentString",
                        {{"options", {{"silent", "yes"}}}},
                        "`silent`: invalid type: string \"yes\", expected a boolean"},
        OptionErrorCase{"AllMobileKeys",
                        {{"options",
                          {{"channelId", "c"},
                           {"largeBody", "l"},
                           {"summary", "s"},
                           {"actionTypeId", "a"},
                           {"group", "g"},
                           {"groupSummary", true},
                           {"inboxLines", {"x"}},
                           {"largeIcon", "i"},
                           {"iconColor", "#fff"},
                           {"attachments", {{{"id", "1"}, {"url", "file:///a"}}}},
                           {"extra", {{"k", 1}}},
                           {"ongoing", false},
                           {"autoCancel", true},
                           {"silent", true},
                           {"icon", "x"}}}},
                        ""},
        OptionErrorCase{"UnknownKeysIgnored", {{"options", {{"whatever", 1}}}}, ""}),
    [](const auto& test_info) { return test_info.param.name; });

// Both permission commands follow whether a notification server is on the bus at the moment of the
// call, and they are checked again on each call.
TEST(NotificationServiceTest, PermissionIsGrantedWhileANotificationServerIsOnTheBus) {
  std::vector<std::unique_ptr<shell::Plugin>> plugins;
  plugins.push_back(make_plugin());
  auto test = make_app(std::move(plugins));
  const auto permission = [&] {
    return std::pair{call_plugin(*test.app, "notification", "request_permission"),
                     call_plugin(*test.app, "notification", "is_permission_granted")};
  };
  // The private bus starts nothing by itself: without a server nothing could be shown.
  EXPECT_EQ(permission(), std::pair(resolved("denied"), resolved(false)));
  {
    auto server = notification_server();
    EXPECT_EQ(permission(), std::pair(resolved("granted"), resolved(true)));
  }
  // Leaving the scope takes the server off the bus, and both answers go back to denied.
  EXPECT_EQ(permission(), std::pair(resolved("denied"), resolved(false)));
}

// Each of these commands is rejected as not found instead of being answered.
TEST(NotificationServiceTest, MobileOnlyCommandsAreNotFound) {
  std::vector<std::unique_ptr<shell::Plugin>> plugins;
  plugins.push_back(make_plugin());
  auto test = make_app(std::move(plugins));
  for (const char* command :
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "list_channels", "permission_state", "register_action_types", "register_listener", "remove_active", "show"}) {
    EXPECT_EQ(call_plugin(*test.app, "notification", command), rejected("not found")) << command;
  }
}

// Twelve posts race through dispatch_admitted; the registration callback must run exactly once,
// before the first delivery, and with the app identifier.
TEST(NotificationServiceTest, IdentityIsRegisteredOnceForConcurrentPosts) {
  // The counters and the identifier sit behind shared_ptr because the callbacks are copied into
  // the plugin and may run on other threads.
  auto registrations = std::make_shared<std::atomic<int>>(0);
  auto deliveries = std::make_shared<std::atomic<int>>(0);
  auto identifier = std::make_shared<std::string>();
  std::vector<std::unique_ptr<shell::Plugin>> plugins;
  plugins.push_back(make_plugin(Delivery{[=](const std::string& id) {
                                           *identifier = id;
                                           ++*registrations;
                                         },
                                         [=](const platform::DesktopNotification&) {
                                           // Registration happens before any delivery.
                                           EXPECT_EQ(registrations->load(), 1);
                                           ++*deliveries;
                                           return Status{};
                                         },
                                         nullptr}));
  auto test = make_app(std::move(plugins));
  std::vector<std::shared_ptr<RecordingResponder>> responders;
  for (int i = 0; i < 12; ++i) {
    responders.push_back(std::make_shared<RecordingResponder>());
    quillet::testing::dispatch_admitted(
        *test.app,
        plugin_call("notification", "notify", {{"options", {{"body", std::to_string(i)}}}}, responders.back()));
  }
  // Each post has its own responder, and every one must resolve null.
  for (auto& responder : responders) EXPECT_EQ(responder->wait(), resolved(nullptr));
  // Deliveries may finish after the answers come back, so their count is polled.
  EXPECT_TRUE(eventually([&] { return deliveries->load() == 12; }));
  EXPECT_EQ(registrations->load(), 1);
  EXPECT_EQ(*identifier, "io.quillet.app");
}

}  // namespace
}  // namespace quillet::app::services::notification
