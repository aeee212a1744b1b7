#pragma once
// The rendezvous path and the message a later copy sends to the running one:
// working directory, two NUL bytes, then the arguments joined by one NUL byte.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/core/result.hpp"

namespace quillet::app::services::single_instance {

struct HandOff {
  std::string cwd;
  std::vector<std::string> args;
  bool operator==(const HandOff&) const = default;
};

// "/tmp/" + identifier with every "." and "-" replaced by "_" + "_si.sock".
std::string socket_path(std::string_view identifier);

// The most a running copy reads of one hand-off; a real one is a few hundred bytes.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 20;

std::string encode_message(std::string_view cwd, const std::vector<std::string>& args);

// What a later copy sends: never more than `max_bytes`, so the running copy always
// reads it whole. The arguments are taken in order while they fit; from the first one
// that does not, the rest are left out and counted.
struct BoundedMessage {
  std::string bytes;
  std::size_t args_left_out = 0;
};
BoundedMessage encode_bounded_message(std::string_view cwd, const std::vector<std::string>& args,
                                      std::size_t max_bytes = kMaxMessageBytes);

// Splits at the first two-NUL separator; without one: empty directory and a single
// empty argument.
HandOff parse_message(std::string_view text);

// The running copy's reading of one whole message: refused when it is larger than
// `max_bytes` or not valid UTF-8, otherwise parse_message().
Result<HandOff> decode_hand_off(std::string_view bytes, std::size_t max_bytes = kMaxMessageBytes);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The working directory as UTF-8 text; empty when it cannot be read or is not UTF-8.
std::string current_directory_text();

}  // namespace quillet::app::services::single_instance
