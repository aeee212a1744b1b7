/*
 * Builds URL patterns from per-component pattern strings and tests URLs against them. from_origin
 * splits an origin text into components and passes them to from_components. from_components
 * refuses group syntax and rewrites each literal component the way the URL parser serialises it,
 * so literal text compares byte for byte with a parsed URL's parts. test then needs
 * component_matches, a glob matcher with '*' and '\' escapes, to succeed on all eight components.
 */
#include "util/url/pattern.hpp"

#include <optional>

#include "util/url/encode_sets.hpp"

namespace quillet::url {
namespace {

// Any '*' counts, escaped or not.
bool has_wildcard(std::string_view pattern) { return pattern.find('*') != std::string_view::npos; }

// Refuses '(', ')', '{', '}' and a ':' followed by a letter, '_' or '$'. The byte after a '\' is
// skipped, so "\(" passes.
Status check_syntax(std::string_view name, std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '(' || c == ')' || c == '{' || c == '}' ||
        (c == ':' && i + 1 < pattern.size() &&
         ((pattern[i + 1] >= 'a' && pattern[i + 1] <= 'z') || (pattern[i + 1] >= 'A' && pattern[i + 1] <= 'Z') ||
          pattern[i + 1] == '_' || pattern[i + 1] == '$')))
      return Error{"unsupported syntax in the " + std::string(name) + " pattern \"" + std::string(pattern) + "\""};
  }
  return {};
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Encodes the literal parts of a pattern with `set`, leaving "*" and escapes intact.
std::string encode_literals(std::string_view pattern, const detail::ByteSet& set) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '*') {
      out += c;
    } else if (c == '\\' && i + 1 < pattern.size()) {
      out += c;
      out += pattern[++i];
    } else {
      detail::append_encoded(out, static_cast<unsigned char>(c), set);
    }
  }
  return out;
}

}  // namespace

