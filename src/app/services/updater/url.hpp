#pragma once
// The updater's one door to URL parsing. libcurl's URL API stands in for now; the
// project's own URL parser will take over behind the same two functions.

#include <string>
#include <string_view>

#include "util/core/result.hpp"

namespace quillet::app::services::updater {

struct ParsedUrl {
  std::string text;    // the serialised absolute URL
  std::string scheme;  // lower case
};

// Parses an absolute URL; fails with the parser's message.
Result<ParsedUrl> parse_url(std::string_view text);

}  // namespace quillet::app::services::updater
