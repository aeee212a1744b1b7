#pragma once
// The rendezvous path and the message a later copy sends to the running one:
// working directory, two NUL bytes, then the arguments joined by one NUL byte.

#include <string>
#include <string_view>
#include <vector>

namespace quillet::app::services::single_instance {

struct HandOff {
  std::string cwd;
  std::vector<std::string> args;
  bool operator==(const HandOff&) const = default;
};

// "/tmp/" + identifier with every "." and "-" replaced by "_" + "_si.sock".
std::string socket_path(std::string_view identifier);

std::string encode_message(std::string_view cwd, const std::vector<std::string>& args);
// Splits at the first two-NUL separator; without one: empty directory and a single
// empty argument.
HandOff parse_message(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The working directory as UTF-8 text; empty when it cannot be read or is not UTF-8.
std::string current_directory_text();

}  // namespace quillet::app::services::single_instance
