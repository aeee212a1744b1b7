// The program's five page commands through the whole bridge: effects on the headless
// window and tray, answers, and argument errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "app/window/placement.hpp"
#include "support/bridge_harness.hpp"

namespace quillet::bridge_test {
namespace {

// Exercises the five page commands (set_tray_title, set_tray_image, hide_window, set_micro_mode,
// set_always_on_top) end to end through the bridge harness, then checks the headless window and
// tray state, their operation log, and the answer each call returns. The AppCommands fixture
// resets the process-wide app::ALWAYS_ON_TOP flag and gives placement a 1440×900 primary monitor,
// so results are predictable. Successful calls must answer JSON null with status 200. Argument and
// name errors must answer 400 with exact or prefixed text and leave the log empty. The read_file
// and tray_png helpers load the real tray PNG from the source tree, so the image path sees genuine
// PNG bytes.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes tray_png() { return read_file(std::string(QUILLET_SOURCE_DIR) + "/src/app/assets/tray.png"); }

// The operations only, without the queries placement makes on the way.
std::vector<std::string> operations(std::vector<std::string> log) {
  // Entries with an argument list count as operations, and so do the bare entries main.show,
  // main.hide and main.set_focus. Any other bare entry is a query and is dropped, so the test
  // below can check order by index.
  std::erase_if(log, [](const std::string& entry) {
    return entry.find('(') == std::string::npos && entry != "main.show" && entry != "main.hide" &&
           entry != "main.set_focus";
  });
  return log;
}

class AppCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // app::ALWAYS_ON_TOP is a global that several tests set, and later tests expect it to start
    // false. Without this reset, results would depend on the order in which tests run.
    app::ALWAYS_ON_TOP = false;
    // A fixed primary monitor pins the micro-mode position: the window is placed 10 px from the
    // right edge of the 1440 px width and 30 px from the top.
    h.backend->desktop()->primary = Monitor{"m", {0, 0}, {1440, 900}, 1.0};
  }
  Harness h;
};

// Every successful command in this file must answer exactly like this: status 200, a JSON content
// type and a JSON null body.
void expect_null_answer(const std::optional<Answer>& answer) {
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->content_type, "application/json");
  EXPECT_EQ(answer->json(), Json(nullptr));
}

TEST_F(AppCommands, TrayTitleEmptyRemovesAndOneSpaceSets) {
  // A single space counts as a real title and is stored. Only the empty string removes the title,
  // and extra keys such as "ignored" do not cause a rejection.
  expect_null_answer(h.call("set_tray_title", {{"title", " "}}));
  EXPECT_EQ(h.tray()->config().title, std::optional<std::string>(" "));
  expect_null_answer(h.call("set_tray_title", {{"title", ""}, {"ignored", 1}}));
  EXPECT_EQ(h.tray()->config().title, std::nullopt);
  EXPECT_EQ(h.log(), (std::vector<std::string>{"tray:main.set_title(\" \")", "tray:main.set_title(none)"}));
}

// The log pins the order: template mode is switched off first, then the icon is set, then the
// title is removed.
TEST_F(AppCommands, TrayImageWithPngTurnsTemplateOffSetsIconThenRemovesTitle) {
  expect_null_answer(h.call("set_tray_image", {{"bytes", tray_png()}}));
  auto log = h.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "tray:main.set_icon_as_template(false)");
  EXPECT_TRUE(log[1].starts_with("tray:main.set_icon(")) << log[1];
  EXPECT_EQ(log[2], "tray:main.set_title(none)");
  EXPECT_FALSE(h.tray()->config().icon_is_template);
  EXPECT_TRUE(h.tray()->config().icon.has_value());
}

// The harness starts the tray with a template icon and the title "old title". Non-PNG bytes still
// get a null answer, but no tray call is made and both values stay as they were.
TEST_F(AppCommands, TrayImageThatIsNotPngLeavesTheIconAsItWas) {
  Bytes jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01};
  expect_null_answer(h.call("set_tray_image", {{"bytes", jpeg}}));
  EXPECT_TRUE(h.log().empty());
  EXPECT_TRUE(h.tray()->config().icon_is_template);
  EXPECT_EQ(h.tray()->config().title, std::optional<std::string>("old title"));
}

// hide_window does not check visibility first, so a second call issues a second main.hide.
TEST_F(AppCommands, HideWindowHidesEvenWhenAlreadyHidden) {
  expect_null_answer(h.call("hide_window"));
  expect_null_answer(h.call("hide_window"));
  EXPECT_EQ(h.log(), (std::vector<std::string>{"main.hide", "main.hide"}));
  EXPECT_FALSE(h.window()->state().visible);
}

