#pragma once
// RFC 3339 timestamps with their offset: "2024-05-01T12:30:00.25+02:00".

#include <cstdint>
#include <string>
#include <string_view>

#include "util/core/result.hpp"

namespace quillet::rfc3339 {

struct DateTime {
  int year = 1970;  // 0..9999
  int month = 1;    // 1..12
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;           // 0..59 (a leap second is read as 59.999999999)
  uint32_t nanosecond = 0;  // 0..999'999'999
  int offset_minutes = 0;   // local time minus UTC

  bool operator==(const DateTime&) const = default;
};

// Accepts "T"/"t" between date and time, "Z"/"z" or "+HH:MM"/"-HH:MM", and up to nine
// fraction digits (more are truncated). Errors name the failing component.
Result<DateTime> parse(std::string_view text);

// Canonical form: "T", "Z" for a zero offset, fraction digits only when non-zero and
// without trailing zeros. Fails when a field is outside its range.
Result<std::string> format(const DateTime& value);

}  // namespace quillet::rfc3339
