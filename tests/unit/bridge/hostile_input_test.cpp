// Page input an attacker controls, replayed against the real bridge on the headless
// backend: malformed envelopes, deep nesting, mistyped and out-of-range arguments,
// menus inside themselves and handlers that throw. Each must end in a clear error or
// a silent drop, and the next ordinary call must still work.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "support/bridge_harness.hpp"
#include "shell/json_value.hpp"

namespace quillet::bridge_test {
namespace {

// Wraps leaf in depth brackets on each side, so the arrays nest depth levels deep: nested(3) is
// "[[[1]]]".
std::string nested(std::size_t depth, const std::string& leaf = "1") {
  return std::string(depth, '[') + leaf + std::string(depth, ']');
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Sends a raw envelope through the message-handler fallback; true when anything
// reached the page (a callback ran) or the transport replied.
bool send_message(Harness& h, const std::string& envelope) {
  IpcRequest r;
  r.window_label = "main";
  // The "message" transport header routes the body to the message-handler fallback. There the
  // command, callback ids, key and payload are read from the JSON envelope instead of from
  // headers.
  r.headers = {{"shell-transport", "message"}};
  r.body = bytes_of(envelope);
  bool replied = false;
  // Cleared first so only scripts evaluated for this envelope count.
  h.window()->state().evaluated.clear();
  h.backend->deliver(std::move(r), [&](IpcResponse) { replied = true; });
  h.drain();
  // A served call may answer only by evaluating a callback script in the window, so both channels
  // are checked; a dropped envelope leaves both empty.
  return replied || !h.window()->state().evaluated.empty();
}

// The title set through the program's own command proves the bridge still serves.
void expect_still_serving(Harness& h) {
  EXPECT_EQ(h.call("set_tray_title", {{"title", "still here"}})->json(), Json(nullptr));
  // The tray's own title is checked as well, so a call that answered null without acting would
  // still fail.
  EXPECT_EQ(h.tray()->config().title, std::optional<std::string>("still here"));
}

// A plugin whose two main-thread commands fail by throwing. It shows that a handler's exception
// turns into an ordinary rejection and the bridge keeps serving.
class ThrowingPlugin final : public Plugin {
 public:
  ThrowingPlugin() {
    commands_.on_main("json", [](App&, const Invocation& call) -> Result<bool> {
      // The default payload is an empty object, so at("missing") throws the JSON library's
      // exception before any bool is read.
      return std::get<Json>(call.payload).at("missing").get<bool>();
    });
    // Throws a plain std::runtime_error, whose what() text "boom" is what the rejection is
    // expected to carry.
    commands_.on_main("other", [](App&, const Invocation&) -> Status { throw std::runtime_error("boom"); });
  }
  std::string_view name() const override { return "thrower"; }
  const CommandTable& commands() const override { return commands_; }

 private:
  CommandTable commands_;
};

// Each envelope below is wrong in one place. The faults are: a key of the wrong type; a callback
// id that is a string, negative, fractional or 4294967296 (2^32, one past the 32-bit range); a
// non-string command; malformed options or headers; a byte payload that is not a list of bytes
// (300 is above 255); text that is not an object, truncated or empty; or nesting past the
// 256-level limit.
TEST(HostileInput, MalformedMessageEnvelopesAreDroppedBeforeTheKeyCheck) {
  Harness h;
  // Quoted so the key can be spliced into the envelope text as a JSON string.
  const std::string key = "\"" + h.key() + "\"";
  // ok_tail finishes a valid call that sets the tray title to "x". Each envelope ending with it
  // differs from a good one only in the member placed before it.
  const std::string ok_tail = R"(,"callback":1,"error":2,"payload":{"title":"x"},"invokeKey":)" + key + "}";
  const std::string envelopes[] = {
      R"({"cmd":"x","invokeKey":1})",
      R"({"cmd":"set_tray_title","bytes":"yes")" + ok_tail,
      R"({"cmd":"set_tray_title","callback":"1","error":2,"invokeKey":)" + key + "}",
      R"({"cmd":"set_tray_title","callback":-1,"error":2,"invokeKey":)" + key + "}",
      R"({"cmd":"set_tray_title","callback":4294967296,"error":2,"invokeKey":)" + key + "}",
      R"({"cmd":"set_tray_title","callback":1.5,"error":2,"invokeKey":)" + key + "}",
      R"({"cmd":5,"invokeKey":)" + key + "}",
      R"({"cmd":"set_tray_title","options":"x")" + ok_tail,
      R"({"cmd":"set_tray_title","options":{"headers":[1]})" + ok_tail,
      R"({"cmd":"set_tray_title","options":{"headers":{"a":1}})" + ok_tail,
      R"({"cmd":"plugin:image|from_bytes","bytes":true,"payload":[1,300],"callback":1,"error":2,"invokeKey":)" + key +
          "}",
      R"({"cmd":"plugin:image|from_bytes","bytes":true,"payload":{"a":1},"callback":1,"error":2,"invokeKey":)" + key +
          "}",
      R"(["cmd"])",
      R"({"cmd":"set_tray_title")",
      "",
      // 100,000 levels of payload (row 2), and deep nesting in an ignored member.
      R"({"cmd":"set_tray_title","callback":1,"error":2,"invokeKey":)" + key + R"(,"payload":)" + nested(100000) + "}",
      R"({"cmd":"set_tray_title","extra":)" + nested(300) + ok_tail,
  };
  // substr keeps the failure output short for the 100,000-level envelope.
  for (const auto& envelope : envelopes) {
    EXPECT_FALSE(send_message(h, envelope)) << envelope.substr(0, 120);
  }
  // The title is still the harness's initial one, so no malformed envelope reached set_tray_title.
  EXPECT_EQ(h.tray()->config().title, std::optional<std::string>("old title"));
  // The same fallback with a well-formed envelope is served.
  EXPECT_TRUE(send_message(h, R"({"cmd":"set_tray_title")" + ok_tail));
  EXPECT_EQ(h.tray()->config().title, std::optional<std::string>("x"));
  expect_still_serving(h);
}

TEST(HostileInput, DeepPayloadsOnTheFetchTransport) {
  Harness h;
  // Too deep: refused with the bridge's rejection once the key is known good...
  auto deep = h.send(Harness::request("plugin:event|emit", "application/json",
                                      bytes_of(R"({"event":"e","payload":)" + nested(100000) + "}"), h.key()));
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->status, 400);
  // The payload is parsed only after the key passed. The message is the bounded parser's own text
  // appended to the bridge's prefix.
  EXPECT_EQ(deep->json(), Json("the call's JSON payload does not parse: JSON nesting is deeper than 256 levels"));
  // ... and dropped like any call when the key is wrong.
  auto unkeyed = h.send(Harness::request("plugin:event|emit", "application/json", bytes_of(nested(100000)), "wrong"));
  ASSERT_TRUE(unkeyed);
  // With a wrong key the deep body gets the same empty 204 reply as any dropped call, so the reply
  // does not reveal whether the body would have parsed.
  EXPECT_EQ(unkeyed->status, 204);
  // Just inside the limit the payload travels whole (row 7's emit, at legal depth).
  auto id = h.call("plugin:event|listen", {{"event", "e"}, {"target", {{"kind", "Any"}}}, {"handler", 5}});
  ASSERT_TRUE(id->json().is_number_unsigned());
  // Cleared so the emit's script is the only one.
  h.window()->state().evaluated.clear();
  auto legal = h.send(Harness::request("plugin:event|emit", "application/json",
                                       bytes_of(R"({"event":"e","payload":)" + nested(255) + "}"), h.key()));
  ASSERT_TRUE(legal);
  EXPECT_EQ(legal->json(), Json(nullptr));
  ASSERT_EQ(h.window()->state().evaluated.size(), 1u);
  // The object around the payload is one level and the 255 arrays are the rest. The document
  // therefore sits exactly at the 256-level limit, and the script still holds the full nesting.
  EXPECT_NE(h.window()->state().evaluated[0].find(nested(255)), std::string::npos);
  expect_still_serving(h);
}

TEST(HostileInput, ArgumentsThatDoNotFitAreInvalidArgs) {
  Harness h;
  struct Case {
    const char* command;
    const char* payload;  // JSON text, so numbers keep their exact form
    const char* expected_prefix;
  };
  // Each payload is valid JSON that cannot become the argument's type, so the answer must be a 400
  // string starting with the case's prefix. Some prefixes stop early where only the field name
  // matters. 2147483648 is one past the largest int, 4294967296 one past the largest 32-bit
  // unsigned, and 256 one past a byte.
  const Case cases[] = {
      // row 6: numbers that no int holds, or that are not whole
      {"plugin:path|resolve_directory", R"({"directory":1e300})",
       "invalid args `directory` for command `resolve_directory`: expected a whole number from -2147483648 to "
       "2147483647, got 1e+300"},
      {"plugin:path|resolve_directory", R"({"directory":-1e300})",
       "invalid args `directory` for command `resolve_directory`: expected a whole number"},
      {"plugin:path|resolve_directory", R"({"directory":3.5})",
       "invalid args `directory` for command `resolve_directory`: expected a whole number"},
      {"plugin:path|resolve_directory", R"({"directory":2147483648})",
       "invalid args `directory` for command `resolve_directory`: expected a whole number"},
      {"plugin:path|resolve_directory", R"({"directory":"3"})",
       "invalid args `directory` for command `resolve_directory`: expected a whole number from -2147483648 to "
       "2147483647, got string"},
      {"plugin:path|resolve_directory", R"({"directory":true})",
       "invalid args `directory` for command `resolve_directory`: expected a whole number"},
      {"plugin:resources|close", R"({"rid":4294967296})",
       "invalid args `rid` for command `close`: expected a whole number from 0 to 4294967295"},
      {"plugin:resources|close", R"({"rid":-1})",
       "invalid args `rid` for command `close`: expected a whole number from 0 to 4294967295"},
      {"plugin:image|new", R"({"rgba":[],"width":1e300,"height":0})", "invalid args `width` for command `new`"},
      {"plugin:image|new", R"({"rgba":[256],"width":1,"height":1})",
       "invalid args `rgba` for command `new`: element 0: expected a whole number from 0 to 255"},
      {"plugin:image|new", R"({"rgba":[],"width":2147483648,"height":2147483648})",
       "invalid args `rgba` for command `new`: the RGBA data does not match the size"},
      {"plugin:window|monitor_from_point", R"({"x":"1","y":2})",
       "invalid args `x` for command `monitor_from_point`: expected a number, got string"},
      {"plugin:event|listen", R"({"event":"e","handler":1e300})", "invalid args `handler` for command `listen`"},
      {"set_tray_title", R"({"title":5})", "invalid args `title` for command `set_tray_title`"},
      // row 5: mistyped members of a size
      {"plugin:window|set_size", R"({"value":{"type":1,"data":{"width":10,"height":10}}})",
       "invalid args `value` for command `set_size`: `type`: expected a string, got number"},
      {"plugin:window|set_size", R"({"value":{"type":"Physical","data":5}})",
       "invalid args `value` for command `set_size`: expected a size with `width` and `height`"},
      {"plugin:window|set_size", R"({"value":7})",
       "invalid args `value` for command `set_size`: expected a size with `width` and `height`"},
      {"plugin:window|set_size", R"({"value":{"type":"Physical","data":{"width":1e300,"height":10}}})",
       "invalid args `value` for command `set_size`: `width`: expected a whole number from 0 to 4294967295"},
      {"plugin:window|set_size", R"({"value":{"type":"Physical","data":{"width":-5,"height":10}}})",
       "invalid args `value` for command `set_size`: `width`"},
      {"plugin:window|set_size", R"({"value":{"type":"Logical","data":{"width":1e300,"height":10}}})",
       "invalid args `value` for command `set_size`: expected `width` and `height` from 0 to 4294967295"},
      {"plugin:window|set_size", R"({"value":{"width":"wide","height":10}})",
       "invalid args `value` for command `set_size`: expected `width` and `height`"},
      {"plugin:tray|new", R"({"options":{"icon":{"rgba":[1],"width":"1","height":1}}})",
       "invalid args `options` for command `new`: `width`"},
      {"plugin:menu|new", R"({"kind":"Menu","options":{"id":5}})", "invalid args `options` for command `new`: "},
  };
  // In the rgba size case, 2147483648 × 2147483648 × 4 bytes per pixel is 2^64. That would wrap to
  // 0 in 64-bit unsigned arithmetic and match the empty list, but the expected mismatch message
  // rules that wrap out.
  for (const auto& c : cases) {
    auto answer = h.send(Harness::request(c.command, "application/json", bytes_of(c.payload), h.key()));
    ASSERT_TRUE(answer) << c.command << " " << c.payload;
    EXPECT_EQ(answer->status, 400) << c.command << " " << c.payload;
    ASSERT_TRUE(answer->json().is_string()) << c.command << " " << c.payload;
    EXPECT_TRUE(answer->json().get<std::string>().starts_with(c.expected_prefix))
        << c.payload << "\n  got: " << answer->json().get<std::string>();
  }
  // The log stays empty only if every rejection happened before the backend was touched.
  EXPECT_TRUE(h.log().empty()) << "no window or tray operation ran";
  // Legal values still work.
  EXPECT_EQ(
      h.call("plugin:window|set_size", {{"value", {{"type", "Physical"}, {"data", {{"width", 300}, {"height", 200}}}}}})
          ->json(),
      Json(nullptr));
  // 3.0 is a whole number written as a double, so it passes where 3.5 failed.
  EXPECT_EQ(h.call("plugin:path|resolve_directory", Json::parse(R"({"directory":3.0})"))->status, 200);
  expect_still_serving(h);
}

TEST(HostileInput, AMenuCannotHoldItself) {
  Harness h;
  // Menu creation answers an array whose first element is the new resource id.
  auto rid = [](const std::optional<Answer>& a) { return a->json().at(0); };
  auto outer = rid(h.call("plugin:menu|new", {{"kind", "Menu"}}));
  auto inner = rid(h.call("plugin:menu|new", {{"kind", "Submenu"}}));
  auto item = rid(h.call("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", "Quit"}}}}));
  EXPECT_EQ(h.call("plugin:menu|append", {{"rid", outer}, {"items", {{inner, "Submenu"}}}})->json(), Json(nullptr));
  // outer now holds inner, which holds the "Quit" item, giving one chain of three for the loop
  // checks below.
  EXPECT_EQ(h.call("plugin:menu|append", {{"rid", inner}, {"items", {{item, "MenuItem"}}}})->json(), Json(nullptr));

  // Row 4: the menu into itself, and into its own descendant, in each insert form.
  const std::pair<Json, Json> loops[] = {{outer, outer}, {inner, outer}, {inner, inner}};
  // Each pair is (target, item): outer into itself, outer into its own child inner, and inner into
  // itself. Each pair is tried with append, prepend and insert at position 0.
  for (const auto& [into, what] : loops) {
    for (const char* form : {"append", "prepend", "insert"}) {
      auto answer =
          h.call(std::string("plugin:menu|") + form, {{"rid", into}, {"items", {{what, "Menu"}}}, {"position", 0}});
      EXPECT_EQ(answer->status, 400) << form;
      // The refused rid appears in the message as what.dump(), its JSON number text.
      EXPECT_EQ(answer->json(), Json("invalid args `items` for command `" + std::string(form) + "`: the item " +
                                     what.dump() + " is this menu or contains it"))
          << form;
    }
  }
  // The menu still converts and shows.
  auto tray = h.call("plugin:tray|new", {{"options", {{"id", "second"}, {"menu", {outer, "Menu"}}}}});
  // After the nine refused inserts, outer still converts, and the resulting tray menu has a single
  // entry labelled "Quit".
  ASSERT_EQ(tray->status, 200) << tray->json();
  ASSERT_TRUE(h.backend->tray("second"));
  EXPECT_EQ(h.backend->tray("second")->config().menu->items.size(), 1u);
  EXPECT_EQ(h.backend->tray("second")->config().menu->items[0].label, "Quit");
}

