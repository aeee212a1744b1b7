/*
 * Encodes and decodes standard base64 through libsodium's original variant. Decoding hands the
 * whole text to libsodium in one call. Only when libsodium refuses the text, or stops before its
 * end, is the text scanned again to build a message naming the first bad symbol and its offset, or
 * a padding or last-symbol fault.
 */
#include "util/minisign/base64.hpp"

#include <sodium.h>

#include <cstdio>

namespace quillet::base64 {
namespace {

bool is_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Finds the reason libsodium refused the text, so the message says where it went wrong.
Error describe_failure(std::string_view text) {
  // Trailing '=' count as padding, so only alphabet symbols are accepted before data_end and only
  // '=' from there on. Example: "QQ=A" ends in 'A', so data_end is 4 and the '=' at offset 2 gives
  // "Invalid symbol 61 ('='), offset 2."
  size_t data_end = text.size();
  while (data_end > 0 && text[data_end - 1] == '=') --data_end;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i < data_end ? !is_alphabet(c) : c != '=') {
      char buf[96];
      unsigned char u = static_cast<unsigned char>(c);
      // Printable ASCII symbols are shown as a character as well as a number; others only as a
      // number.
      if (u >= 0x21 && u < 0x7f) {
        std::snprintf(buf, sizeof buf, "Invalid symbol %d ('%c'), offset %zu.", u, c, i);
      } else {
        std::snprintf(buf, sizeof buf, "Invalid symbol %d, offset %zu.", u, i);
      }
      return Error{buf};
    }
  }
  if (text.size() % 4 != 0) return Error{"Invalid padding"};
  return Error{"Invalid last symbol"};
}

}  // namespace

std::string encode(std::span<const uint8_t> bytes) {
  // The length libsodium reports counts the terminating NUL that sodium_bin2base64 writes, so the
  // buffer has room for it before it is dropped.
  const size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), size, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // drop the terminating NUL
  return out;
}

Result<std::vector<uint8_t>> decode(std::string_view text) {
  // Three bytes per four symbols plus three spare; for example, 8 symbols give a 9-byte buffer,
  // which is then trimmed to the bytes actually written.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t written = 0;
  const char* end = nullptr;
  // The check on `end` also refuses text that libsodium stopped reading before its last symbol.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return describe_failure(text);
  }
  out.resize(written);
  return out;
}

}  // namespace quillet::base64
