#pragma once
// Putting a new application bundle in place when the user may not write its folder.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/core/result.hpp"

namespace quillet::platform::privileged {

// Replaces the tree at `bundle` by the tree at `staging` with administrator rights.
// Any failure, including the user cancelling the prompt, is an error.
class Replacer {
 public:
  virtual ~Replacer() = default;
  virtual Status replace(const std::filesystem::path& bundle, const std::filesystem::path& staging) = 0;
};

// The platform's replacer: pkexec on Linux. On macOS the AppleScript below must run on
// the event-loop thread, so the program supplies that replacer itself.
std::unique_ptr<Replacer> make_default_replacer();

// 'text' for a POSIX shell: an embedded ' becomes '\'' (close, escaped quote, reopen).
std::string shell_single_quote_body(std::string_view text);
// The body of an AppleScript string literal: backslashes and double quotes escaped.
std::string applescript_escape(std::string_view text);
// do shell script "rm -rf '<bundle>' && mv -f '<staging>' '<bundle>'" with administrator privileges
std::string applescript_replace_source(const std::filesystem::path& bundle, const std::filesystem::path& staging);

// The pkexec argument vector: a fixed script run by /bin/sh with the paths as its
// positional arguments, so no path is ever parsed as shell text. The script copies the
// staging tree next to the bundle, then swaps with rollback, so the bundle path is
// only absent between two renames in the same folder.
// `launcher` is the program prefix ("pkexec" normally; empty runs the script as is).
std::vector<std::string> replace_argv(const std::filesystem::path& bundle, const std::filesystem::path& staging,
                                      const std::vector<std::string>& launcher = {"pkexec"});

// Runs argv (PATH lookup for argv[0]) and waits; the exit status, or -1 when it could
// not start or died by a signal.
int run_and_wait(const std::vector<std::string>& argv);

// A replacer that runs replace_argv(bundle, staging, launcher).
std::unique_ptr<Replacer> make_argv_replacer(std::vector<std::string> launcher);

}  // namespace quillet::platform::privileged
