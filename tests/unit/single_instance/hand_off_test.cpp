/*
 * Exercises the message a later copy sends to the first: socket path, encoding, parsing, UTF-8
 * checks and size limits. A message is the working directory, two NULs, then the arguments joined
 * by single NULs. parse_message splits at the first double NUL. Input without one parses as an
 * empty directory with a single empty argument. decode_hand_off gives the same result for such
 * input but refuses oversized or non-UTF-8 bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/services/single_instance/hand_off.hpp"

namespace si = quillet::app::services::single_instance;
using namespace std::string_literals;

TEST(HandOff, SocketPathFromTheIdentifier) {
  // Dots and dashes in the identifier become underscores, and the name sits in /tmp with an
  // _si.sock suffix. An empty identifier still yields a path.
  EXPECT_EQ(si::socket_path("io.quillet.app"), "/tmp/io_quillet_app_si.sock");
  EXPECT_EQ(si::socket_path("com.my-company.quill-et"), "/tmp/com_my_company_quill_et_si.sock");
  EXPECT_EQ(si::socket_path(""), "/tmp/_si.sock");
}

TEST(HandOff, MessageLayout) {
  EXPECT_EQ(si::encode_message("/home/ann", {"/Applications/Quillet", "quillet://open?x=1"}),
            "/home/ann\0\0/Applications/Quillet\0quillet://open?x=1"s);
  EXPECT_EQ(si::encode_message("", {"quillet"}), "\0\0quillet"s);
  EXPECT_EQ(si::encode_message("/", {}), "/\0\0"s);
}

TEST(HandOff, Parsing) {
  struct Case {
    std::string text;
    si::HandOff expected;
  };
  // Empty pieces between single NULs are kept as empty arguments, and a trailing NUL adds one
  // more. A lone NUL is not a separator, so such text counts as having none.
  const std::vector<Case> cases = {
      {"/home/ann\0\0/bin/quillet\0--flag"s, {"/home/ann", {"/bin/quillet", "--flag"}}},
      {"no separator at all", {"", {""}}},
      {"", {"", {""}}},
      {"one\0nul only"s, {"", {""}}},
      {"\0\0"s, {"", {""}}},
      {"/d\0\0"s, {"/d", {""}}},
      {"/d\0\0a\0\0b\0"s, {"/d", {"a", "", "b", ""}}},  // empty parts are empty arguments
      {"/d\0\0\0\0x"s, {"/d", {"", "", "x"}}},          // split at the first separator only
      {"/d\0\0é\0ü"s, {"/d", {"é", "ü"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(si::parse_message(c.text), c.expected) << c.text;
  }
}

TEST(HandOff, RoundTrip) {
  std::vector<std::string> args = {"/opt/quillet/bin/quillet", "quillet://a b", "ünïcødé", "--x=1"};
  EXPECT_EQ(si::parse_message(si::encode_message("/home/ann/My Files", args)),
            (si::HandOff{"/home/ann/My Files", args}));
}

TEST(HandOff, Utf8Validation) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain ascii\0with nul"s, true},
      {"\xC3\xA9", true},          // é
      {"\xE2\x82\xAC", true},      // €
      {"\xF0\x9F\x98\x80", true},  // emoji
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xFF", false},
      {"\x80", false},  // lone continuation byte
      {"\xC3", false},  // truncated
      {"\xE2\x82", false},
      {"\xC0\xAF", false},              // overlong "/"
      {"\xE0\x80\xAF", false},          // overlong
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},  // five-byte form
      {"ok\xC3\x28", false},            // bad continuation
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(si::is_valid_utf8(text), valid) << testing::PrintToString(text);
  }
}

// Worked numbers: a cap of 4 + 6 + 1 + 400 = 411 holds the prefix, "/bin/q", one NUL and the
// 400-byte argument, while one byte less drops that argument. Arguments are taken in order up to
// the first that does not fit, so a short one after it is left out too, and args_left_out counts
// them all.
TEST(HandOff, BoundedMessageTakesTheArgumentsThatFitInOrder) {
  const std::string big(400, 'a');
  struct Case {
    std::string name;
    std::size_t max_bytes;
    std::vector<std::string> args;
    std::size_t sent_args;
  };
  // "/d" + two NULs is 4 bytes; each argument after the first costs one NUL more.
  const std::vector<Case> cases = {
      {"all fit", 1000, {"/bin/q", big}, 2},
      {"exactly at the cap", 4 + 6 + 1 + 400, {"/bin/q", big}, 2},
      {"one byte over", 4 + 6 + 1 + 399, {"/bin/q", big}, 1},
      {"a later short one is not sent past a long one", 500, {"/bin/q", big, big, "x"}, 2},
      {"not even the program path", 5, {"/bin/q"}, 0},
  };
  for (const auto& c : cases) {
    auto message = si::encode_bounded_message("/d", c.args, c.max_bytes);
    EXPECT_LE(message.bytes.size(), c.max_bytes) << c.name;
    EXPECT_EQ(message.args_left_out, c.args.size() - c.sent_args) << c.name;
    // Decoding with the same cap must accept whatever the bounded encoder produced.
    auto decoded = si::decode_hand_off(message.bytes, c.max_bytes);
    ASSERT_TRUE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded->cwd, "/d") << c.name;
    std::vector<std::string> sent(c.args.begin(), c.args.begin() + static_cast<std::ptrdiff_t>(c.sent_args));
    if (sent.empty()) sent = {""};  // nothing after the separator reads as one empty argument
    EXPECT_EQ(decoded->args, sent) << c.name;
  }
}

TEST(HandOff, DecodingRefusesWhatIsTooLargeOrNotUtf8) {
  // A message of exactly kMaxMessageBytes is allowed; one byte more is refused.
  EXPECT_TRUE(si::decode_hand_off(std::string(si::kMaxMessageBytes, 'a')).ok());
  EXPECT_FALSE(si::decode_hand_off(std::string(si::kMaxMessageBytes + 1, 'a')).ok());
  EXPECT_FALSE(si::decode_hand_off("/home\0\0q\xFF"s).ok());
  EXPECT_EQ(si::decode_hand_off("no separator").value(), (si::HandOff{"", {""}}));
}
