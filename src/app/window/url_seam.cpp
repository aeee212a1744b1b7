#include "app/window/url_seam.hpp"

#include "util/url/url.hpp"

namespace quillet::app {

bool url_parses(std::string_view text) { return url::parse(text).ok(); }

std::optional<std::string> url_host(std::string_view text) {
  auto parsed = url::parse(text);
  // An empty host (file:///x) is no host to compare against.
  if (!parsed || !parsed->has_host() || parsed->hostname().empty()) return std::nullopt;
  return parsed->hostname();
}

}  // namespace quillet::app