// Micro mode sets a minimum of 300×148 and a size of 360×200, turns floating on and sets the flag.
// Switching it off restores 560×560 and 700×820 but keeps floating. Only set_always_on_top with
// false ends floating.
TEST_F(AppCommands, MicroModeThenNormalKeepsFloatingUntilSwitchedOff) {
  expect_null_answer(h.call("set_micro_mode", {{"micro", true}}));
  const auto& state = h.window()->state();
  EXPECT_EQ(state.min_inner_size, (LogicalSize{300, 148}));
  EXPECT_EQ(state.inner_size, (PhysicalSize{360, 200}));
  // With an outer width w, the expected x is 1440 − 10 − w, for example 1070 when w is 360, and y
  // is 30.
  EXPECT_EQ(state.outer_position, (PhysicalPosition{1440 - 10 - static_cast<int32_t>(state.outer_size.width), 30}));
  EXPECT_TRUE(state.visible);
  EXPECT_TRUE(state.always_on_top);
  EXPECT_TRUE(state.all_workspaces);
  EXPECT_TRUE(app::ALWAYS_ON_TOP);
  auto ops = operations(h.log());
  ASSERT_GE(ops.size(), 2u);
  // This order matters: setting the size first could be clamped by the larger minimum left over
  // from normal mode.
  EXPECT_EQ(ops[0], "main.set_min_inner_size(300,148)");  // the minimum before the size
  EXPECT_EQ(ops[1], "main.set_inner_size(360,200)");
  EXPECT_EQ(ops.back(), "main.set_visible_on_all_workspaces(true)");

  expect_null_answer(h.call("set_micro_mode", {{"micro", false}}));
  EXPECT_EQ(state.min_inner_size, (LogicalSize{560, 560}));
  EXPECT_EQ(state.inner_size, (PhysicalSize{700, 820}));
  EXPECT_TRUE(state.always_on_top);
  EXPECT_TRUE(app::ALWAYS_ON_TOP);

  expect_null_answer(h.call("set_always_on_top", {{"on", false}}));
  EXPECT_FALSE(state.always_on_top);
  EXPECT_FALSE(state.all_workspaces);
}

// Turning floating on does not show a hidden window. Only the two flag operations appear in the
// log.
TEST_F(AppCommands, AlwaysOnTopWhileHiddenAppliesWithoutShowing) {
  expect_null_answer(h.call("set_always_on_top", {{"on", true}}));
  EXPECT_TRUE(app::ALWAYS_ON_TOP);
  EXPECT_TRUE(h.window()->state().always_on_top);
  EXPECT_FALSE(h.window()->state().visible);
  EXPECT_EQ(h.log(), (std::vector<std::string>{"main.set_always_on_top(true)",
                                               "main.set_visible_on_all_workspaces(true)"}));
}

// Without a window or tray, every command still answers null and leaves the log empty.
// set_always_on_top still stores the global flag, while micro mode does not set it.
TEST(AppCommandsWithoutWindowOrTray, SkipEffectsAndStillAnswerNull) {
  app::ALWAYS_ON_TOP = false;
  // The flag is reset here by hand because this test does not use the AppCommands fixture.
  Harness h(std::make_shared<OpenCheck>(), /*with_window=*/false, /*with_tray=*/false);
  for (auto [command, payload] : std::vector<std::pair<std::string, Json>>{
           {"set_tray_title", {{"title", "x"}}},
           {"set_tray_image", {{"bytes", tray_png()}}},
           {"hide_window", Json::object()},
           {"set_micro_mode", {{"micro", true}}},
       }) {
    SCOPED_TRACE(command);
    expect_null_answer(h.call(command, payload));
  }
  EXPECT_FALSE(app::ALWAYS_ON_TOP) << "micro mode without a window leaves the flag alone";
  expect_null_answer(h.call("set_always_on_top", {{"on", true}}));
  EXPECT_TRUE(app::ALWAYS_ON_TOP) << "the flag is stored even without a window";
  EXPECT_TRUE(h.log().empty());
}

// One rejected call: its command, the JSON payload or a raw byte body, and the expected error
// text.
struct ArgumentCase {
  const char* command;
  Json payload;         // unused when `bytes` is set
  bool bytes;           // send a raw byte body instead
  std::string message;  // exact text, or the required prefix when `prefix_only`
  bool prefix_only;
};

