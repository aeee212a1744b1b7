#pragma once
// The updater's one door to URL parsing (the WHATWG parser of util/url).

#include <string>
#include <string_view>

#include "util/core/result.hpp"

namespace quillet::app::services::updater {

struct ParsedUrl {
  std::string text;    // the serialised absolute URL (braces in the path percent-encoded)
  std::string scheme;  // lower case, without ':'
};

// Parses an absolute URL; fails with the parser's message.
Result<ParsedUrl> parse_url(std::string_view text);

}  // namespace quillet::app::services::updater
