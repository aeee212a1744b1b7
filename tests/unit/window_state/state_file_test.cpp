/*
 * Tests the on-disk JSON text of the window-state service: serialize_state_file must write one
 * exact layout, and parse_state_file must read it back to an equal StateMap. The parser is strict.
 * Every one of the ten members is required, each number must fit its integer range, and booleans
 * must be booleans. A repeated key anywhere fails, and one bad window rejects the whole file.
 * Unknown members are skipped, and a file of exactly kMaxStateFileBytes is accepted while a larger
 * one is refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/services/window_state/state_file.hpp"

namespace ws = quillet::app::services::window_state;

namespace {

// The expected serializer output for one window, compared byte for byte: member order, two-space
// indent and no final newline. Truncated and trailing-garbage inputs are also cut from it.
const char* kOneWindow = R"({
  "main": {
    "width": 700,
    "height": 820,
    "x": -1030,
    "y": 30,
    "prev_x": 12,
    "prev_y": 4294,
    "maximized": false,
    "visible": true,
    "decorated": true,
    "fullscreen": false
  }
})";

// Wraps member text, given without braces, in one record labelled "main": record("\"x\": 3") gives
// {"main": {"x": 3}}.
std::string record(const std::string& members) { return R"({"main": {)" + members + "}}"; }

// The ten members with one of them given another value (or left out when `value` is
// empty).
std::string members_with(const std::string& name = {}, const std::string& value = {}) {
  // Distinct numbers and mixed booleans, so a member read into the wrong field changes the parsed
  // struct compared in ReadsAllMembersAndIgnoresUnknownOnes.
  const std::vector<std::pair<std::string, std::string>> members = {{"width", "1"},
                                                                    {"height", "2"},
                                                                    {"x", "3"},
                                                                    {"y", "4"},
                                                                    {"prev_x", "5"},
                                                                    {"prev_y", "6"},
                                                                    {"maximized", "true"},
                                                                    {"visible", "false"},
                                                                    {"decorated", "false"},
                                                                    {"fullscreen", "true"}};
  std::string text;
  for (const auto& [key, original] : members) {
    // An empty value drops the member, which EveryMemberIsRequired relies on. With no name given
    // nothing matches, so all ten members are written.
    if (key == name && value.empty()) continue;
    if (!text.empty()) text += ", ";
    // Values are pasted as raw JSON text, so a string must bring its own quotes, as in "\"1\"".
    text += "\"" + key + "\": " + (key == name ? value : original);
  }
  return text;
}

const std::string kAllMembers = members_with();

}  // namespace

TEST(StateFile, WritesTheExactLayout) {
  // Initialiser order follows the written member order: width, height, x, y, prev_x, prev_y, then
  // maximized, visible, decorated, fullscreen, matching kOneWindow's 700, 820, -1030, 30, 12,
  // 4294.
  ws::StateMap states{{"main", {700, 820, -1030, 30, 12, 4294, false, true, true, false}}};
  auto text = ws::serialize_state_file(states);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, kOneWindow);  // members in order, two spaces, no newline at the end
}

TEST(StateFile, WritesEveryWindowAndReadsItBack) {
  // The second label carries escaped quotes and a non-ASCII character, and its numbers sit at the
  // ends of their ranges, so escaping and range edges must survive a round trip.
  ws::StateMap states{{"main", {1, 2, 3, 4, 5, 6, true, false, false, true}},
                      {"other \"quoted\" é", {4294967295u, 0, INT32_MIN, INT32_MAX, -1, 0, false, true, true, false}}};
  auto text = ws::serialize_state_file(states);
  ASSERT_TRUE(text.ok());
  auto back = ws::parse_state_file(*text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, states);
  // An empty map is written as just "{}", with no indentation or newline.
  EXPECT_EQ(*ws::serialize_state_file({}), "{}");
}

TEST(StateFile, ReadsAllMembersAndIgnoresUnknownOnes) {
  // Unknown members of any JSON type, including nested objects and arrays, are skipped without
  // error.
  auto parsed = ws::parse_state_file(record(kAllMembers + R"(, "theme": "dark", "extra": {"nested": [1, 2]})"));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  ws::WindowState expected{1, 2, 3, 4, 5, 6, true, false, false, true};
  EXPECT_EQ(parsed->at("main"), expected);
}

TEST(StateFile, AcceptsTheLimitsOfEachRange) {
  auto parsed = ws::parse_state_file(
      record(R"("width": 4294967295, "height": 0, "x": -2147483648, "y": 2147483647, "prev_x": 0, "prev_y": -1,)"
             R"( "maximized": false, "visible": true, "decorated": true, "fullscreen": false)"));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->at("main").width, 4294967295u);
  EXPECT_EQ(parsed->at("main").x, INT32_MIN);
  EXPECT_EQ(parsed->at("main").y, INT32_MAX);
}

TEST(StateFile, EveryMemberIsRequired) {
  for (const char* name :
       {"width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen"}) {
    // One member is dropped per pass, so each of the ten must fail on its own.
    EXPECT_FALSE(ws::parse_state_file(record(members_with(name))).ok()) << "without " << name;
  }
}

// Exponent form fails even where the value is whole (1e2). A repeated member fails even with an
// equal value, and also inside an ignored member. 300 nested brackets exceed the parser's depth.
TEST(StateFile, RejectsBrokenFilesAsAWhole) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"not JSON", "window state"},
      {"truncated", std::string(kOneWindow).substr(0, 60)},
      {"trailing garbage", std::string(kOneWindow) + "}"},
      {"top level array", "[" + record(kAllMembers) + "]"},
      {"record not an object", R"({"main": 3})"},
      {"member repeated", record(kAllMembers + R"(, "width": 1)")},
      {"member repeated, same value", record(R"("x": 3, )" + kAllMembers)},
      {"label repeated", R"({"main": {)" + kAllMembers + R"(}, "main": {)" + kAllMembers + "}}"},
      {"width as text", record(members_with("width", "\"1\""))},
      {"width fractional", record(members_with("width", "1.5"))},
      {"width in exponent form", record(members_with("width", "1e2"))},
      {"width negative", record(members_with("width", "-1"))},
      {"width too large", record(members_with("width", "4294967296"))},
      {"height null", record(members_with("height", "null"))},
      {"x too large", record(members_with("x", "2147483648"))},
      {"x too small", record(members_with("x", "-2147483649"))},
      {"prev_y as boolean", record(members_with("prev_y", "true"))},
      {"boolean as number", record(members_with("fullscreen", "0"))},
      {"boolean as text", record(members_with("visible", "\"true\""))},
      {"one good and one bad window", R"({"main": {)" + kAllMembers + R"(}, "other": {"width": 1}})"},
      {"member repeated inside an ignored member", record(kAllMembers + R"(, "extra": {"a": 1, "a": 2})")},
      {"nested deeper than the parser allows",
       record(kAllMembers + R"(, "extra": )" + std::string(300, '[') + std::string(300, ']'))},
      {"larger than 1 MiB", record(kAllMembers) + std::string(ws::kMaxStateFileBytes, ' ')},
  };
  // The case name is printed on failure, since all cases share one assertion.
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(ws::parse_state_file(text).ok()) << name;
  }
}

TEST(StateFile, AcceptsAFileJustUnderTheSizeCap) {
  std::string text = record(kAllMembers);
  // Spaces pad the text to exactly kMaxStateFileBytes. Trailing whitespace is valid JSON, so only
  // the size is being tested against the cap.
  text += std::string(ws::kMaxStateFileBytes - text.size(), ' ');
  EXPECT_TRUE(ws::parse_state_file(text).ok());
}

TEST(StateFile, DefaultStateIsRecognised) {
  // A default-constructed state counts as default; changing one position member or clearing
  // visible is each enough to make it non-default.
  EXPECT_TRUE(ws::WindowState{}.is_default());
  ws::WindowState moved;
  moved.x = 1;
  EXPECT_FALSE(moved.is_default());
  ws::WindowState hidden;
  hidden.visible = false;
  EXPECT_FALSE(hidden.is_default());
}
