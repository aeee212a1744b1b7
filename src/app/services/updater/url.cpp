/*
 * Wraps the util/url parser, keeping only the serialised URL and its scheme and passing parser
 * errors through.
 */
#include "app/services/updater/url.hpp"

#include "util/url/url.hpp"

namespace quillet::app::services::updater {

Result<ParsedUrl> parse_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return parsed.error();
  return ParsedUrl{parsed->href(), parsed->scheme()};
}

}  // namespace quillet::app::services::updater
