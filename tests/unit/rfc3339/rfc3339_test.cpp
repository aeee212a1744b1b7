/*
 * Round-trips timestamps through parse and format. Parsing accepts lowercase t and z and reads
 * -00:00 as Z. Fractions lose trailing zeros (.250 becomes .25, .000 vanishes) and are cut to nine
 * digits. A 23:59:60 leap second becomes 23:59:59.999999999, while a second of 60 at 19:25 is
 * refused. Formatting refuses fields it cannot write back.
 */
#include "util/rfc3339/rfc3339.hpp"

#include <gtest/gtest.h>

namespace quillet::rfc3339 {
namespace {

TEST(Rfc3339, ParsesAndFormatsCanonically) {
  struct Case {
    const char* input;
    const char* canonical;
  } cases[] = {
      {"2020-06-22T19:25:57Z", "2020-06-22T19:25:57Z"},
      {"2020-06-22t19:25:57z", "2020-06-22T19:25:57Z"},
      {"2024-02-29T00:00:00+02:00", "2024-02-29T00:00:00+02:00"},
      {"2024-02-29T00:00:00-00:00", "2024-02-29T00:00:00Z"},
      {"2024-01-01T01:02:03.250+05:30", "2024-01-01T01:02:03.25+05:30"},
      {"2024-01-01T01:02:03.000Z", "2024-01-01T01:02:03Z"},
      {"2024-01-01T01:02:03.1234567891Z", "2024-01-01T01:02:03.123456789Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59.999999999Z"},
      {"0000-01-01T00:00:00-23:59", "0000-01-01T00:00:00-23:59"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.input);
    ASSERT_TRUE(parsed.ok()) << c.input << ": " << parsed.error().message;
    auto text = format(*parsed);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.canonical) << c.input;
  }
}

TEST(Rfc3339, RejectsWhatIsNotRfc3339) {
  for (const char* text :
       {"", "2020-06-22", "2020-06-22T19:25:57", "2020-06-22 19:25:57Z", "2020-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
        "2020-04-31T00:00:00Z", "2020-06-22T24:00:00Z", "2020-06-22T19:60:00Z", "2020-06-22T19:25:57.Z",
        "2020-06-22T19:25:57+0200", "2020-06-22T19:25:57+24:00", "2020-06-22T19:25:57Zx", "20-06-22T19:25:57Z",
        "2020-06-22T19:25:60Z", "June 1 2020"}) {
    auto parsed = parse(text);
    EXPECT_FALSE(parsed.ok()) << text;
    if (!parsed.ok()) {
      EXPECT_FALSE(parsed.error().message.empty());
    }
  }
}

// Year 10000 needs five digits. An offset of 24 * 60 = 1440 minutes is one past the largest
// allowed, since +23:59 or -23:59 is 1439.
TEST(Rfc3339, FormatRefusesOutOfRangeFields) {
  DateTime v;
  v.year = 10000;
  EXPECT_FALSE(format(v).ok());
  v = DateTime{};
  v.offset_minutes = 24 * 60;
  EXPECT_FALSE(format(v).ok());
}

}  // namespace
}  // namespace quillet::rfc3339