TEST_F(AppCommands, ArgumentErrorsRejectWithoutAnyEffect) {
  const std::string missing_title =
      "invalid args `title` for command `set_tray_title`: command set_tray_title missing required key title";
  // Covered cases include a missing key, a key with the wrong case, an array body, null or a wrong
  // type, bytes given as a string or as out-of-range numbers, and a raw body sent where named keys
  // are needed.
  const ArgumentCase cases[] = {
      {"set_tray_title", Json::object(), false, missing_title, false},
      // Null is a value of the wrong type, not a missing key.
      {"set_tray_title", {{"title", nullptr}}, false, "invalid args `title` for command `set_tray_title`: ", true},
      {"set_tray_title", {{"Title", "x"}}, false, missing_title, false},
      {"set_tray_title", Json::array({"x"}), false, missing_title, false},
      {"set_tray_title", {{"title", 5}}, false, "invalid args `title` for command `set_tray_title`: ", true},
      {"set_tray_title", {}, true,
       "invalid args `title` for command `set_tray_title`: command set_tray_title expected a value for key title "
       "but the IPC call used a bytes payload",
       false},
      {"set_tray_image", {{"bytes", "AAAA"}}, false, "invalid args `bytes` for command `set_tray_image`: ", true},
      {"set_tray_image", {{"bytes", {1, 256}}}, false, "invalid args `bytes` for command `set_tray_image`: ", true},
      {"set_tray_image", {{"bytes", {1, -1}}}, false, "invalid args `bytes` for command `set_tray_image`: ", true},
      {"set_tray_image", {{"bytes", nullptr}}, false, "invalid args `bytes` for command `set_tray_image`: ", true},
      {"set_tray_image", Json::object(), false,
       "invalid args `bytes` for command `set_tray_image`: command set_tray_image missing required key bytes", false},
      {"set_micro_mode", {{"micro", "true"}}, false, "invalid args `micro` for command `set_micro_mode`: ", true},
      {"set_micro_mode", {{"micro", nullptr}}, false, "invalid args `micro` for command `set_micro_mode`: ", true},
      {"set_micro_mode", Json::object(), false,
       "invalid args `micro` for command `set_micro_mode`: command set_micro_mode missing required key micro", false},
      {"set_micro_mode", {}, true,
       "invalid args `micro` for command `set_micro_mode`: command set_micro_mode expected a value for key micro but "
       "the IPC call used a bytes payload",
       false},
      {"set_always_on_top", {{"on", 1}}, false, "invalid args `on` for command `set_always_on_top`: ", true},
      {"set_always_on_top", {{"on", nullptr}}, false, "invalid args `on` for command `set_always_on_top`: ", true},
      {"set_always_on_top", {{"on", "true"}}, false, "invalid args `on` for command `set_always_on_top`: ", true},
      {"set_always_on_top", Json::object(), false,
       "invalid args `on` for command `set_always_on_top`: command set_always_on_top missing required key on", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload.dump() + (c.bytes ? " (bytes)" : ""));
    // Raw-body cases always send the three bytes 1, 2 and 3. Their payload field is never read.
    auto answer = c.bytes ? h.call_bytes(c.command, {1, 2, 3}) : h.call(c.command, c.payload);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 400);
    auto text = answer->json().get<std::string>();
    // For a wrong type, only the prefix is fixed and the reader's own description must follow it.
    // For a first value of null, that description must mention null.
    if (c.prefix_only) {
      EXPECT_TRUE(text.starts_with(c.message)) << text;
      EXPECT_GT(text.size(), c.message.size()) << "the reader's description follows";
      EXPECT_EQ(text.find("missing required key"), std::string::npos) << "a wrong type is not a missing key";
      if (!c.bytes && c.payload.is_object() && c.payload.begin() != c.payload.end() && c.payload.begin()->is_null()) {
        EXPECT_NE(text.find("null"), std::string::npos) << "the description names what was given";
      }
    } else {
      EXPECT_EQ(text, c.message);
    }
    EXPECT_TRUE(h.log().empty());
    // A rejected set_always_on_top must not touch the global flag that SetUp cleared.
    EXPECT_FALSE(app::ALWAYS_ON_TOP);
  }
}

TEST_F(AppCommands, UnknownNamesAreNotFoundAndCaseMatters) {
  // Matching is exact: a case change or a trailing space is not found, and neither is a prefix or
  // a name outside the five commands.
  for (const char* name : {"Hide_Window", "hide_window ", "set_tray", "show_window"}) {
    SCOPED_TRACE(name);
    auto answer = h.call(name);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->json(), Json(std::string("Command ") + name + " not found"));
  }
  EXPECT_TRUE(h.log().empty());
}

}  // namespace
}  // namespace quillet::bridge_test