TEST(HostileInput, MenuConversionIsBounded) {
  Harness h;
  // The id of the harness's "main" tray, used as rid for set_menu.
  auto tray = h.call("plugin:tray|get_by_id", {{"id", "main"}})->json();
  auto new_menu = [&](const Json& items) {
    return h.call("plugin:menu|new", {{"kind", "Submenu"}, {"options", {{"items", items}}}})->json().at(0);
  };
  // A submenu shared twice per level doubles the flat menu at each level.
  Json level = h.call("plugin:menu|new", {{"kind", "MenuItem"}})->json().at(0);
  // Each pass wraps two references to the same submenu, so 12 passes make 13 menu objects.
  // Flattened, they hold 2^12 = 4096 items, past the 1024 cap while only 12 levels deep.
  for (int i = 0; i < 12; ++i) level = new_menu(Json::array({level, level}));
  auto wide = h.call("plugin:tray|set_menu", {{"rid", tray}, {"menu", level}});
  EXPECT_EQ(wide->json(), Json("invalid args `menu` for command `set_menu`: the menu has more than 1024 items"));
  // A chain deeper than the limit.
  Json chain = h.call("plugin:menu|new", {{"kind", "MenuItem"}})->json().at(0);
  // 40 single-child levels still hold one item but pass the 32-level limit, so only depth is
  // refused here.
  for (std::size_t i = 0; i < 40; ++i) chain = new_menu(Json::array({chain}));
  auto deep = h.call("plugin:tray|set_menu", {{"rid", tray}, {"menu", chain}});
  EXPECT_EQ(deep->json(), Json("invalid args `menu` for command `set_menu`: the menu is nested deeper than 32 levels"));
  // Neither refused set_menu reached the backend.
  EXPECT_TRUE(h.log().empty());
  expect_still_serving(h);
}

