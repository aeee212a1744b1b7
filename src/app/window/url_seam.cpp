#include "app/window/url_seam.hpp"

#include <algorithm>
#include <cctype>

namespace quillet::app {

namespace {

struct Split {
  std::string scheme;
  std::string_view authority;
  bool has_authority = false;
};

// A narrow reading of absolute URLs: scheme, then "//" authority for hierarchical ones.
std::optional<Split> split(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return std::nullopt;
  }
  Split out;
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    out.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto rest = text.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    out.authority = rest.substr(0, rest.find_first_of("/?#"));
    out.has_authority = true;
  }
  return out;
}

bool is_special(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

std::optional<std::string> host_from_authority(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(0, close + 1);
  } else if (auto port = host.find(':'); port != std::string_view::npos) {
    host = host.substr(0, port);
  }
  std::string lowered(host);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

}  // namespace

bool url_parses(std::string_view text) {
  auto parts = split(text);
  if (!parts) return false;
  if (is_special(parts->scheme)) return parts->has_authority && !parts->authority.empty();
  return true;
}

std::optional<std::string> url_host(std::string_view text) {
  auto parts = split(text);
  if (!parts || !parts->has_authority) return std::nullopt;
  auto host = host_from_authority(parts->authority);
  if (!host || (host->empty() && is_special(parts->scheme))) return std::nullopt;
  return host;
}

}  // namespace quillet::app
