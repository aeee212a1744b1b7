#pragma once
// Runs a shell command line a test wrote itself and returns what it printed.

#include <cstdio>
#include <memory>
#include <string>

namespace quillet::testing {

inline std::string command_output(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  char chunk[65536];
  while (std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe.get())) out.append(chunk, got);
  return out;
}

}  // namespace quillet::testing