// On a mismatch, the last '*' swallows one more value byte and matching resumes just after that
// star. Trace "a*c" on "abbc": 'a' matches, and '*' records p=2 and v=1. Then 'c' fails on each
// 'b' and v moves on each time, until 'c' matches the last byte. An empty pattern matches only an
// empty value.
bool component_matches(std::string_view pattern, std::string_view value) {
  size_t p = 0, v = 0;
  std::optional<size_t> star_p, star_v;
  while (v < value.size()) {
    if (p < pattern.size()) {
      if (pattern[p] == '*') {
        star_p = ++p;
        star_v = v;
        continue;
      }
      char literal = pattern[p];
      size_t width = 1;
      // A '\' at the very end of the pattern is a literal backslash.
      if (literal == '\\' && p + 1 < pattern.size()) {
        literal = pattern[p + 1];
        width = 2;
      }
      if (literal == value[v]) {
        p += width;
        ++v;
        continue;
      }
    }
    if (!star_p) return false;
    p = *star_p;
    v = ++*star_v;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<UrlPattern> UrlPattern::from_components(PatternComponents c) {
  const std::pair<std::string_view, const std::string*> all[] = {
      {"protocol", &c.protocol}, {"username", &c.username}, {"password", &c.password},
      {"hostname", &c.hostname}, {"port", &c.port},         {"pathname", &c.pathname},
      {"search", &c.search},     {"hash", &c.hash}};
  for (auto [name, value] : all)
    if (auto status = check_syntax(name, *value); !status) return status.error();

  if (!c.protocol.empty() && c.protocol.back() == ':') c.protocol.pop_back();
  if (!has_wildcard(c.protocol)) {
    c.protocol = lower_ascii(c.protocol);
    // Round-tripping through the parser rejects text no scheme can hold. For "a/b" the parse finds
    // no scheme and fails for want of a base.
    auto probe = parse(c.protocol + "://x");
    if (!probe || probe->scheme() != c.protocol) return Error{"invalid protocol pattern \"" + c.protocol + "\""};
  }
  // "*" is not a special scheme, so a wildcard protocol takes the non-special host and path rules
  // below.
  const bool special = is_special_scheme(c.protocol);

  // Only a literal hostname goes through the host parser; one holding '*' or '\' is just
  // lower-cased.
  if (!has_wildcard(c.hostname) && c.hostname.find('\\') == std::string::npos) {
    if (!c.hostname.empty()) {
      auto host = parse_host(c.hostname, !special);
      if (!host) return Error{"invalid hostname pattern \"" + c.hostname + "\": " + host.error().message};
      c.hostname = std::move(host->text);
    }
  } else {
    c.hostname = lower_ascii(c.hostname);
  }

  if (!has_wildcard(c.port) && !c.port.empty()) {
    // Short-circuiting keeps std::stoul away from empty or non-digit text. Example: "0443" with
    // protocol "https" reads as 443, the default, so the pattern becomes "" and matches only URLs
    // with the port omitted.
    if (c.port.size() > 5 || c.port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(c.port) > 65535)
      return Error{"invalid port pattern \"" + c.port + "\""};
    auto number = static_cast<uint16_t>(std::stoul(c.port));
    auto fallback = default_port(c.protocol);
    c.port = (fallback && *fallback == number) ? std::string() : std::to_string(number);
  }

  // The parser itself writes a literal absolute path of a special protocol, resolving dot segments
  // and encoding bytes as a parsed URL would: "/a/../b" becomes "/b".
  if (!c.pathname.empty() && c.pathname.front() == '/' && !has_wildcard(c.pathname) && special) {
    auto probe = parse(c.protocol + "://x" + c.pathname);
    if (!probe) return Error{"invalid pathname pattern \"" + c.pathname + "\""};
    c.pathname = probe->pathname();
  } else {
    c.pathname = encode_literals(c.pathname, detail::kPath);
  }
  if (!c.search.empty() && c.search.front() == '?') c.search.erase(0, 1);
  c.search = encode_literals(c.search, special ? detail::kSpecialQuery : detail::kQuery);
  if (!c.hash.empty() && c.hash.front() == '#') c.hash.erase(0, 1);
  c.hash = encode_literals(c.hash, detail::kFragment);
  c.username = encode_literals(c.username, detail::kUserinfo);
  c.password = encode_literals(c.password, detail::kUserinfo);

  UrlPattern pattern;
  pattern.components_ = std::move(c);
  return pattern;
}

Result<UrlPattern> UrlPattern::from_origin(std::string_view text) {
  size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0)
    return Error{"invalid origin pattern \"" + std::string(text) + "\": expected scheme://host"};
  PatternComponents c;
  c.protocol = std::string(text.substr(0, scheme_end));
  std::string_view rest = text.substr(scheme_end + 3);

  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos)
    return Error{"invalid origin pattern \"" + std::string(text) + "\": credentials are not allowed"};
  // The port follows the last ':' outside an IPv6 literal.
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    c.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  } else {
    c.port.clear();
  }
  c.hostname = std::string(authority);
  if (c.hostname.empty()) return Error{"invalid origin pattern \"" + std::string(text) + "\": empty host"};

  // The hash is split off before the query, so a '?' after '#' belongs to the hash.
  size_t hash_at = rest.find('#');
  std::optional<std::string_view> hash;
  if (hash_at != std::string_view::npos) {
    hash = rest.substr(hash_at + 1);
    rest = rest.substr(0, hash_at);
  }
  size_t query_at = rest.find('?');
  std::optional<std::string_view> search;
  if (query_at != std::string_view::npos) {
    search = rest.substr(query_at + 1);
    rest = rest.substr(0, query_at);
  }
  c.pathname = (rest.empty() || rest == "/") ? "*" : std::string(rest);
  c.search = search ? std::string(*search) : "*";
  c.hash = hash ? std::string(*hash) : "*";
  return from_components(std::move(c));
}

// An absent query or fragment is compared as "", so search "" matches both an empty and an absent
// query.
bool UrlPattern::test(const Url& url) const {
  const auto& c = components_;
  return component_matches(c.protocol, url.scheme_view()) && component_matches(c.username, url.username_view()) &&
         component_matches(c.password, url.password_view()) && component_matches(c.hostname, url.hostname_view()) &&
         component_matches(c.port, url.port()) && component_matches(c.pathname, url.pathname_view()) &&
         component_matches(c.search, url.query_view().value_or(std::string_view())) &&
         component_matches(c.hash, url.fragment_view().value_or(std::string_view()));
}

bool UrlPattern::test(std::string_view url_text) const {
  auto parsed = parse(url_text);
  return parsed && test(*parsed);
}

}  // namespace quillet::url
