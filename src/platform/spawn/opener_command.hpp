#pragma once
// The system tools that open a URL (or a folder) in its default application: their
// argument vectors, and running one so that a failure it reports is not lost.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/core/result.hpp"

namespace quillet::platform {

// The page's name for "the default application" on platforms with an in-app browser.
inline constexpr const char* kInAppBrowser = "inAppBrowser";

// macOS: "/usr/bin/open" [-a app] url. No application and "inAppBrowser" both mean
// the default application.
std::vector<std::string> macos_open_argv(const std::string& url, const std::optional<std::string>& application);

// Linux: "xdg-open" url. xdg-open has no way to pick an application, and running a
// page-supplied program name is not something we want, so the default one is used.
std::vector<std::string> linux_open_argv(const std::string& url);

// The one for the platform this is built for.
std::vector<std::string> open_url_argv(const std::string& url, const std::optional<std::string>& application);

// How long the opener is watched. Openers that hand the target to a running
// application end well within it; one that fails (no application for the target, a
// broken desktop set-up) does too. One that runs the application itself in the
// foreground is still running at the end, and that counts as opened: nothing more can
// be known without holding the caller until the user closes the application.
inline constexpr std::chrono::milliseconds kOpenerWatch{2000};

// Runs `argv` (an opener's argument vector for `target`) and watches it for `watch`.
// Fails with "Could not open {target}: " and the reason when the opener is missing,
// cannot start, or ends with a failure status or a signal within the watch.
Status run_opener(const std::vector<std::string>& argv, const std::string& target,
                  std::chrono::milliseconds watch = kOpenerWatch);

}  // namespace quillet::platform
