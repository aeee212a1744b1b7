/*
 * Matches a glob pattern against a whole text in one left-to-right scan, with match_class handling
 * bracket sets and code_point_length letting "?" consume a whole UTF-8 sequence.
 */
#include "util/glob/glob.hpp"

#include <cstddef>
#include <optional>

namespace quillet::glob {
namespace {

size_t code_point_length(std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  // The length comes from the lead byte: below 0x80 gives 1, below 0xE0 gives 2, below 0xF0 gives
  // 3, otherwise 4. It is then shortened while it would run past the end of text, so a truncated
  // sequence at the end counts as one character.
  size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  while (length > 1 && i + length > text.size()) --length;
  return length;
}

// Matches the class starting at pattern[i] == '[' against c. Returns the index just
// past the class and whether it matched, or nullopt when the class is unterminated.
std::optional<std::pair<size_t, bool>> match_class(std::string_view pattern, size_t i, unsigned char c) {
  size_t j = i + 1;
  bool negate = false;
  if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
    negate = true;
    ++j;
  }
  bool matched = false;
  // first lets a "]" directly after "[" or "[!" be a member rather than the end, so "[]a]" matches
  // "]" or "a".
  bool first = true;
  while (j < pattern.size() && (pattern[j] != ']' || first)) {
    first = false;
    unsigned char low = static_cast<unsigned char>(pattern[j]);
    // A range needs a third character that is not "]": "[a-c]" against "b" gives low "a", high
    // "c", a match, while "[a-]" holds a literal "a" and "-".
    if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
      unsigned char high = static_cast<unsigned char>(pattern[j + 2]);
      if (c >= low && c <= high) matched = true;
      j += 3;
    } else {
      if (c == low) matched = true;
      ++j;
    }
  }
  // No closing "]" before the end of the pattern.
  if (j >= pattern.size()) return std::nullopt;
  // matched != negate inverts the result for "[!...]" and "[^...]".
  return std::pair<size_t, bool>{j + 1, matched != negate};
}

}  // namespace

bool matches(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point for the last "*": linear in practice,
  // never exponential.
  size_t p = 0, t = 0;
  std::optional<size_t> star_p, star_t;
  while (t < text.size()) {
    if (p < pattern.size()) {
      char pc = pattern[p];
      if (pc == '*') {
        while (p < pattern.size() && pattern[p] == '*') ++p;
        // A run of stars collapses to one; star_p is the pattern just after it, and star_t is
        // where the star has so far absorbed nothing.
        star_p = p;
        star_t = t;
        continue;
      }
      if (pc == '?') {
        p += 1;
        // "?" moves the pattern one byte but the text a whole code point.
        t += code_point_length(text, t);
        continue;
      }
      if (pc == '[') {
        // A class is tested against a single byte, so it consumes exactly one byte of text.
        if (auto cls = match_class(pattern, p, static_cast<unsigned char>(text[t]))) {
          if (cls->second) {
            p = cls->first;
            ++t;
            continue;
          }
        } else if (text[t] == '[') {  // unterminated: a literal "["
          ++p;
          ++t;
          continue;
        }
      } else if (pc == '\\' && p + 1 < pattern.size()) {
        if (pattern[p + 1] == text[t]) {
          p += 2;
          ++t;
          continue;
        }
      } else if (pc == text[t]) {
        ++p;
        ++t;
        continue;
      }
    }
    // On a mismatch the last star absorbs one more text character and the pattern resumes after
    // it. E.g. "a*b" against "acb": "b" fails against "c", then t becomes 2 and "b" matches.
    if (!star_p) return false;
    p = *star_p;
    t = ++*star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars may match the empty rest of the text.
  return p == pattern.size();
}

}  // namespace quillet::glob
