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
  // '?' and hash its '#', and each is empty when the component is. href() is the stored
  // serialisation; the others return copies (the *_view() accessors below do not copy).
  const std::string& href() const { return href_; }
  std::string origin() const;  // "null" for opaque origins
  std::string protocol() const { return std::string(href_, 0, scheme_end_ + 1); }
  std::string username() const { return std::string(username_view()); }
  std::string password() const { return std::string(password_view()); }
  std::string host() const;                                              // hostname plus ":port" when a port is set
  std::string hostname() const { return std::string(hostname_view()); }  // empty without a host
  std::string port() const;                                              // empty when absent or the scheme's default
  std::string pathname() const { return std::string(pathname_view()); }
  std::string search() const;
  std::string hash() const;

  // The parsed record itself.
  std::string scheme() const { return std::string(scheme_view()); }
  bool has_host() const { return host_kind_ != HostKind::none; }
  HostKind host_kind() const { return host_kind_; }
  std::optional<uint16_t> port_number() const { return port_; }
  bool has_opaque_path() const { return opaque_path_; }
  std::optional<std::string> query() const;
  std::optional<std::string> fragment() const;
  bool is_special() const { return special_; }

  // The components as views into href(): valid while this Url lives unchanged.
  std::string_view scheme_view() const { return view(0, scheme_end_); }
  std::string_view username_view() const;
  std::string_view password_view() const;
  std::string_view hostname_view() const { return view(host_start_, host_end_); }
  std::string_view pathname_view() const { return view(path_start_, path_end()); }
  std::optional<std::string_view> query_view() const;
  std::optional<std::string_view> fragment_view() const;

  friend bool operator==(const Url& a, const Url& b) = default;

 private:
  friend class Parser;
  static constexpr uint32_t kAbsent = UINT32_MAX;

  std::string_view view(uint32_t begin, uint32_t end) const {
    return std::string_view(href_).substr(begin, end - begin);
  }
  uint32_t path_end() const;

  // The serialisation, with each component's place in it:
  //   scheme ":" ["//" [username [":" password] "@"] hostname [":" port]] ["/."] path ["?" query] ["#" fragment]
  // Without a host, username_end_ = host_start_ = host_end_ = scheme_end_ + 1. The "/."
  // keeps a path that starts with an empty segment from reading as an authority.
  std::string href_ = ":";
  uint32_t scheme_end_ = 0;    // the ':'
  uint32_t username_end_ = 1;  // credentials are there when host_start_ > scheme_end_ + 3
  uint32_t host_start_ = 1;    // after "//" or the credentials' '@'
  uint32_t host_end_ = 1;
  uint32_t path_start_ = 1;            // after the port, or after the "/." guard
  uint32_t query_start_ = kAbsent;     // the '?'
  uint32_t fragment_start_ = kAbsent;  // the '#'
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
