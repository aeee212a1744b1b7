/*
 * Runs the glob matcher over a table of pattern, text and expected result, one parameterised test
 * per row. A match must cover the whole text and is case-sensitive. The rows cover literal window
 * labels, `*` spanning any run including `/`, `?`, bracket sets with ranges and negation,
 * backslash escapes, and a many-star pattern.
 */
#include <gtest/gtest.h>

#include "util/glob/glob.hpp"

namespace {

struct GlobCase {
  const char* pattern;
  const char* text;
  bool matches;
};

class GlobTest : public ::testing::TestWithParam<GlobCase> {};

TEST_P(GlobTest, Matches) {
  const auto& c = GetParam();
  // The streamed pattern and text name the failing row, because parameterised failures are
  // otherwise reported only by index.
  EXPECT_EQ(quillet::glob::matches(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
}

// An unclosed '[' as in a[b is matched literally, and in []] the first ']' is a set member. The
// escaped bytes between a and c must count as one character for '?'. The last row has no b, so it
// must fail, after its stars have had many ways to split a long run of a's.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlobTest,
    ::testing::Values(
        // Window labels.
        GlobCase{"main", "main", true}, GlobCase{"main", "Main", false}, GlobCase{"main", "main2", false},
        GlobCase{"main", "", false}, GlobCase{"*", "", true}, GlobCase{"*", "anything", true},
        GlobCase{"ma*", "main", true}, GlobCase{"*in", "main", true}, GlobCase{"m*n", "mn", true},
        // Opener scopes: "*" crosses "/".
        GlobCase{"https://*", "https://example.com/a/b?c#d", true},
        GlobCase{"https://*", "http://example.com/", false}, GlobCase{"mailto:*", "mailto:a@b.c", true},
        GlobCase{"tel:*", "tel:+1-555", true}, GlobCase{"http://*", "https://x", false},
        GlobCase{"http://*", "javascript:alert(1)//http://", false},
        GlobCase{"*.example.com/*", "a.b.example.com/x/y", true},
        // The rest of the syntax.
        GlobCase{"a?c", "abc", true}, GlobCase{"a?c", "ac", false}, GlobCase{"a?c", "a\xC3\xA9" "c", true},
        GlobCase{"[ab]x", "bx", true}, GlobCase{"[a-c]x", "dx", false}, GlobCase{"[!a-c]x", "dx", true},
        GlobCase{"[^a]x", "ax", false}, GlobCase{"[]]", "]", true}, GlobCase{"a[b", "a[b", true},
        GlobCase{"\\*", "*", true}, GlobCase{"\\*", "x", false}, GlobCase{"a*b*c", "aXbYbZc", true},
        GlobCase{"a*b*c", "aXbYbZ", false}, GlobCase{"**", "x/y", true},
        GlobCase{"*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false}));

}  // namespace
