/*
 * Prints the message, flushes every stream, then exits at once; _Exit skips destructors and atexit
 * handlers.
 */
#include "shell/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace quillet::shell {

void fatal(std::string_view message) {
  std::cerr << message << std::endl;
  std::fflush(nullptr);
  std::_Exit(kFatalExitStatus);
}

}  // namespace quillet::shell
