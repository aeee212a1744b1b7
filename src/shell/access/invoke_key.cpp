/*
 * Creates the per-process invoke key and compares and logs the keys that page calls carry.
 * generate draws 32 random bytes, first from getrandom, then from /dev/urandom, and encodes them
 * as 64 lower-case hex characters. keys_equal compares without stopping at the first difference,
 * and key_mismatch_line builds the log line for a wrong key.
 */
#include "shell/access/invoke_key.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace quillet::shell::access {
namespace {

// getrandom may return fewer bytes than asked or fail with EINTR, so it loops; any other error
// falls back to /dev/urandom, which must supply the whole buffer.
bool fill_random(unsigned char* out, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t got = getrandom(out + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    filled += static_cast<size_t>(got);
  }
  if (filled == size) return true;
  std::unique_ptr<FILE, int (*)(FILE*)> urandom(std::fopen("/dev/urandom", "rb"), std::fclose);
  return urandom && std::fread(out, 1, size, urandom.get()) == size;
}

}  // namespace

Result<InvokeKey> InvokeKey::generate() {
  std::array<unsigned char, 32> raw{};
  if (!fill_random(raw.data(), raw.size())) return Error{"no secure random source for the invoke key"};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(raw.size() * 2);
  // Each byte becomes two digits, high nibble first: 0x3c gives "3c".
  for (unsigned char byte : raw) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  // The raw bytes are zeroed once encoded.
  raw.fill(0);
  return InvokeKey(std::move(text));
}

bool InvokeKey::matches(std::string_view received) const { return keys_equal(text_, received); }

bool keys_equal(std::string_view expected, std::string_view received) {
  // Walk the whole received key whatever it holds, so the time taken says nothing
  // about how much of it was right.
  // (No division per byte: the expected key's index wraps by a compare instead.)
  if (expected.empty()) return false;
  // A length mismatch fails from the start: expected "ab" and received "abab" match byte for byte
  // after wrapping, yet are unequal.
  unsigned char difference = expected.size() == received.size() ? 0 : 1;
  size_t wanted = 0;
  for (const char byte : received) {
    difference |=
        static_cast<unsigned char>(static_cast<unsigned char>(expected[wanted]) ^ static_cast<unsigned char>(byte));
    if (++wanted == expected.size()) wanted = 0;
  }
  return difference == 0;
}

std::string key_mismatch_line(std::string_view expected, std::string_view received) {
  constexpr std::string_view kPrefix =
      "__SHELL_INVOKE_KEY__ expected (this process's key, withheld from the log) but received ";
  constexpr size_t kOverlap = 8;
  // Each 8-character window of the expected key is searched in the received text; a key shorter
  // than 8 characters has no window.
  for (size_t i = 0; i + kOverlap <= expected.size(); ++i)
    if (received.find(expected.substr(i, kOverlap)) != std::string_view::npos)
      return std::string(kPrefix) + "(withheld: it overlaps this process's key)";
  constexpr size_t kShown = 96;
  std::string shown;
  for (size_t i = 0; i < received.size() && i < kShown; ++i) {
    unsigned char c = static_cast<unsigned char>(received[i]);
    // Printable ASCII except backslash is kept; other bytes become \xNN, so a tab shows as \x09
    // and a literal backslash cannot fake an escape.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
    }
  }
  // Only the first 96 bytes are shown, and "..." marks the cut.
  if (received.size() > kShown) shown += "...";
  return std::string(kPrefix) + shown;
}

}  // namespace quillet::shell::access
