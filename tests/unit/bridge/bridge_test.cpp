// The native side of the page bridge on the headless backend: call decoding, the
// gate's verdicts, answers, events, channels and the built-in families.
#include <gtest/gtest.h>

#include "support/bridge_harness.hpp"
#include "support/program_access.hpp"
#include "shell/bridge/script.hpp"

namespace quillet::bridge_test {
namespace {

// Records the calls it receives and answers from a small table.
class RecordingPlugin final : public Plugin {
 public:
  // Drives the native side of the page bridge on the headless backend through the Harness.
  // Requests are decoded into an Invocation, checked by an access::CallCheck, dispatched to a
  // plugin's CommandTable or to a built-in family, and answered directly or through scripts
  // evaluated in the window. RecordingPlugin captures invocations and gives fixed answers, and
  // ScriptPlugin contributes one namespaced page script, so tests can check decoding, answer types
  // and script order. Channel tests check where JSON and byte messages switch from inline delivery
  // to held data that the page fetches once, and how a page load releases that data. Event tests
  // read the window's evaluated scripts and the listener count.
  explicit RecordingPlugin(std::vector<Invocation>* seen) {
    // echo stores every call it receives and returns the JSON payload unchanged. A raw-byte
    // payload gets the string "bytes" instead, which the fallback test below looks for.
    commands_.on_main("echo", [seen](App&, const Invocation& call) -> Result<Json> {
      seen->push_back(call);
      return std::holds_alternative<Json>(call.payload) ? std::get<Json>(call.payload) : Json("bytes");
    });
    // A handler that returns Bytes is answered as application/octet-stream with the bytes as the
    // body.
    commands_.on_main("bytes", [](App&, const Invocation&) -> Result<Bytes> { return Bytes{1, 2, 3}; });
    // AnswersItself means the handler resolves the call itself. The test expects the answer to be
    // 1, so the second resolve has no effect.
    commands_.on_main("twice", [](App&, const Invocation& call) -> Result<AnswersItself> {
      call.resolve(1);
      call.resolve(2);  // ignored: only the first answer counts
      return AnswersItself{};
    });
  }
  std::string_view name() const override { return "recorder"; }
  const CommandTable& commands() const override { return commands_; }

 private:
  CommandTable commands_;
};

// The Harness takes ownership of plugins as a vector of unique_ptr. The seen vector is captured by
// pointer and must outlive the harness.
std::vector<std::unique_ptr<Plugin>> recorder(std::vector<Invocation>* seen) {
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(std::make_unique<RecordingPlugin>(seen));
  return plugins;
}

// The command arrives percent-encoded in the request path: %3A is ':' and %7C is '|'. It must
// decode to plugin:recorder|echo and split at the colon and the bar into plugin and
// plugin_command.
TEST(Transport, DecodesCommandPayloadHeadersAndOrigin) {
  std::vector<Invocation> seen;
  // The arguments are an open access check, a window, a tray, and the recorder plugin.
  Harness h(std::make_shared<OpenCheck>(), true, true, recorder(&seen));
  auto request = Harness::request("plugin%3Arecorder%7Cecho", "application/json",
                                  Bytes{'{', '"', 'a', '"', ':', '1', '}'}, h.key());
  request.headers["x-extra"] = "from options";
  request.page_url = "https://app.quillet.io/app?compact=1";
  // Extra headers and the page URL must reach the handler unchanged, together with the window
  // label of the request.
  auto answer = h.send(request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->content_type, "application/json");
  EXPECT_EQ(answer->json(), (Json{{"a", 1}}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].command, "plugin:recorder|echo");
  EXPECT_EQ(seen[0].plugin, "recorder");
  EXPECT_EQ(seen[0].plugin_command, "echo");
  EXPECT_EQ(seen[0].headers.at("x-extra"), "from options");
  EXPECT_EQ(seen[0].page_url, "https://app.quillet.io/app?compact=1");
  EXPECT_EQ(seen[0].window_label, "main");
}

TEST(Transport, RawBytesAndByteAnswers) {
  std::vector<Invocation> seen;
  Harness h(std::make_shared<OpenCheck>(), true, true, recorder(&seen));
  // A raw body reaches the handler as Bytes, including the values 0 and 255.
  auto answer = h.call_bytes("plugin:recorder|echo", {0, 255, 7});
  ASSERT_TRUE(answer);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<Bytes>(seen[0].payload), (Bytes{0, 255, 7}));
  auto bytes = h.call("plugin:recorder|bytes");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->content_type, "application/octet-stream");
  EXPECT_EQ(bytes->body, (Bytes{1, 2, 3}));
  auto twice = h.call("plugin:recorder|twice");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->json(), Json(1));
}

