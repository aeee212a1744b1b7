#pragma once
// URL patterns: the part of the URLPattern model the access rules need. A pattern
// holds one pattern string per URL component; within a component "*" matches any run
// of characters and "\" escapes the next character, everything else is literal.
// Named groups, regular-expression groups and modifiers are not supported and are
// refused when a pattern is built.

#include <string>
#include <string_view>
#include <vector>

#include "util/core/result.hpp"
#include "util/url/url.hpp"

namespace quillet::url {

struct PatternComponents {
  std::string protocol = "*";
  std::string username = "*";
  std::string password = "*";
  std::string hostname = "*";
  std::string port = "*";
  std::string pathname = "*";
  std::string search = "*";
  std::string hash = "*";
};

class UrlPattern {
 public:
  // From component patterns, canonicalised as the URLPattern model does: protocol
  // lower case, hostname through the host parser, port numeric with the protocol's
  // default port removed, pathname/search/hash percent-encoded.
  static Result<UrlPattern> from_components(PatternComponents components);

  // From an origin text "scheme://host[:port][/path][?search][#hash]". An absent
  // search, an absent hash and an empty or "/" path become "*"; username and
  // password are "*".
  static Result<UrlPattern> from_origin(std::string_view text);

  bool test(const Url& url) const;
  // A URL that fails to parse is no match.
  bool test(std::string_view url_text) const;

  const PatternComponents& components() const { return components_; }

 private:
  PatternComponents components_;
};

// Matches one component pattern ("*" wildcards, "\" escapes) against a value.
bool component_matches(std::string_view pattern, std::string_view value);

}  // namespace quillet::url
