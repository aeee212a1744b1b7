#pragma once
// Semantic Versioning 2.0.0: parsing, printing and ordering.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/core/result.hpp"

namespace quillet::semver {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build-metadata identifiers

  std::string to_string() const;
};

// Strict parse of "MAJOR.MINOR.PATCH[-PRE][+BUILD]" (no leading "v", no spaces).
Result<Version> parse(std::string_view text);

// Precedence as the standard defines it: build metadata is ignored.
std::strong_ordering compare_precedence(const Version& a, const Version& b);
// Total order: precedence first, then build metadata as a last tie-break (no build
// metadata sorts first; identifiers compare like pre-release identifiers).
std::strong_ordering compare(const Version& a, const Version& b);

inline bool operator==(const Version& a, const Version& b) { return compare(a, b) == 0; }
inline std::strong_ordering operator<=>(const Version& a, const Version& b) { return compare(a, b); }

}  // namespace quillet::semver
