#pragma once
// The page's home address, and navigation back to it with a cache-busting timestamp.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::shell {
class App;
}

namespace quillet::app {

// `home` is HOME_URL throughout: the page's home address on the front-end origin (the
// service's web host in a release build, the local development server in a
// development build), handed in from the program's configuration.

// `home` followed by "&t=" (or "?t=" when it has no "?") and the whole seconds since
// the Unix epoch at `now`; 0 before the epoch.
std::string fresh_home_url_for(std::string_view home, std::chrono::system_clock::time_point now);
std::string fresh_home_url(std::string_view home);

// The host of an absolute URL, or none when it does not parse or has no host.
std::optional<std::string> host_of(std::string_view url);

// Navigates the window `main` to a fresh home address, then shows it top right.
void go_home(shell::App& app, const std::string& home);

}  // namespace quillet::app
