/*
 * Parses, prints and orders semantic versions. parse splits the text at the first '+' (build
 * metadata), then at the first '-' of what remains (pre-release), splits the core at dots into
 * three numbers and validates each piece with parse_number or parse_identifiers; every error
 * quotes the whole input. compare_precedence orders the core numbers and then the pre-release
 * lists, and compare adds the build list as a last tie-break.
 */
#include "util/semver/semver.hpp"

#include <algorithm>
#include <charconv>

namespace quillet::semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

Error fail(std::string_view text, std::string_view why) {
  return Error{"unexpected version `" + std::string(text) + "`: " + std::string(why)};
}

// Rejects an empty part, any non-digit and a leading zero such as "01"; a lone "0" is accepted.
Result<uint64_t> parse_number(std::string_view whole, std::string_view part, const char* name) {
  if (part.empty()) return fail(whole, std::string("empty ") + name + " version number");
  if (!all_digits(part)) return fail(whole, std::string("invalid character in ") + name + " version number");
  if (part.size() > 1 && part[0] == '0')
    return fail(whole, std::string("invalid leading zero in ") + name + " version number");
  uint64_t value = 0;
  // With only digits left, from_chars can fail only when the value exceeds 2^64 - 1.
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size())
    return fail(whole, std::string("value of ") + name + " version number exceeds u64::MAX");
  return value;
}

// Splits at every dot, so "a..b", a leading dot or a trailing dot yields an empty segment and
// fails. The leading-zero rule applies only to numeric pre-release identifiers; build metadata may
// hold "001".
Result<std::vector<std::string>> parse_identifiers(std::string_view whole, std::string_view part, bool pre_release) {
  const char* what = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = part.find('.', start);
    std::string_view id = part.substr(start, dot == std::string_view::npos ? part.npos : dot - start);
    if (id.empty()) return fail(whole, std::string("empty identifier segment in ") + what);
    if (!std::all_of(id.begin(), id.end(), is_identifier_char))
      return fail(whole, std::string("unexpected character in ") + what + " identifier");
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id))
      return fail(whole, "invalid leading zero in pre-release identifier");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers compare numerically and sort before alphanumeric ones.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool a_num = all_digits(a), b_num = all_digits(b);
  if (a_num && b_num) {
    // Leading zeros are only possible in build metadata; strip them for the value.
    auto strip = [](const std::string& s) {
      size_t i = s.find_first_not_of('0');
      return i == std::string::npos ? std::string_view() : std::string_view(s).substr(i);
    };
    auto sa = strip(a), sb = strip(b);
    // Compares digit strings without converting, so any length works: once leading zeros are
    // stripped the longer string is the larger number, so "10" beats "9".
    if (sa.size() != sb.size()) return sa.size() <=> sb.size();
    if (auto c = sa.compare(sb); c != 0) return c <=> 0;
    // Equal values differ only in leading zeros, which sort fewer first: "1" before "01".
    return a.size() <=> b.size();
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  // Alphanumeric identifiers compare byte-wise in ASCII, so "B" sorts before "a".
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // When one list is a prefix of the other the longer ranks higher: "alpha" before "alpha.1".
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += '.';
    out += id;
  }
  return out;
}

}  // namespace

Result<Version> parse(std::string_view text) {
  if (text.empty()) return Error{"empty string, expected a semver version"};
  std::string_view rest = text;
  std::string_view build_part, pre_part;
  bool has_build = false, has_pre = false;
  // '+' is split off first because build metadata may contain '-': in "1.0.0+build-7" the hyphen
  // belongs to the build part.
  if (size_t plus = rest.find('+'); plus != rest.npos) {
    build_part = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  // Only the first '-' of the remainder starts the pre-release, so "1.0.0-rc-1" has the single
  // identifier "rc-1".
  if (size_t dash = rest.find('-'); dash != rest.npos) {
    pre_part = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    // Fewer than two dots fails here; extra dots stay in the patch part, which parse_number then
    // rejects as an invalid character.
    if (i < 2 && dot == rest.npos) return fail(text, "expected MAJOR.MINOR.PATCH");
    parts[i] = i < 2 ? rest.substr(0, dot) : rest;
    if (i < 2) rest = rest.substr(dot + 1);
  }
  Version v;
  static const char* names[] = {"major", "minor", "patch"};
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = parse_number(text, parts[i], names[i]);
    if (!n) return n.error();
    *fields[i] = *n;
  }
  // The flag rather than an empty part decides, so "1.0.0-" reaches parse_identifiers and fails on
  // an empty segment instead of being accepted.
  if (has_pre) {
    auto ids = parse_identifiers(text, pre_part, true);
    if (!ids) return ids.error();
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(text, build_part, false);
    if (!ids) return ids.error();
    v.build = std::move(*ids);
  }
  return v;
}

std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + join(pre);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without pre-release ranks above any pre-release of the same core.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  return compare_lists(a.pre, b.pre);
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  // Build lists compare with the same identifier rules, and an empty list is a prefix of any
  // other, so no build metadata sorts first.
  return compare_lists(a.build, b.build);
}

}  // namespace quillet::semver
