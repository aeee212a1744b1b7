/*
 * Percent-encode sets as 256-entry byte tables built at compile time, each set extending an
 * earlier one through make_set, plus the encode and decode helpers that use them. A byte is
 * percent-encoded exactly when its entry in the chosen table is true.
 */
#pragma once
// The URL Standard's percent-encode sets as 256-entry lookup tables (internal).

#include <array>
#include <string>
#include <string_view>

namespace quillet::url::detail {

using ByteSet = std::array<bool, 256>;

constexpr ByteSet make_set(std::string_view extra, const ByteSet* base = nullptr) {
  ByteSet set{};
  if (base != nullptr) set = *base;
  for (char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}

constexpr ByteSet c0_control_set() {
  ByteSet set{};
  for (int c = 0; c < 0x20; ++c) set[c] = true;
  // 0x7f and every byte from 0x80 up belong to the base set, so each byte of a UTF-8 multi-byte
  // sequence is always encoded.
  for (int c = 0x7f; c < 0x100; ++c) set[c] = true;
  return set;
}

inline constexpr ByteSet kC0Control = c0_control_set();
inline constexpr ByteSet kFragment = make_set(" \"<>`", &kC0Control);
inline constexpr ByteSet kQuery = make_set(" \"#<>", &kC0Control);
inline constexpr ByteSet kSpecialQuery = make_set("'", &kQuery);
// Each set contains its base: kComponent holds all of kUserinfo, which holds kPath, which holds
// kQuery and so kC0Control.
inline constexpr ByteSet kPath = make_set("?`{}", &kQuery);
inline constexpr ByteSet kUserinfo = make_set("/:;=@[\\]^|", &kPath);
inline constexpr ByteSet kComponent = make_set("$%&+,", &kUserinfo);

inline void append_encoded(std::string& out, unsigned char c, const ByteSet& set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (set[c]) {
    out += '%';
    // High nibble then low, upper-case: a space (0x20) becomes "%20".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

// Copies the runs between bytes of `set` in one append each: most text has none.
inline void append_encoded(std::string& out, std::string_view text, const ByteSet& set) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!set[c]) continue;
    // Flushes the unencoded bytes since the last encoded one before writing this one.
    out.append(text.data() + run, i - run);
    append_encoded(out, c, set);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a '%' followed by two hex digits decodes; "%4" or "%zz" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      // The decoded byte is appended as is, and the skip means it is never decoded again: "%2541"
      // yields "%41".
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace quillet::url::detail
