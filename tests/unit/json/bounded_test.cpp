/*
 * Checks parse_bounded, which parses JSON text under a nesting limit and a byte cap and returns
 * either the document or an error message. The tests pin the exact depth boundary. They show that
 * 100,000 levels of arrays, of objects, of unclosed brackets or inside a member are all refused
 * with the same depth message. Syntax errors carry the JSON library's parse_error text, and the
 * template parameter selects ordered_json.
 */
#include "util/json/bounded.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using quillet::json::Limits;
using quillet::json::MAX_NESTING;
using quillet::json::parse_bounded;

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BoundedJson, ParsesOrdinaryDocuments) {
  auto parsed = parse_bounded(R"({"a":[1,2,{"b":null}],"c":"é"})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ((*parsed)["a"][2]["b"], nullptr);
  EXPECT_EQ((*parsed)["c"], "é");
}

TEST(BoundedJson, NestingUpToTheLimitIsAcceptedOneMoreIsRefused) {
  // MAX_NESTING levels parse and one more fails, so the limit is inclusive: 256 nested arrays are
  // accepted.
  EXPECT_TRUE(parse_bounded(nested_arrays(MAX_NESTING)).ok());
  auto deeper = parse_bounded(nested_arrays(MAX_NESTING + 1));
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error().message, "JSON nesting is deeper than 256 levels");
}

// The hostile forms seen from pages and manifests: 100,000 levels of arrays, of
// objects, and an unterminated one. None may reach the stack-hungry parts.
TEST(BoundedJson, HundredThousandLevelsAreRefusedWithoutExhaustingTheStack) {
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  objects += "1";
  objects += std::string(100000, '}');
  // The 100,000 unclosed brackets get the depth error, not a syntax error, so depth is refused
  // before the missing closers are reached. The last text hides 60,000 levels inside a member.
  for (const std::string& text :
       {nested_arrays(100000), objects, std::string(100000, '['), "{\"x\":" + nested_arrays(60000) + "}"}) {
    auto parsed = parse_bounded(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message, "JSON nesting is deeper than 256 levels");
  }
}

TEST(BoundedJson, SyntaxErrorsAndSizeCapAreClearErrors) {
  struct Case {
    std::string text;
    std::string starts_with;
  };
  for (const Case& c : {Case{"", "[json.exception.parse_error"}, Case{"{", "[json.exception.parse_error"},
                        Case{"[1,]", "[json.exception.parse_error"}, Case{"{} trailing", "[json.exception.parse_error"},
                        Case{"\"\xff\"", "[json.exception.parse_error"}}) {
    auto parsed = parse_bounded(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().message.rfind(c.starts_with, 0), 0u) << parsed.error().message;
  }
  // The 7-byte "[1,2,3]" against a 4-byte cap is refused with a message naming the cap.
  auto big = parse_bounded("[1,2,3]", Limits{.max_bytes = 4});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message, "JSON text is larger than 4 bytes");
}

TEST(BoundedJson, OrderedJsonKeepsMemberOrder) {
  // Keys come back in the order written, not sorted.
  auto parsed = parse_bounded<nlohmann::ordered_json>(R"({"z":1,"a":2})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->dump(), R"({"z":1,"a":2})");
}

}  // namespace
