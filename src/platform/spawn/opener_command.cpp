/*
 * Builds the argument vectors for the platform's URL openers and runs one through spawn_watched. A
 * missing tool, a failed start, a failure exit status or a signal becomes one error naming the
 * target. Only xdg-open's exit statuses are put into words.
 */
#include "platform/spawn/opener_command.hpp"

#include <string_view>

#include "platform/spawn/spawn.hpp"

namespace quillet::platform {

namespace {

// The exit statuses xdg-open documents; other openers' statuses are only numbers.
std::string exit_reason(std::string_view tool, int status) {
  if (tool == "xdg-open") {
    switch (status) {
      case 1:
        return "xdg-open: the command line was refused (exit status 1)";
      case 2:
        return "xdg-open: no such file (exit status 2)";
      case 3:
        return "xdg-open: no application is set up to open it (exit status 3)";
      case 4:
        return "xdg-open: the application failed to open it (exit status 4)";
      default:
        break;
    }
  }
  return std::string(tool) + " ended with exit status " + std::to_string(status);
}

}  // namespace

std::vector<std::string> macos_open_argv(const std::string& url, const std::optional<std::string>& application) {
  // An application named kInAppBrowser is treated like none, so open gets no -a.
  if (!application || *application == kInAppBrowser) return {"/usr/bin/open", url};
  return {"/usr/bin/open", "-a", *application, url};
}

std::vector<std::string> linux_open_argv(const std::string& url) { return {"xdg-open", url}; }

std::vector<std::string> open_url_argv(const std::string& url, const std::optional<std::string>& application) {
#ifdef __APPLE__
  return macos_open_argv(url, application);
#else
  (void)application;
  return linux_open_argv(url);
#endif
}

Status run_opener(const std::vector<std::string>& argv, const std::string& target, std::chrono::milliseconds watch) {
  const auto failed = [&](const std::string& why) { return Error{"Could not open " + target + ": " + why}; };
  if (argv.empty()) return failed("no opener");
  const std::string& tool = argv.front();
  // Checked before spawning, so a missing tool gets its own message instead of spawn_watched's
  // errno text.
  if (!find_program(tool)) return failed(tool + " was not found (it is not installed, or not on PATH)");
  auto launch = spawn_watched(argv, watch);
  if (!launch) return failed(launch.error().message);
  switch (launch->outcome) {
    // An opener still running when the watch ends counts as success.
    case Launch::Outcome::StillRunning:
      return {};
    case Launch::Outcome::Exited:
      if (launch->code == 0) return {};
      // For example, xdg-open exiting with 3 yields "Could not open <target>: xdg-open: no
      // application is set up to open it (exit status 3)".
      return failed(exit_reason(tool, launch->code));
    case Launch::Outcome::Killed:
      return failed(tool + " was ended by signal " + std::to_string(launch->code));
  }
  return {};
}

}  // namespace quillet::platform