// In the message transport, the body is a JSON envelope. The answer is never passed to the reply
// callback. Instead, it is evaluated in the window as runCallback with the callback id on success
// or the error id on failure, as in 46 for the unknown command.
TEST(Transport, MessageFallbackAnswersThroughThePageCallback) {
  std::vector<Invocation> seen;
  Harness h(std::make_shared<OpenCheck>(), true, true, recorder(&seen));
  auto send = [&](Json envelope) {
    IpcRequest r;
    r.window_label = "main";
    r.headers = {{"shell-transport", "message"}};
    auto body = envelope.dump();
    r.body = Bytes(body.begin(), body.end());
    bool replied = false;
    // The reply callback must stay unused, because answers in this transport go through the
    // window's evaluated scripts instead.
    h.backend->deliver(std::move(r), [&](IpcResponse) { replied = true; });
    h.drain();
    EXPECT_FALSE(replied);
  };
  // The options header "X-Extra" must reach the handler as "x-extra", so header names are
  // lower-cased.
  send({{"cmd", "plugin:recorder|echo"}, {"callback", 41}, {"error", 42}, {"payload", {{"x", "y"}}},
        {"options", {{"headers", {{"X-Extra", "1"}}}}}, {"invokeKey", h.key()}});
  // "bytes": true turns the payload array [5, 6] into a raw Bytes payload, so echo answers with
  // the string "bytes".
  send({{"cmd", "plugin:recorder|echo"}, {"callback", 43}, {"error", 44}, {"payload", {5, 6}}, {"bytes", true},
        {"invokeKey", h.key()}});
  send({{"cmd", "nope"}, {"callback", 45}, {"error", 46}, {"payload", Json::object()}, {"invokeKey", h.key()}});
  const auto& evaluated = h.window()->state().evaluated;
  ASSERT_EQ(evaluated.size(), 3u);
  EXPECT_NE(evaluated[0].find("runCallback(41,{\"x\":\"y\"})"), std::string::npos) << evaluated[0];
  EXPECT_NE(evaluated[1].find("runCallback(43,\"bytes\")"), std::string::npos) << evaluated[1];
  EXPECT_NE(evaluated[2].find("runCallback(46,\"Command nope not found\")"), std::string::npos) << evaluated[2];
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers.at("x-extra"), "1");
  EXPECT_EQ(std::get<Bytes>(seen[1].payload), (Bytes{5, 6}));
}

// Three keys that do not match the harness key, including one of its exact length, so a length
// check alone would not stop it. Each must get 204 with an empty body, with no log entry and no
// script evaluated.
TEST(AccessCheck, WrongKeyIsDroppedWithoutAnswerOrEffect) {
  Harness h;
  for (const std::string& key : {std::string(), std::string("0123"), std::string(h.key().size(), '0')}) {
    auto text = Json{{"title", "x"}}.dump();
    auto answer = h.send(Harness::request("set_tray_title", "application/json", Bytes(text.begin(), text.end()), key));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 204) << "the transport's sign for a dropped call";
    EXPECT_TRUE(answer->body.empty());
  }
  EXPECT_TRUE(h.log().empty());
  EXPECT_TRUE(h.window()->state().evaluated.empty());
}

