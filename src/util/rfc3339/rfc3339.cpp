/*
 * Parses and prints RFC 3339 timestamps by hand. parse walks the text once with a Reader cursor,
 * reading fixed-width digit fields and single separator characters in order and range-checking
 * each field as soon as it is read, so the first bad component names the error. format checks
 * every field before printing anything, then writes the fixed part with snprintf and appends the
 * trimmed fraction and the offset.
 */
#include "util/rfc3339/rfc3339.hpp"

#include <cstdio>

namespace quillet::rfc3339 {
namespace {

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must already be 1..12; parse checks it before calling, format checks it first in the
  // same condition.
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ >= text_.size(); }
  // Past the end this yields '\0', which every digit and literal test rejects, so callers need no
  // bounds checks.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  size_t pos() const { return pos_; }

  // Consumes exactly `count` digits; with at most four here the value cannot overflow an int. On a
  // non-digit it fails with the cursor left on that character.
  Result<int> digits(size_t count, const char* component) {
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
      char c = peek();
      if (c < '0' || c > '9') return Error{std::string("the '") + component + "' component could not be parsed"};
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }
  Status literal(char expected, const char* what) {
    if (peek() != expected) return Error{std::string("a character literal (") + what + ") was not valid"};
    ++pos_;
    return {};
  }
  void advance() { ++pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

Error range(const char* component) {
  return Error{std::string("the '") + component + "' component could not be parsed"};
}

}  // namespace

Result<DateTime> parse(std::string_view text) {
  Reader in(text);
  DateTime v;
  auto field = [&](size_t n, const char* name, int& out) -> Status {
    auto r = in.digits(n, name);
    if (!r) return r.error();
    out = *r;
    return {};
  };
  if (auto s = field(4, "year", v.year); !s) return s.error();
  if (auto s = in.literal('-', "date separator"); !s) return s.error();
  if (auto s = field(2, "month", v.month); !s) return s.error();
  if (v.month < 1 || v.month > 12) return range("month");
  if (auto s = in.literal('-', "date separator"); !s) return s.error();
  if (auto s = field(2, "day", v.day); !s) return s.error();
  if (v.day < 1 || v.day > days_in_month(v.year, v.month)) return range("day");
  // The date-time separator is checked inline because either case is accepted, which literal()
  // cannot express.
  if (in.peek() != 'T' && in.peek() != 't') return Error{"a character literal (date-time separator) was not valid"};
  in.advance();
  if (auto s = field(2, "hour", v.hour); !s) return s.error();
  if (v.hour > 23) return range("hour");
  if (auto s = in.literal(':', "time separator"); !s) return s.error();
  if (auto s = field(2, "minute", v.minute); !s) return s.error();
  if (v.minute > 59) return range("minute");
  if (auto s = in.literal(':', "time separator"); !s) return s.error();
  if (auto s = field(2, "second", v.second); !s) return s.error();
  // 60 passes here so a leap second can be read; whether it is allowed is decided once the whole
  // text has parsed.
  if (v.second > 60) return range("second");
  if (in.peek() == '.') {
    in.advance();
    size_t count = 0;
    uint32_t nanos = 0;
    while (in.peek() >= '0' && in.peek() <= '9') {
      // Digits past the ninth are still consumed but dropped, so longer fractions are truncated
      // rather than rounded.
      if (count < 9) nanos = nanos * 10 + static_cast<uint32_t>(in.peek() - '0');
      ++count;
      in.advance();
    }
    if (count == 0) return range("subsecond");
    // Scales the digits read to nanoseconds: ".25" reads 25 over two digits and becomes 250000000.
    for (size_t i = count; i < 9; ++i) nanos *= 10;
    v.nanosecond = nanos;
  }
  char zone = in.peek();
  if (zone == 'Z' || zone == 'z') {
    in.advance();
  } else if (zone == '+' || zone == '-') {
    in.advance();
    int hours = 0, minutes = 0;
    if (auto s = field(2, "offset hour", hours); !s) return s.error();
    if (hours > 23) return range("offset hour");
    if (auto s = in.literal(':', "offset separator"); !s) return s.error();
    if (auto s = field(2, "offset minute", minutes); !s) return s.error();
    if (minutes > 59) return range("offset minute");
    // "-05:30" gives -(5 * 60 + 30) = -330.
    v.offset_minutes = (zone == '-' ? -1 : 1) * (hours * 60 + minutes);
  } else {
    return Error{"the 'offset' component could not be parsed"};
  }
  if (!in.at_end()) return Error{"unexpected trailing characters; the end of input was expected"};
  // Runs only after the end-of-input check; "23:59:60Z" becomes 23:59:59.999999999 with any
  // fraction replaced, while "12:30:60Z" fails on the second.
  if (v.second == 60) {
    // A leap second can only close a minute; keep it as the last instant of second 59.
    if (v.minute != 59) return range("second");
    v.second = 59;
    v.nanosecond = 999'999'999;
  }
  return v;
}

Result<std::string> format(const DateTime& v) {
  // The year cap keeps %04d at four digits, and the offset must lie strictly within one day.
  if (v.year < 0 || v.year > 9999 || v.month < 1 || v.month > 12 || v.day < 1 ||
      v.day > days_in_month(v.year, v.month) || v.hour < 0 || v.hour > 23 || v.minute < 0 || v.minute > 59 ||
      v.second < 0 || v.second > 59 || v.nanosecond > 999'999'999 || v.offset_minutes <= -24 * 60 ||
      v.offset_minutes >= 24 * 60) {
    return Error{"the value is outside the range RFC 3339 can represent"};
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", v.year, v.month, v.day, v.hour, v.minute,
                        v.second);
  std::string out(buf, static_cast<size_t>(n));
  if (v.nanosecond != 0) {
    std::snprintf(buf, sizeof buf, "%09u", v.nanosecond);
    std::string frac(buf);
    // With nanosecond 250000000, "%09u" prints "250000000" and trimming leaves "25"; a non-zero
    // value always has a non-zero digit, so find_last_not_of never returns npos.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  if (v.offset_minutes == 0) {
    out += 'Z';
  } else {
    int abs = v.offset_minutes < 0 ? -v.offset_minutes : v.offset_minutes;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", v.offset_minutes < 0 ? '-' : '+', abs / 60, abs % 60);
    out += buf;
  }
  return out;
}

}  // namespace quillet::rfc3339
