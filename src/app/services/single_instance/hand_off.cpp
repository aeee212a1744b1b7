/*
 * Builds and reads the hand-off message. A later copy joins its working directory and arguments,
 * clipping them to a byte limit. The running copy checks the size and UTF-8 validity, then splits
 * the text back apart. The two sides share the two-NUL separator and the convention that an empty
 * directory means "unknown".
 */
#include "app/services/single_instance/hand_off.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quillet::app::services::single_instance {

namespace {
// The length is given explicitly because a plain string literal would stop at its first NUL and
// yield an empty view.
constexpr std::string_view kSeparator("\0\0", 2);
}  // namespace

// Example: "com.example-app" gives "/tmp/com_example_app_si.sock".
std::string socket_path(std::string_view identifier) {
  std::string name(identifier);
  for (char& c : name) {
    if (c == '.' || c == '-') c = '_';
  }
  return "/tmp/" + name + "_si.sock";
}

// Example: cwd "/w" with args {"a", "b"} gives "/w\0\0a\0b". An empty argument list gives
// "/w\0\0", which parses back as one empty argument.
std::string encode_message(std::string_view cwd, const std::vector<std::string>& args) {
  std::string message(cwd);
  message += kSeparator;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) message += '\0';
    message += args[i];
  }
  return message;
}

BoundedMessage encode_bounded_message(std::string_view cwd, const std::vector<std::string>& args,
                                      std::size_t max_bytes) {
  BoundedMessage message;
  // A directory that alone does not fit is sent as "unknown" (empty).
  if (cwd.size() + kSeparator.size() > max_bytes) cwd = {};
  message.bytes = std::string(cwd);
  message.bytes += kSeparator;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Every argument after the first also costs its separating NUL. Example: max 10, cwd "/w" (4
    // bytes with the separator), then "abc" reaches 7 and "de" reaches 10, so a following "f"
    // would need 12 and it and any later arguments are counted as left out.
    std::size_t needed = args[i].size() + (i > 0 ? 1 : 0);
    if (message.bytes.size() + needed > max_bytes) {
      message.args_left_out = args.size() - i;
      break;
    }
    if (i > 0) message.bytes += '\0';
    message.bytes += args[i];
  }
  return message;
}

Result<HandOff> decode_hand_off(std::string_view bytes, std::size_t max_bytes) {
  if (bytes.size() > max_bytes) return Error{"the message is larger than " + std::to_string(max_bytes) + " bytes"};
  if (!is_valid_utf8(bytes)) return Error{"the message is not valid UTF-8"};
  return parse_message(bytes);
}

HandOff parse_message(std::string_view text) {
  auto split = text.find(kSeparator);
  // Text without the separator is not rejected. It becomes an empty directory and a single empty
  // argument.
  if (split == std::string_view::npos) return HandOff{"", {""}};
  HandOff hand_off{std::string(text.substr(0, split)), {}};
  std::string_view rest = text.substr(split + kSeparator.size());
  // Each NUL ends one argument and the remainder after the last NUL is the final one, so "a\0\0b"
  // yields {"a", "", "b"}.
  for (;;) {
    auto nul = rest.find('\0');
    hand_off.args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return hand_off;
}

// Examples: "\xC0\x80" decodes to 0, below its minimum of 0x80, and is refused as overlong.
// "\xED\xA0\x80" decodes to U+D800, a surrogate, and is refused. A stray continuation byte
// (0x80–0xBF) or a byte of 0xF8 or above as a lead byte is also refused.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<uint8_t>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    uint32_t code = 0;
    uint32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string current_directory_text() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) break;
    // The buffer doubles from 256 bytes while getcwd reports ERANGE. The last size tried is 2 MiB,
    // after which an empty string is returned, as on any other error.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
  // Cuts the buffer at getcwd's terminating NUL.
  buffer.resize(buffer.find('\0'));
  return is_valid_utf8(buffer) ? buffer : std::string();
}

}  // namespace quillet::app::services::single_instance
