/*
 * Checks semantic versions. Parsing must print back the exact text: zeros such as build.007 are
 * kept inside build metadata, but leading zeros in numbers and numeric prerelease parts are
 * refused. 18446744073709551615, the largest 64-bit unsigned value, is allowed as a major version,
 * and one more is refused. Ordering follows the standard's example chain.
 */
#include "util/semver/semver.hpp"

#include <gtest/gtest.h>

namespace quillet::semver {
namespace {

TEST(Semver, ParsesAndPrintsBack) {
  for (const char* text : {"0.1.6", "1.2.3-alpha.1", "1.2.3+build.007", "1.0.0-rc.1+sha.5114f85", "10.20.30",
                           "1.0.0-0A.is.legal", "18446744073709551615.0.0"}) {
    auto v = parse(text);
    ASSERT_TRUE(v.ok()) << text << ": " << v.error().message;
    EXPECT_EQ(v->to_string(), text);
  }
}

TEST(Semver, RejectsMalformed) {
  for (const char* text :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b",
        "1.2.3-a_b", "v1.2.3", " 1.2.3", "1.2.3 ", "18446744073709551616.0.0", "a.b.c"}) {
    EXPECT_FALSE(parse(text).ok()) << text;
  }
}

TEST(Semver, PrecedenceFollowsTheStandardsExampleChain) {
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                         "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                         "1.1.0",       "2.0.0"};
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_LT(*parse(chain[i]), *parse(chain[i + 1])) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(*parse(chain[i + 1]), *parse(chain[i]));
  }
}

// compare_precedence ignores build metadata, but the comparison operators break ties with it.
// Numbers sort before text (2 < 10 < a), and a prerelease still loses to a release whatever its
// build. Equality compares the metadata text exactly, so x.1 and x.01 differ.
TEST(Semver, BuildMetadataIsOnlyATieBreak) {
  auto plain = *parse("1.0.0"), b1 = *parse("1.0.0+1"), b2 = *parse("1.0.0+2"), b10 = *parse("1.0.0+10"),
       balpha = *parse("1.0.0+a");
  EXPECT_EQ(compare_precedence(plain, b1), std::strong_ordering::equal);
  EXPECT_LT(plain, b1);
  EXPECT_LT(b2, b10);
  EXPECT_LT(b10, balpha);
  EXPECT_LT(*parse("1.0.0-rc.1+zzz"), *parse("1.0.0+aaa"));
  EXPECT_EQ(*parse("1.0.0+x.1"), *parse("1.0.0+x.1"));
  EXPECT_NE(*parse("1.0.0+x.1"), *parse("1.0.0+x.01"));
}

}  // namespace
}  // namespace quillet::semver
