#pragma once
// How start-up ends when it cannot go on.

#include <string_view>

namespace quillet::shell {

// Exit status of every fatal start-up failure.
inline constexpr int kFatalExitStatus = 101;

// Writes `message` as one line to stderr and ends the process with status 101.
[[noreturn]] void fatal(std::string_view message);

}  // namespace quillet::shell