// With no access table, every command is refused with the ACL text. The channel fetch still passes
// the check and fails only at its own lookup.
TEST(AccessCheck, ClosedCheckRefusesAllButTheChannelFetch) {
  Harness h(nullptr);  // no access table installed
  auto refused = h.call("set_tray_title", {{"title", "x"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->json(), Json("Command set_tray_title not allowed by ACL"));
  auto fetch = h.call("plugin:__SHELL_CHANNEL__|fetch", nullptr);
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->json(), Json("Channel data not found"));
  EXPECT_TRUE(h.log().empty());
}

TEST(AccessCheck, RejectAndNotFoundTexts) {
  class RejectingCheck final : public access::CallCheck {
    // This check rejects one command by name and hands every other call to OpenCheck.
    access::Decision check(const access::CallFacts& call, std::string_view expected) const override {
      if (call.command == "plugin:window|show") return access::Reject{access::not_allowed_text(call.command)};
      return OpenCheck().check(call, expected);
    }
  };
  Harness h(std::make_shared<RejectingCheck>());
  // The two error texts name different things: a rejection names the full command, while not-found
  // names only the part after the bar. That holds for an unknown plugin too.
  EXPECT_EQ(h.call("plugin:window|show")->json(), Json("Command plugin:window|show not allowed by ACL"));
  EXPECT_EQ(h.call("plugin:window|no_such")->json(), Json("Command no_such not found"));
  EXPECT_EQ(h.call("plugin:nobody|check")->json(), Json("Command check not found"));
}

TEST(AccessCheck, TheProgramsAccessTableDecidesByOriginAndWindow) {
  // The access table is built from the program's own files for the app origin, the preview origin
  // and the app URL. A failure to load is reported through the error message.
  auto control = testing::program_access_control("app.quillet.io", "preview.quillet.io", "https://app.quillet.io/");
  ASSERT_TRUE(control) << control.error().message;
  Harness h(*control);
  struct Case {
    const char* page;
    const char* window;
    const char* command;
    Json expected;
  };
  // The main window on the https app origin gets the page commands and app version but not window
  // or log commands. The preview origin gets only version and updater. Other origins, plain http
  // and other windows are refused.
  const Case cases[] = {
      {"https://app.quillet.io", "main", "set_tray_title", nullptr},
      {"https://app.quillet.io", "main", "no_such_command", "Command no_such_command not found"},
      {"https://app.quillet.io", "main", "plugin:window|show", "Command plugin:window|show not allowed by ACL"},
      {"https://app.quillet.io", "main", "plugin:app|version", "0.1.6"},
      {"https://app.quillet.io", "main", "plugin:log|log", "Command plugin:log|log not allowed by ACL"},
      {"https://preview.quillet.io", "main", "set_tray_title", "Command set_tray_title not allowed by ACL"},
      {"https://preview.quillet.io", "main", "plugin:app|version", "0.1.6"},
      // Granted, admitted, but no updater is registered in this harness.
      {"https://preview.quillet.io", "main", "plugin:updater|check", "Command check not found"},
      {"https://other.example", "main", "plugin:app|version", "Command plugin:app|version not allowed by ACL"},
      {"http://app.quillet.io", "main", "set_tray_title", "Command set_tray_title not allowed by ACL"},
      {"https://app.quillet.io", "other", "plugin:app|version", "Command plugin:app|version not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " " + c.window + " " + c.command);
    // The same {"title":"t"} body goes to every command. set_tray_title therefore succeeds and
    // answers null where it is allowed.
    auto text = Json{{"title", "t"}}.dump();
    auto request = Harness::request(c.command, "application/json", Bytes(text.begin(), text.end()), h.key());
    request.page_url = c.page;
    request.window_label = c.window;
    request.webview_label = c.window;
    auto answer = h.send(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->json(), c.expected);
  }
}

// Contributes one page script, as a service does from its folder.
class ScriptPlugin final : public Plugin {
 public:
  // The namespace may be empty. page_scripts returns one script whose text names the plugin and
  // namespace, so the order test can find it.
  ScriptPlugin(std::string name, std::string api_namespace) : name_(std::move(name)), ns_(std::move(api_namespace)) {}
  std::string_view name() const override { return name_; }
  std::vector<PageScript> page_scripts() const override {
    return {PageScript{ns_, "/* " + name_ + " adds " + (ns_.empty() ? "nothing" : ns_) + " */"}};
  }

 private:
  std::string name_;
  std::string ns_;
};

// The list holds seven scripts: the transport script, which alone carries the key, then six in
// order. That order is context namespaces in listed order, then namespaced scripts missing from
// the list, then scripts without a namespace.
TEST(InitializationScripts, KeyOnlyInTheTransportAndOrderKept) {
  std::vector<std::unique_ptr<Plugin>> plugins;
  // Registered in another order than the page's: the context's namespace order wins,
  // scripts without a namespace come last.
  plugins.push_back(std::make_unique<ScriptPlugin>("links", ""));
  plugins.push_back(std::make_unique<ScriptPlugin>("state", "windowState"));
  plugins.push_back(std::make_unique<ScriptPlugin>("start", "autostart"));
  plugins.push_back(std::make_unique<ScriptPlugin>("extra", "notInTheList"));
  Context context;
  context.script_namespaces = {"autostart", "log", "windowState"};
  Harness h(std::make_shared<OpenCheck>(), true, true, std::move(plugins), context);
  const auto& scripts = h.window()->config().initialization_scripts;
  ASSERT_EQ(scripts.size(), 7u);
  EXPECT_NE(scripts[0].find(h.key()), std::string::npos);
  // The key must have been substituted into the transport script, with no placeholder left behind.
  EXPECT_EQ(scripts[0].find("__SHELL_INVOKE_KEY_VALUE__"), std::string::npos);
  for (std::size_t i = 1; i < scripts.size(); ++i) EXPECT_EQ(scripts[i].find(h.key()), std::string::npos) << i;
  const char* in_order[] = {"__SHELL__", "autostart", "shell.log", "windowState", "notInTheList", "links adds nothing"};
  for (std::size_t i = 0; i < std::size(in_order); ++i) {
    EXPECT_NE(scripts[1 + i].find(in_order[i]), std::string::npos) << in_order[i];
  }
  // The relay of the message fallback holds the key in the shell's own script world.
  const auto& shell_world = h.window()->config().shell_world_scripts;
  ASSERT_EQ(shell_world.size(), 1u);
  EXPECT_NE(shell_world[0].find(h.key()), std::string::npos);
  EXPECT_NE(shell_world[0].find("messageHandlers"), std::string::npos);
  EXPECT_EQ(h.key().size(), 64u);
  // The key is 64 characters, and a second Harness in the same process must get a different one.
  EXPECT_NE(h.key(), Harness().key()) << "a fresh key per process";
}

TEST(Events, NameValidation) {
  struct Case {
    const char* name;
    bool valid;
  };
  // Allowed are letters, including non-ASCII ones, digits, '-', '/', ':' and '_'. Rejected are
  // spaces, empty names, dots, '*', tabs and a stray byte that is not UTF-8.
  const Case cases[] = {
      {"deep-link://new-url", true}, {"a_b/c:d-e", true},  {"ünïcödé", true},   {"名前", true},  {"x1", true},
      {"has space", false},          {"", false},          {"dot.name", false}, {"a*b", false}, {"\xff", false},
      {"tab\t", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::is_valid_event_name(c.name), c.valid) << c.name;

  Harness h;
  const std::string expected =
      "invalid args `event` for command `listen`: Event name must include only alphanumeric characters, `-`, `/`, "
      "`:` and `_`.";
  EXPECT_EQ(h.call("plugin:event|listen", {{"event", "has space"}, {"handler", 1}})->json(), Json(expected));
  for (const char* command : {"unlisten", "emit", "emit_to"}) {
    auto answer = h.call(std::string("plugin:event|") + command,
                         {{"event", "a b"}, {"eventId", 1}, {"target", {{"kind", "Any"}}}});
    std::string want = expected;
    // "`listen`" is eight characters long. Replacing it with the backticked command name gives the
    // same message for unlisten, emit and emit_to.
    want.replace(want.find("`listen`"), 8, std::string("`") + command + "`");
    EXPECT_EQ(answer->json(), Json(want)) << command;
  }
}

TEST(Events, DeliveryFollowsTargets) {
  Harness h;
  auto listen = [&](const char* event, Json target, uint32_t handler) {
    return h.call("plugin:event|listen", {{"event", event}, {"target", target}, {"handler", handler}})->json();
  };
  auto any = listen("ping", {{"kind", "Any"}}, 100);
  // A listen answers with an unsigned listener id. Each id differs even for the same event and
  // handler.
  auto main_label = listen("ping", "main", 101);  // a string means AnyLabel
  auto other = listen("ping", {{"kind", "Window"}, {"label", "other"}}, 102);
  EXPECT_TRUE(any.is_number_unsigned());
  EXPECT_NE(any, main_label);
  EXPECT_EQ(h.app->bridge().events().listener_count(), 3u);

  auto& evaluated = h.window()->state().evaluated;
  evaluated.clear();
  // A plain emit reaches all three listeners in one dispatch script, whatever their targets are.
  h.call("plugin:event|emit", {{"event", "ping"}, {"payload", {{"n", 1}}}});
  ASSERT_EQ(evaluated.size(), 1u);
  EXPECT_EQ(evaluated[0], bridge::EventHub::dispatch_script(
                              "ping", {{"n", 1}},
                              {{any.get<uint32_t>(), 100}, {main_label.get<uint32_t>(), 101},
                               {other.get<uint32_t>(), 102}}));

  evaluated.clear();
  // emit_to a Window labelled main reaches the Any listener and the main-label listener, but not
  // the one for window other. The payload is null when none is given.
  h.call("plugin:event|emit_to", {{"event", "ping"}, {"target", {{"kind", "Window"}, {"label", "main"}}}});
  ASSERT_EQ(evaluated.size(), 1u);
  EXPECT_EQ(evaluated[0], bridge::EventHub::dispatch_script(
                              "ping", nullptr, {{any.get<uint32_t>(), 100}, {main_label.get<uint32_t>(), 101}}));

  h.call("plugin:event|unlisten", {{"event", "ping"}, {"eventId", any}});
  evaluated.clear();
  h.app->emit("ping", "native");  // the emitter services use
  ASSERT_EQ(evaluated.size(), 1u);
  // After unlisten, handler 100 is gone from the script produced by App::emit.
  EXPECT_EQ(evaluated[0].find("100"), std::string::npos);
}

TEST(Events, WindowEventsReachTheWindowsListeners) {
  Harness h;
  auto id = h.call("plugin:event|listen",
                   {{"event", "shell://resize"}, {"target", {{"kind", "Window"}, {"label", "main"}}}, {"handler", 7}})
                ->json();
  auto& evaluated = h.window()->state().evaluated;
  evaluated.clear();
  WindowEvent resize;
  resize.kind = WindowEventKind::Resized;
  resize.size = {640, 480};
  h.window()->send(resize);
  h.drain();
  ASSERT_EQ(evaluated.size(), 1u);
  EXPECT_EQ(evaluated[0], bridge::EventHub::dispatch_script("shell://resize", {{"width", 640}, {"height", 480}},
                                                            {{id.get<uint32_t>(), 7}}));
}

TEST(Channels, IndexesThresholdsAndFetch) {
  Harness h;
  auto& evaluated = h.window()->state().evaluated;
  bridge::Channel channel(h.app->bridge(), "main", 77);
  // An 8189-character string becomes 8191 bytes of JSON text once its quotes are added, one byte
  // under the 8192 limit, so it is sent inline. One more character reaches 8192, so that message
  // is held for fetching.
  std::string small(8192 - 3, 'a');  // JSON text 8191 bytes with its quotes
  std::string large(8192 - 2, 'a');  // JSON text 8192 bytes
  channel.send(small);
  channel.send(large);
  // Bytes follow a separate limit: 1023 bytes go inline as a Uint8Array, while 1024 bytes are
  // held.
  channel.send_bytes(Bytes(1023, 1));
  channel.send_bytes(Bytes(1024, 2));
  channel.end();
  h.drain();
  // Indexes 0 to 4 count every message, the end marker included, and each message produces one
  // evaluated script. Only the two held messages stay in the store.
  ASSERT_EQ(evaluated.size(), 5u);
  EXPECT_TRUE(evaluated[0].find("runCallback(77,{message:\"") != std::string::npos);
  EXPECT_TRUE(evaluated[0].ends_with(",index:0})"));
  EXPECT_NE(evaluated[1].find("plugin:__SHELL_CHANNEL__|fetch"), std::string::npos);
  EXPECT_NE(evaluated[1].find("index:1}"), std::string::npos);
  EXPECT_EQ(evaluated[1].find("aaaa"), std::string::npos) << "large data is not written into the page";
  EXPECT_NE(evaluated[2].find("new Uint8Array(["), std::string::npos);
  EXPECT_NE(evaluated[2].find("index:2})"), std::string::npos);
  EXPECT_NE(evaluated[3].find("plugin:__SHELL_CHANNEL__|fetch"), std::string::npos);
  EXPECT_EQ(evaluated[4], bridge::run_callback_script(77, "{end:true,index:4}"));
  EXPECT_EQ(h.app->bridge().channel_store().size(), 2u);

  // The page fetches the held data with its id in a request header.
  auto data_id = [](const std::string& script) {
    // 22 is the length of "Shell-Channel-Data":" with its quotes and colon, so the id starts right
    // after it and ends at the next quote.
    auto at = script.find("\"Shell-Channel-Data\":\"") + 22;
    return script.substr(at, script.find('"', at) - at);
  };
  auto request = Harness::request("plugin:__SHELL_CHANNEL__|fetch", "application/json", Bytes{'n', 'u', 'l', 'l'},
                                  h.key());
  request.headers["shell-channel-data"] = data_id(evaluated[1]);
  auto json = h.send(request);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->json(), Json(large));
  request.headers["shell-channel-data"] = data_id(evaluated[3]);
  auto bytes = h.send(request);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->content_type, "application/octet-stream");
  EXPECT_EQ(bytes->body, Bytes(1024, 2));
  // Each held item can be fetched only once. After both fetches the store is empty, and a repeat
  // fetch gets the not-found text.
  EXPECT_EQ(h.app->bridge().channel_store().size(), 0u);
  EXPECT_EQ(h.send(request)->json(), Json("Channel data not found"));
}

TEST(Channels, TheThresholdIsOnTheUtf8TextThePageReceives) {
  struct Case {
    std::string text;
    bool direct;
  };
  const std::string e_acute = "\xc3\xa9";  // two bytes in UTF-8, six when escaped
  auto repeat = [](const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  // The limit is measured on the UTF-8 bytes of the JSON text, not on its escaped form. 4094
  // two-byte characters plus one "a" plus the quotes make 8191 bytes, so the text is sent inline.
  // 4095 two-byte characters make 8190 + 2 = 8192, so it is held. 2730 three-byte characters also
  // make 8192.
  const Case cases[] = {
      {repeat(e_acute, 3000), true},          // 6,002 bytes of JSON; 18,002 escaped
      {repeat(e_acute, 4094) + "a", true},    // 8,191 bytes
      {repeat(e_acute, 4095), false},         // 8,192 bytes
      {repeat("\xe2\x82\xac", 2730), false},  // 8,192 bytes of three-byte characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.text.size()) + " bytes of text");
    // Each case uses a fresh Harness, so the store count starts at zero.
    Harness h;
    auto& evaluated = h.window()->state().evaluated;
    bridge::Channel channel(h.app->bridge(), "main", 5);
    channel.send(c.text);
    h.drain();
    ASSERT_EQ(evaluated.size(), 1u);
    EXPECT_EQ(evaluated[0].find("plugin:__SHELL_CHANNEL__|fetch") == std::string::npos, c.direct);
    EXPECT_EQ(h.app->bridge().channel_store().size(), c.direct ? 0u : 1u);
  }
}

// The headless window reports a new page load the way the web view does.
void commit_page_load(Harness& h) {
  WindowEvent committed;
  committed.kind = WindowEventKind::PageCommitted;
  h.window()->send(committed);
  h.drain();
}

TEST(Channels, HeldDataBelongsToOnePageLoad) {
  Harness h;
  auto& evaluated = h.window()->state().evaluated;
  auto fetch = [&](const std::string& script, const std::string& window_label) {
    auto at = script.find("\"Shell-Channel-Data\":\"") + 22;
    auto request =
        Harness::request("plugin:__SHELL_CHANNEL__|fetch", "application/json", Bytes{'n', 'u', 'l', 'l'}, h.key());
    // The fetch lambda sets both labels to the window being tested, so a fetch from window other
    // is refused even when the id is correct.
    request.window_label = request.webview_label = window_label;
    request.headers["shell-channel-data"] = script.substr(at, script.find('"', at) - at);
    return h.send(request)->json();
  };
  const std::string large(10000, 'x');

  bridge::Channel old_page(h.app->bridge(), "main", 1);
  old_page.send(large);
  old_page.send_bytes(Bytes(2048, 1));
  h.drain();
  ASSERT_EQ(evaluated.size(), 2u);
  EXPECT_EQ(h.app->bridge().channel_store().size(), 2u);
  EXPECT_EQ(fetch(evaluated[0], "other"), Json("Channel data not found")) << "another window cannot take it";

  // A committed page load on main releases everything held for it. A fetch with the earlier id
  // then fails as well.
  commit_page_load(h);
  EXPECT_EQ(h.app->bridge().channel_store().size(), 0u) << "released with the page";
  EXPECT_EQ(fetch(evaluated[1], "main"), Json("Channel data not found")) << "the next page cannot take it";

  evaluated.clear();
  // A channel created before the load is dead. Small messages, large messages and the end marker
  // all produce nothing and store nothing.
  old_page.send("small");
  old_page.send(large);
  old_page.end();
  h.drain();
  EXPECT_TRUE(evaluated.empty()) << "the old page's channel does not reach the new page";
  EXPECT_EQ(h.app->bridge().channel_store().size(), 0u);

  bridge::Channel new_page(h.app->bridge(), "main", 2);
  new_page.send(large);
  h.drain();
  ASSERT_EQ(evaluated.size(), 1u);
  EXPECT_EQ(fetch(evaluated[0], "main"), Json(large));
}

TEST(Events, APageLoadDropsThatPagesListeners) {
  Harness h;
  auto listen = [&](uint32_t handler) {
    return h.call("plugin:event|listen", {{"event", "ping"}, {"handler", handler}})->json();
  };
  // Three load cycles: if listeners survived a page load, the count would reach 4 and then 6
  // instead of returning to 2.
  for (int load = 0; load < 3; ++load) {
    listen(100);
    listen(101);
    EXPECT_EQ(h.app->bridge().events().listener_count(), 2u) << "reloads do not pile listeners up";
    commit_page_load(h);
    EXPECT_EQ(h.app->bridge().events().listener_count(), 0u);
  }
  auto& evaluated = h.window()->state().evaluated;
  evaluated.clear();
  h.app->emit("ping", 1);
  h.drain();
  EXPECT_TRUE(evaluated.empty());
}

TEST(Channels, ArgumentParsing) {
  EXPECT_EQ(bridge::parse_channel_id("__CHANNEL__:42").value_or(0), 42u);
  // The prefix is case-sensitive and must be followed by digits. The id must fit in 32 bits, so
  // 4294967296, which is 2^32, is rejected.
  for (const char* bad : {"__CHANNEL__:", "__CHANNEL__:x", "42", "__CHANNEL__:4294967296", "__channel__:1"}) {
    EXPECT_FALSE(bridge::parse_channel_id(bad)) << bad;
  }
  Harness h;
  Invocation call;
  call.command = "plugin:updater|download";
  call.plugin = "updater";
  call.plugin_command = "download";
  call.payload = Json{{"onEvent", "__CHANNEL__:9"}};
  auto channel = bridge::channel_arg(h.app->bridge(), call, "onEvent");
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->id(), 9u);
  // A bare number is not a channel. The error text uses the plugin command name, here download.
  call.payload = Json{{"onEvent", 9}};
  EXPECT_TRUE(bridge::channel_arg(h.app->bridge(), call, "onEvent").error().message.starts_with(
      "invalid args `onEvent` for command `download`: "));
}

TEST(Builtins, AnswerPlainValues) {
  Harness h;
  h.window()->state().visible = true;
  h.window()->state().outer_size = {700, 848};
  struct Case {
    const char* command;
    Json payload;
    Json expected;
  };
  const Case cases[] = {
      {"plugin:window|outer_size", Json::object(), {{"width", 700}, {"height", 848}}},
      {"plugin:window|is_visible", Json::object(), true},
      {"plugin:window|get_all_windows", Json::object(), Json::array({"main"})},
      {"plugin:path|join", {{"paths", {"/a", "b/../c", "d"}}}, "/a/c/d"},
      {"plugin:path|basename", {{"path", "/x/y.txt"}, {"ext", ".txt"}}, "y"},
      {"plugin:path|extname", {{"path", "/x/y.tar.gz"}}, "gz"},
      {"plugin:path|dirname", {{"path", "/x/y/"}}, "/x"},
      {"plugin:path|is_absolute", {{"path", "rel"}}, false},
      {"plugin:app|version", Json::object(), "0.1.6"},
      {"plugin:app|name", Json::object(), "Quillet"},
      {"plugin:app|shell_version", Json::object(), std::string(bridge::kShellVersion)},
      {"plugin:resources|close", {{"rid", 5}}, "The resource id 5 is invalid."},
      {"plugin:webview|webview_size", Json::object(), {{"width", 700}, {"height", 820}}},
  };
  for (const auto& c : cases) {
    auto answer = h.call(c.command, c.payload);
    ASSERT_TRUE(answer) << c.command;
    EXPECT_EQ(answer->json(), c.expected) << c.command;
  }
}

TEST(Builtins, ImageMenuAndTrayResources) {
  Harness h;
  // 16 bytes make 2×2 pixels at 4 bytes each, and rgba returns them as a raw byte answer.
  auto image = h.call("plugin:image|new", {{"rgba", Bytes(16, 9)}, {"width", 2}, {"height", 2}})->json();
  EXPECT_EQ(h.call("plugin:image|size", {{"rid", image}})->json(), (Json{{"width", 2}, {"height", 2}}));
  EXPECT_EQ(h.call("plugin:image|rgba", {{"rid", image}})->body, Bytes(16, 9));

  // Creating a menu item answers with an array, and item[0] holds its resource id.
  auto item = h.call("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "quit"}, {"text", "Quit"}}}})->json();
  auto menu = h.call("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {item}}}}})->json();
  EXPECT_EQ(h.call("plugin:menu|text", {{"rid", item[0]}})->json(), "Quit");
  auto tray = h.call("plugin:tray|get_by_id", {{"id", "main"}})->json();
  ASSERT_TRUE(tray.is_number_unsigned());
  // Called for its effect before the two tray calls, whose entries alone are expected below.
  h.log();
  h.call("plugin:tray|set_menu", {{"rid", tray}, {"menu", menu}});
  h.call("plugin:tray|set_icon", {{"rid", tray}, {"icon", image}});
  EXPECT_EQ(h.log(), (std::vector<std::string>{"tray:main.set_menu", "tray:main.set_icon(2x2)"}));
  ASSERT_TRUE(h.tray()->config().menu.has_value());
  EXPECT_EQ(h.tray()->config().menu->items.at(0).label, "Quit");

  // After the image is closed, its id is invalid. A menu item id used where an image is expected
  // gets the same invalid text, because the kinds differ.
  EXPECT_EQ(h.call("plugin:resources|close", {{"rid", image}})->json(), Json(nullptr));
  EXPECT_EQ(h.call("plugin:image|size", {{"rid", image}})->json(),
            Json("The resource id " + image.dump() + " is invalid."));
  EXPECT_EQ(h.call("plugin:image|size", {{"rid", item[0]}})->json(),
            Json("The resource id " + item[0].dump() + " is invalid."))
      << "a record of another kind";
}

}  // namespace
}  // namespace quillet::bridge_test
