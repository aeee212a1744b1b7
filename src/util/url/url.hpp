#pragma once
// WHATWG URL parsing and serialisation: the basic URL parser for special and
// non-special schemes, file URLs, opaque paths, IPv4/IPv6 and IDNA hosts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/core/result.hpp"

namespace quillet::url {

enum class HostKind : uint8_t { none, domain, ipv4, ipv6, opaque, empty };

class Url {
 public:
  // Getters named and shaped like the URL API: protocol keeps its ':', search its
  // '?' and hash its '#', and each is empty when the component is.
  std::string href() const;
  std::string origin() const;  // "null" for opaque origins
  std::string protocol() const { return scheme_ + ':'; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;             // hostname plus ":port" when a port is set
  const std::string& hostname() const { return host_; }  // empty without a host
  std::string port() const;             // empty when absent or the scheme's default
  const std::string& pathname() const { return path_; }
  std::string search() const;
  std::string hash() const;

  // The parsed record itself.
  const std::string& scheme() const { return scheme_; }
  bool has_host() const { return host_kind_ != HostKind::none; }
  HostKind host_kind() const { return host_kind_; }
  std::optional<uint16_t> port_number() const { return port_; }
  bool has_opaque_path() const { return opaque_path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool is_special() const { return special_; }

  friend bool operator==(const Url& a, const Url& b) = default;

 private:
  friend class Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;  // serialised host
  std::string path_;  // opaque text, or "/seg" per segment ("" for no segments)
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::optional<uint16_t> port_;
  HostKind host_kind_ = HostKind::none;
  bool opaque_path_ = false;
  bool special_ = false;
};

// Parses `input` against an optional base URL. Fails with a short reason.
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme, or nullopt ("file" and non-special schemes).
std::optional<uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// Host parser of the standard: `opaque` for hosts of non-special URLs. Returns the
// serialised host and its kind.
struct ParsedHost {
  std::string text;
  HostKind kind = HostKind::domain;
};
Result<ParsedHost> parse_host(std::string_view input, bool opaque);

// Domain to ASCII with the standard's UTS #46 settings (not strict): non-transitional,
// CheckBidi and CheckJoiners on, CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength
// off, then the standard's forbidden domain code points.
Result<std::string> domain_to_ascii(std::string_view domain);

// Domain to Unicode with the same settings, for showing a host to a person: Punycode
// labels decoded, ASCII lower-cased; a label that does not decode is kept as given.
std::string domain_to_unicode(std::string_view domain);

// Convenience: the serialised host name of an absolute URL, or nullopt when the text
// does not parse or has no host.
std::optional<std::string> host_of(std::string_view url_text);

}  // namespace quillet::url
