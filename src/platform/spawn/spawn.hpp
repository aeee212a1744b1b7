#pragma once
// Starting programs that outlive the call: the opener, the file manager fallback and
// the relaunched application. Children are fully detached (own session, reaped by
// init), so no zombie is ever left behind and nothing waits for them.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/core/result.hpp"

namespace quillet::platform {

// `program` itself when it contains a "/", otherwise the first executable file of
// that name in the directories of $PATH (defaulting to "/usr/bin:/bin").
Result<std::filesystem::path> find_program(std::string_view program);

// Starts `argv[0]` (resolved with find_program) with `argv` as its argument vector,
// in a new session, without waiting for it. Fails with the system's error text when
// the program cannot be found or started (exec failures included).
Status spawn_detached(const std::vector<std::string>& argv);

// What a started program had done when its watch ended.
struct Launch {
  enum class Outcome { StillRunning, Exited, Killed };
  Outcome outcome = Outcome::StillRunning;
  int code = 0;  // the exit status (Exited) or the signal's number (Killed)
};

// Starts a program as spawn_detached does, then watches it for up to `watch`: the
// answer comes as soon as it ends, or when the watch is over with it still running
// (it then runs on, detached, and nothing waits for it any more).
Result<Launch> spawn_watched(const std::vector<std::string>& argv, std::chrono::milliseconds watch);

// The running executable with every symbolic link resolved.
Result<std::filesystem::path> current_executable();

}  // namespace quillet::platform