TEST(HostileInput, WhatAHandlerThrowsBecomesARejection) {
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(std::make_unique<ThrowingPlugin>());
  Harness h(std::make_shared<OpenCheck>(), true, true, std::move(plugins));
  // The handler's JSON library exception text, which begins "[json.exception", is reported as
  // invalid args for `payload`.
  auto json = h.call("plugin:thrower|json");
  EXPECT_EQ(json->status, 400);
  EXPECT_TRUE(json->json().get<std::string>().starts_with("invalid args `payload` for command `json`: [json.exception"))
      << json->json();
  auto other = h.call("plugin:thrower|other");
  // An exception from outside the JSON library gets the same prefix followed by its what() text.
  EXPECT_EQ(other->json(), Json("invalid args `payload` for command `other`: boom"));
  expect_still_serving(h);
}

TEST(HostileInput, JsonAsKeepsEveryNumberInItsType) {
  struct Case {
    const char* text;
    bool as_int8, as_uint32, as_int64, as_uint64, as_double;
  };
  // Each row says for which types json_as succeeds: only numbers convert, and only when the exact
  // value fits. -0.0 equals zero; 128 is past int8's 127 and -129 below its -128; 4294967296 is
  // past uint32; 18446744073709551615 is past int64.
  const Case cases[] = {
      {"0", true, true, true, true, true},
      {"-0.0", true, true, true, true, true},
      {"127", true, true, true, true, true},
      {"128", false, true, true, true, true},
      {"-128", true, false, true, false, true},
      {"-129", false, false, true, false, true},
      {"4294967295", false, true, true, true, true},
      {"4294967296", false, false, true, true, true},
      {"9223372036854775807", false, false, true, true, true},
      {"18446744073709551615", false, false, false, true, true},
      {"9.2233720368547758e18", false, false, false, true, true},   // 2^63 exactly
      {"1.8446744073709552e19", false, false, false, false, true},  // 2^64
      {"2.5", false, false, false, false, true},
      {"1e300", false, false, false, false, true},
      {"true", false, false, false, false, false},
      {"\"1\"", false, false, false, false, false},
      {"null", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    const Json value = Json::parse(c.text);
    EXPECT_EQ(shell::json_as<int8_t>(value).ok(), c.as_int8) << c.text;
    EXPECT_EQ(shell::json_as<uint32_t>(value).ok(), c.as_uint32) << c.text;
    EXPECT_EQ(shell::json_as<int64_t>(value).ok(), c.as_int64) << c.text;
    EXPECT_EQ(shell::json_as<uint64_t>(value).ok(), c.as_uint64) << c.text;
    EXPECT_EQ(shell::json_as<double>(value).ok(), c.as_double) << c.text;
  }
  // 9.2233720368547758e18 is exactly 2^63 as a double. That is too big for int64, whose maximum is
  // 2^63 − 1, but an exact uint64 value.
  EXPECT_EQ(shell::json_as<uint64_t>(Json::parse("9.2233720368547758e18")).value(), uint64_t{1} << 63);
  // Its negative, −2^63, is exactly int64's minimum, so the lower edge is accepted while +2^63 is
  // refused for int64.
  EXPECT_EQ(shell::json_as<int64_t>(Json::parse("-9.2233720368547758e18")).value(),
            std::numeric_limits<int64_t>::min());
  // Infinity and NaN are refused even though they are held as numbers, and 1e300 does not fit a
  // float. bool and string refuse numbers outright.
  EXPECT_FALSE(shell::json_as<double>(Json(std::numeric_limits<double>::infinity())).ok());
  EXPECT_FALSE(shell::json_as<int>(Json(std::numeric_limits<double>::quiet_NaN())).ok());
  EXPECT_FALSE(shell::json_as<float>(Json(1e300)).ok());
  EXPECT_FALSE(shell::json_as<bool>(Json(1)).ok());
  EXPECT_FALSE(shell::json_as<std::string>(Json(1)).ok());
}

}  // namespace
}  // namespace quillet::bridge_test
