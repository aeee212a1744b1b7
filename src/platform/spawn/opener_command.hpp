#pragma once
// Argument vectors of the system tools that open a URL in its default application.

#include <optional>
#include <string>
#include <vector>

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

}  // namespace quillet::platform
