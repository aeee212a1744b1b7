#pragma once
// The two URL questions home navigation and the tray ask. Kept behind one seam so the
// parser that answers them can change without touching the callers.

#include <optional>
#include <string>
#include <string_view>

namespace quillet::app {

// Whether `text` parses as an absolute URL.
bool url_parses(std::string_view text);
// The host of an absolute URL as the parser serialises it; none when it does not
// parse or has no host.
std::optional<std::string> url_host(std::string_view text);

}  // namespace quillet::app
