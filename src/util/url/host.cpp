// Host parsing: IPv6, IPv4 (with its octal, hex and short forms), opaque hosts and
// domains through UTS #46 (ICU) with an ASCII fast path.

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>

#include "util/url/encode_sets.hpp"
#include "util/url/host_detail.hpp"
#include "util/url/url.hpp"

namespace quillet::url {
namespace {

using detail::hex_value;

bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain(unsigned char c) { return is_forbidden_host(c) || c <= 0x1f || c == '%' || c == 0x7f; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// IPv4 number parser: decimal, "0x" hex or leading-zero octal; nullopt on failure.
// Values beyond 32 bits saturate, which the caller rejects all the same.
std::optional<uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : part) {
    int digit = hex_value(c);
    if (digit < 0 || digit >= radix || (radix != 16 && !(c >= '0' && c <= '9'))) return std::nullopt;
    value = value * radix + digit;
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // saturate
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  if (domain.empty()) return false;
  if (domain.back() == '.') {
    domain.remove_suffix(1);
    if (domain.empty()) return false;  // "." alone: one empty part
  }
  size_t dot = domain.rfind('.');
  std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return parse_ipv4_number(last).has_value();
}

Result<uint32_t> parse_ipv4(std::string_view input) {
  std::array<uint64_t, 4> numbers{};
  size_t count = 0;
  if (!input.empty() && input.back() == '.') input.remove_suffix(1);
  if (input.empty()) return Error{"invalid IPv4 address"};
  size_t start = 0;
  while (true) {
    size_t dot = input.find('.', start);
    std::string_view part = input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 4) return Error{"invalid IPv4 address"};
    auto number = parse_ipv4_number(part);
    if (!number) return Error{"invalid IPv4 address"};
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return Error{"invalid IPv4 address"};
  if (numbers[count - 1] >= (1ull << (8 * (5 - count)))) return Error{"invalid IPv4 address"};
  uint64_t address = numbers[count - 1];
  for (size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(address);
}

void append_ipv4(std::string& out, uint32_t address) {
  for (int i = 3; i >= 0; --i) {
    const unsigned octet = (address >> (8 * i)) & 0xFF;
    if (octet >= 100) out += static_cast<char>('0' + octet / 100);
    if (octet >= 10) out += static_cast<char>('0' + octet / 10 % 10);
    out += static_cast<char>('0' + octet % 10);
    if (i != 0) out += '.';
  }
}

Result<std::array<uint16_t, 8>> parse_ipv6(std::string_view input) {
  const Error invalid{"invalid IPv6 address"};
  std::array<uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  const size_t n = input.size();
  auto at = [&](size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return invalid;
    if (at(p) == ':') {
      if (compress != -1) return invalid;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return invalid;
      p -= length;
      if (piece > 6) return invalid;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return invalid;
        }
        if (at(p) == -1 || !(at(p) >= '0' && at(p) <= '9')) return invalid;
        while (at(p) >= '0' && at(p) <= '9') {
          int number = at(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return invalid;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return invalid;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return invalid;
    } else if (at(p) != -1) {
      return invalid;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid;
  }
  return address;
}

void append_ipv6(std::string& out, const std::array<uint16_t, 8>& address) {
  // Compress the first longest run of two or more zero pieces.
  int best = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '[';
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (address[i] >> shift) & 15;
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
}

// Each byte of an ASCII domain that UTS #46 only lower-cases, mapped to its lower case;
// 0 for the rest (non-ASCII, '%', the forbidden domain code points), which take the
// full path.
constexpr std::array<char, 256> kPlainDomainByte = [] {
  std::array<char, 256> map{};
  for (int c = 0x21; c < 0x7f; ++c) map[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (unsigned char c : std::string_view("#%/:<>?@[\\]^|")) map[c] = 0;
  return map;
}();

// The common case: an ASCII domain without Punycode labels, percent signs or forbidden
// code points, where UTS #46 only lower-cases. Appends it lowered and returns true, or
// leaves `out` as it was and returns false.
bool append_plain_domain(std::string& out, std::string_view input) {
  const size_t start = out.size();
  out.resize(start + input.size());
  char* to = out.data() + start;
  bool label_start = true;
  for (size_t i = 0; i < input.size(); ++i) {
    const char mapped = kPlainDomainByte[static_cast<unsigned char>(input[i])];
    const bool punycode = label_start && mapped == 'x' && input.size() - i >= 4 && ascii_lower(input[i + 1]) == 'n' &&
                          input[i + 2] == '-' && input[i + 3] == '-';
    if (mapped == 0 || punycode) {
      out.resize(start);
      return false;
    }
    to[i] = mapped;
    label_start = mapped == '.';
  }
  return true;
}

bool needs_idna(std::string_view domain) {
  for (unsigned char c : domain)
    if (c >= 0x80) return true;
  // A label starting with "xn--" must be checked as Punycode.
  size_t start = 0;
  while (start <= domain.size()) {
    if (domain.size() - start >= 4 && ascii_lower(domain[start]) == 'x' && ascii_lower(domain[start + 1]) == 'n' &&
        domain[start + 2] == '-' && domain[start + 3] == '-')
      return true;
    size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

}  // namespace

namespace {

// UTS #46 the way the URL Standard applies it: non-transitional, CheckBidi and
// CheckJoiners on, UseSTD3ASCIIRules off. ICU always applies the hyphen and DNS length
// checks, which the Standard turns off (CheckHyphens=false, VerifyDnsLength=false), so
// those error bits are ignored.
constexpr uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// One converter for the process: ICU's UTS #46 object is immutable and thread-safe
// once opened. Null when ICU could not open it (its data missing), which makes every
// non-ASCII domain fail rather than be passed through unchecked.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, IdnaCloser> opened(uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status));
    if (U_FAILURE(status)) opened.reset();
    return opened;
  }();
  return idna.get();
}

using IdnaFunction = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

// Runs one of ICU's UTF-8 name conversions, growing the output once if needed.
std::optional<std::string> convert_name(IdnaFunction convert, std::string_view name, bool strict) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || name.size() > static_cast<size_t>(INT32_MAX / 4)) return std::nullopt;
  std::string out(name.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = convert(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    if (strict && (info.errors & ~kIgnoredErrors) != 0) return std::nullopt;
    out.resize(static_cast<size_t>(length));
    return out;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (!needs_idna(domain)) {
    // ASCII without Punycode labels: UTS #46 reduces to lower-casing here.
    result.reserve(domain.size());
    for (char c : domain) result += ascii_lower(c);
  } else {
    if (domain.find('\0') != std::string_view::npos) return Error{"invalid domain character"};
    auto converted = convert_name(uidna_nameToASCII_UTF8, domain, /*strict=*/true);
    if (!converted) return Error{"invalid international domain name"};
    result = std::move(*converted);
  }
  if (result.empty()) return Error{"empty host"};
  for (unsigned char c : result)
    if (is_forbidden_domain(c)) return Error{"invalid domain character"};
  return result;
}

std::string domain_to_unicode(std::string_view domain) {
  if (!needs_idna(domain)) {
    std::string lowered;
    lowered.reserve(domain.size());
    for (char c : domain) lowered += ascii_lower(c);
    return lowered;
  }
  // Errors do not fail the conversion: labels that do not decode stay as they were,
  // which is what ICU returns for them.
  auto converted = convert_name(uidna_nameToUnicodeUTF8, domain, /*strict=*/false);
  return converted ? *converted : std::string(domain);
}

namespace detail {

Result<HostKind> append_host(std::string& out, std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return Error{"invalid IPv6 address"};
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return address.error();
    append_ipv6(out, *address);
    return HostKind::ipv6;
  }
  if (opaque) {
    for (unsigned char c : input)
      if (is_forbidden_host(c)) return Error{"invalid host character"};
    detail::append_encoded(out, input, detail::kC0Control);
    return HostKind::opaque;
  }
  if (input.empty()) return Error{"empty host"};
  const size_t start = out.size();
  std::string converted;
  std::string_view ascii;
  if (append_plain_domain(out, input)) {
    ascii = std::string_view(out).substr(start);
  } else {
    auto result = input.find('%') == std::string_view::npos ? domain_to_ascii(input)
                                                            : domain_to_ascii(detail::percent_decode(input));
    if (!result) return result.error();
    converted = std::move(*result);
    ascii = converted;
  }
  if (ends_in_a_number(ascii)) {
    auto address = parse_ipv4(ascii);
    out.resize(start);
    if (!address) return address.error();
    append_ipv4(out, *address);
    return HostKind::ipv4;
  }
  if (!converted.empty()) out += converted;
  return HostKind::domain;
}

}  // namespace detail

Result<ParsedHost> parse_host(std::string_view input, bool opaque) {
  std::string text;
  auto kind = detail::append_host(text, input, opaque);
  if (!kind) return kind.error();
  return ParsedHost{std::move(text), *kind};
}

}  // namespace quillet::url
