#pragma once
// Deep links ("deep-link"): URLs in the application's own scheme handed over by the
// system are broadcast to the page as "deep-link://new-url" and kept, so a page that
// loads later can still ask for the latest ones (get_current).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/plugin.hpp"

namespace quillet::app::services::deep_link {

inline constexpr const char* kNewUrlEvent = "deep-link://new-url";

std::unique_ptr<shell::Plugin> make_plugin();

// One hand-over of URLs from the system, on the main thread: the event with all of
// them, then they replace the current URLs. URLs that do not parse are left out.
void handle_open_urls(shell::App& app, std::vector<std::string> urls);

// The arguments after the program name (args[0]) that are URLs in one of `schemes`
// (compared without regard to case), in order.
std::vector<std::string> urls_in_args(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

// The schemes of the service's settings: {"desktop": {"schemes": [...]}}.
std::vector<std::string> configured_schemes(const shell::Json& config);

// The URL's normalised (serialised) form; nullopt when it does not parse.
std::optional<std::string> normalize(std::string_view text);

}  // namespace quillet::app::services::deep_link
