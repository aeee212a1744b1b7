// Host parsing: IPv6, IPv4 (with its octal, hex and short forms), opaque hosts and
// domains through UTS #46 (libidn2) with an ASCII fast path.

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>
#include <cstdlib>
#include <memory>
#include <optional>

#include "util/url/encode_sets.hpp"
#include "util/url/url.hpp"

namespace quillet::url {
namespace {

using detail::hex_value;

bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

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
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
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

std::string serialize_ipv4(uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i != 0) out += '.';
  }
  return out;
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
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return invalid;
        }
        if (at(p) == -1 || !(at(p) >= '0' && at(p) <= '9')) return invalid;
        while (at(p) >= '0' && at(p) <= '9') {
          int number = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return invalid;
          else ipv4_piece = ipv4_piece * 10 + number;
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

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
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
  std::string out = "[";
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
  return out;
}

bool needs_idna(std::string_view domain) {
  for (unsigned char c : domain)
    if (c >= 0x80) return true;
  // A label starting with "xn--" must be checked as Punycode.
  size_t start = 0;
  while (start <= domain.size()) {
    if (domain.size() - start >= 4 && ascii_lower(domain[start]) == 'x' &&
        ascii_lower(domain[start + 1]) == 'n' && domain[start + 2] == '-' && domain[start + 3] == '-')
      return true;
    size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

namespace {

// RFC 3492 encoding of one label given as UTF-8 (already mapped and valid).
std::optional<std::string> punycode_encode(std::string_view utf8) {
  std::vector<uint32_t> code_points;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + length > utf8.size()) return std::nullopt;
    uint32_t cp = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    code_points.push_back(cp);
    i += length;
  }
  constexpr uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  auto adapt = [](uint32_t delta, uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
      delta /= kBase - kTmin;
      k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
  };
  auto digit = [](uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  std::string out;
  for (uint32_t cp : code_points)
    if (cp < 0x80) out += static_cast<char>(cp);
  const uint32_t basic = static_cast<uint32_t>(out.size());
  uint32_t handled = basic;
  if (basic > 0) out += '-';
  uint32_t n = 0x80, delta = 0, bias = 72;
  while (handled < code_points.size()) {
    uint32_t m = UINT32_MAX;
    for (uint32_t cp : code_points)
      if (cp >= n && cp < m) m = cp;
    if ((m - n) > (UINT32_MAX - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (uint32_t cp : code_points) {
      if (cp < n && ++delta == 0) return std::nullopt;
      if (cp == n) {
        uint32_t q = delta;
        for (uint32_t k = kBase;; k += kBase) {
          uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
          if (q < t) break;
          out += digit(t + (q - t) % (kBase - t));
          q = (q - t) / (kBase - t);
        }
        out += digit(q);
        bias = adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

int idn2_ascii(const std::string& input, std::string& output) {
  char* raw = nullptr;
  int rc = idn2_to_ascii_8z(input.c_str(), &raw, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  std::unique_ptr<char, FreeDeleter> owned(raw);
  if (rc == IDN2_OK && owned) output = owned.get();
  return rc;
}

bool is_hyphen_error(int rc) { return rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND; }

// libidn2 always applies the IDNA2008 hyphen rules, which the URL Standard turns off
// (CheckHyphens=false). For such a label, map it with a neutral character on either
// side (so the hyphens sit inside), take the mapped text back and encode it ourselves.
std::optional<std::string> label_without_hyphen_rules(std::string_view label) {
  std::string wrapped;
  if (idn2_ascii("0" + std::string(label) + "0", wrapped) != IDN2_OK) return std::nullopt;
  std::string mapped;
  if (wrapped.rfind("xn--", 0) == 0) {
    char* raw = nullptr;
    int rc = idn2_to_unicode_8z8z(wrapped.c_str(), &raw, 0);
    std::unique_ptr<char, FreeDeleter> owned(raw);
    if (rc != IDN2_OK || !owned) return std::nullopt;
    mapped = owned.get();
  } else {
    mapped = wrapped;
  }
  if (mapped.size() < 2 || mapped.front() != '0' || mapped.back() != '0') return std::nullopt;
  mapped = mapped.substr(1, mapped.size() - 2);
  bool ascii = std::all_of(mapped.begin(), mapped.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return mapped;
  auto encoded = punycode_encode(mapped);
  if (!encoded) return std::nullopt;
  return "xn--" + *encoded;
}

bool is_punycode_label(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// An "xn--" label refused for its hyphens only: decode it, redo the hyphen-free
// processing on the Unicode text, and accept it when that gives the label back.
std::optional<std::string> punycode_label_without_hyphen_rules(std::string_view label) {
  std::string lowered;
  for (char c : label) lowered += ascii_lower(c);
  char* raw = nullptr;
  int rc = idn2_to_unicode_8z8z(lowered.c_str(), &raw, 0);
  std::unique_ptr<char, FreeDeleter> owned(raw);
  if (rc != IDN2_OK || !owned) return std::nullopt;
  std::string decoded = owned.get();
  if (std::all_of(decoded.begin(), decoded.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::nullopt;
  auto again = label_without_hyphen_rules(decoded);
  if (!again || *again != lowered) return std::nullopt;
  return again;
}

// Label by label, for domains that libidn2 refuses as a whole only because of its
// hyphen or DNS length rules.
std::optional<std::string> domain_by_labels(std::string_view domain) {
  std::string text(domain);
  for (std::string_view dot : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"})  // 。．｡
    for (size_t at = text.find(dot); at != std::string::npos; at = text.find(dot, at)) text.replace(at, dot.size(), ".");
  std::string out;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string label = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!needs_idna(label)) {
      for (char c : label) out += ascii_lower(c);
    } else {
      std::string ascii;
      int rc = idn2_ascii(label, ascii);
      if (rc == IDN2_OK) {
        out += ascii;
      } else if (is_hyphen_error(rc)) {
        auto fixed = is_punycode_label(label) ? punycode_label_without_hyphen_rules(label)
                                              : label_without_hyphen_rules(label);
        if (!fixed) return std::nullopt;
        out += *fixed;
      } else {
        return std::nullopt;
      }
    }
    if (dot == std::string::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (!needs_idna(domain)) {
    // ASCII without Punycode labels: UTS #46 reduces to lower-casing here.
    result.reserve(domain.size());
    for (char c : domain) result += ascii_lower(c);
  } else {
    std::string input(domain);
    if (input.find('\0') != std::string::npos) return Error{"invalid domain character"};
    int rc = idn2_ascii(input, result);
    if (rc != IDN2_OK) {
      if (!is_hyphen_error(rc) && rc != IDN2_TOO_BIG_DOMAIN) return Error{"invalid international domain name"};
      auto by_labels = domain_by_labels(input);
      if (!by_labels) return Error{"invalid international domain name"};
      result = std::move(*by_labels);
    }
  }
  if (result.empty()) return Error{"empty host"};
  for (unsigned char c : result)
    if (is_forbidden_domain(c)) return Error{"invalid domain character"};
  return result;
}

Result<ParsedHost> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return Error{"invalid IPv6 address"};
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return address.error();
    return ParsedHost{serialize_ipv6(*address), HostKind::ipv6};
  }
  if (opaque) {
    for (unsigned char c : input)
      if (is_forbidden_host(c)) return Error{"invalid host character"};
    std::string out;
    out.reserve(input.size());
    detail::append_encoded(out, input, detail::kC0Control);
    return ParsedHost{std::move(out), HostKind::opaque};
  }
  if (input.empty()) return Error{"empty host"};
  auto ascii = input.find('%') == std::string_view::npos ? domain_to_ascii(input)
                                                        : domain_to_ascii(detail::percent_decode(input));
  if (!ascii) return ascii.error();
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return address.error();
    return ParsedHost{serialize_ipv4(*address), HostKind::ipv4};
  }
  return ParsedHost{std::move(*ascii), HostKind::domain};
}

}  // namespace quillet::url
