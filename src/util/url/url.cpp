// The basic URL parser's state machine and the serialiser.

#include "util/url/url.hpp"

#include <algorithm>

#include "util/url/encode_sets.hpp"

namespace quillet::url {

using detail::append_encoded;

namespace {

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(int c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) length = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) length = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) length = 4, cp = c & 0x07;
    else return false;
    if (i + length > n) return false;
    for (size_t k = 1; k < length; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((length == 2 && cp < 0x80) || (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

// One replacement character per invalid sequence, so every later step sees scalar
// values only (as a UTF-16 caller would after its conversion).
std::string replace_invalid_utf8(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // Find the longest valid prefix from i, one code point at a time.
    size_t length = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0xC0 && c < 0xE0) length = 2;
    else if (c >= 0xE0 && c < 0xF0) length = 3;
    else if (c >= 0xF0 && c < 0xF8) length = 4;
    if (i + length <= s.size() && is_valid_utf8(s.substr(i, length))) {
      out.append(s.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

}  // namespace

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

class Parser {
 public:
  static Result<Url> run(std::string_view raw, const Url* base);

 private:
  enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host,
    port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment
  };

  static size_t segment_count(const std::string& path) {
    return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
  }
  static std::string_view first_segment(const std::string& path) {
    if (path.empty()) return {};
    size_t end = path.find('/', 1);
    return std::string_view(path).substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  static void shorten_path(Url& url) {
    if (url.scheme_ == "file" && segment_count(url.path_) == 1 &&
        is_normalized_windows_drive_letter(first_segment(url.path_)))
      return;
    size_t slash = url.path_.rfind('/');
    if (slash != std::string::npos) url.path_.erase(slash);
  }
  static void set_host(Url& url, ParsedHost host) {
    url.host_ = std::move(host.text);
    url.host_kind_ = host.kind;
  }
  static void copy_authority(Url& url, const Url& base) {
    url.username_ = base.username_;
    url.password_ = base.password_;
    url.host_ = base.host_;
    url.host_kind_ = base.host_kind_;
    url.port_ = base.port_;
  }
};

Result<Url> Parser::run(std::string_view raw, const Url* base) {
  // Strip leading and trailing C0 controls and spaces; drop every tab and newline.
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
  std::string cleaned;
  std::string_view in = raw;
  if (in.find_first_of("\t\n\r") != std::string_view::npos) {
    cleaned.reserve(in.size());
    for (char c : in)
      if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    in = cleaned;
  }
  bool ascii = std::none_of(in.begin(), in.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (!ascii && !is_valid_utf8(in)) {
    cleaned = replace_invalid_utf8(in);
    in = cleaned;
  }

  Url url;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  State state = State::scheme_start;
  const ptrdiff_t n = static_cast<ptrdiff_t>(in.size());
  ptrdiff_t p = 0;
  auto remaining_starts_with = [&](char c) { return p + 1 < n && in[p + 1] == c; };

  for (;;) {
    const int c = (p >= 0 && p < n) ? static_cast<unsigned char>(in[p]) : kEof;
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer += lower(c);
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(c);
        } else if (c == ':') {
          url.scheme_ = std::move(buffer);
          buffer.clear();
          url.special_ = is_special_scheme(url.scheme_);
          if (url.scheme_ == "file") {
            state = State::file;
          } else if (url.special_ && base != nullptr && base->scheme_ == url.scheme_) {
            state = State::special_relative_or_authority;
          } else if (url.special_) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with('/')) {
            state = State::path_or_authority;
            ++p;
          } else {
            url.opaque_path_ = true;
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          p = -1;
        }
        break;

      case State::no_scheme:
        if (base == nullptr || (base->opaque_path_ && c != '#')) return Error{"relative URL without a base"};
        if (base->opaque_path_ && c == '#') {
          url.scheme_ = base->scheme_;
          url.special_ = base->special_;
          url.path_ = base->path_;
          url.opaque_path_ = true;
          url.query_ = base->query_;
          url.fragment_.emplace();
          state = State::fragment;
        } else if (base->scheme_ != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && remaining_starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        url.scheme_ = base->scheme_;
        url.special_ = base->special_;
        if (c == '/' || (url.special_ && c == '\\')) {
          state = State::relative_slash;
        } else {
          copy_authority(url, *base);
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::fragment;
          } else if (c != kEof) {
            url.query_.reset();
            shorten_path(url);
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (url.special_ && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          copy_authority(url, *base);
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining_starts_with('/')) ++p;
        else --p;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char bc : buffer) {
            if (bc == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password_ : url.username_, static_cast<unsigned char>(bc),
                           detail::kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special_ && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return Error{"missing host after credentials"};
          p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return Error{"empty host"};
          auto host = parse_host(buffer, !url.special_);
          if (!host) return host.error();
          set_host(url, std::move(*host));
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special_ && c == '\\')) {
          --p;
          if (url.special_ && buffer.empty()) return Error{"empty host"};
          if (buffer.empty()) {
            url.host_.clear();
            url.host_kind_ = HostKind::empty;
          } else {
            auto host = parse_host(buffer, !url.special_);
            if (!host) return host.error();
            set_host(url, std::move(*host));
          }
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special_ && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              if (port > 65535) return Error{"invalid port number"};
            }
            auto fallback = default_port(url.scheme_);
            if (fallback && *fallback == port) url.port_.reset();
            else url.port_ = static_cast<uint16_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return Error{"invalid port number"};
        }
        break;

      case State::file:
        url.scheme_ = "file";
        url.special_ = true;
        url.host_.clear();
        url.host_kind_ = HostKind::empty;
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base != nullptr && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.host_kind_ = base->host_kind_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::fragment;
          } else if (c != kEof) {
            url.query_.reset();
            if (!starts_with_windows_drive_letter(in.substr(static_cast<size_t>(p)))) shorten_path(url);
            else url.path_.clear();
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base != nullptr && base->scheme_ == "file") {
            url.host_ = base->host_;
            url.host_kind_ = base->host_kind_;
            if (!starts_with_windows_drive_letter(in.substr(static_cast<size_t>(p))) &&
                is_normalized_windows_drive_letter(first_segment(base->path_))) {
              url.path_ += '/';
              url.path_ += first_segment(base->path_);
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            state = State::path;  // the buffer is kept and becomes the first segment
          } else if (buffer.empty()) {
            url.host_.clear();
            url.host_kind_ = HostKind::empty;
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, !url.special_);
            if (!host) return host.error();
            if (host->text == "localhost") {
              url.host_.clear();
              url.host_kind_ = HostKind::empty;
            } else {
              set_host(url, std::move(*host));
            }
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (url.special_) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query_.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment_.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (c == kEof || c == '/' || (url.special_ && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (url.special_ && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path_ += '/';
          } else if (is_single_dot(buffer) && !slash) {
            url.path_ += '/';
          } else if (!is_single_dot(buffer)) {
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path_ += '/';
            url.path_ += buffer;
          }
          buffer.clear();
          if (c == '?') {
            url.query_.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), detail::kPath);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url.query_.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment_.emplace();
          state = State::fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment would be lost on a round trip.
          if (remaining_starts_with('?') || remaining_starts_with('#')) url.path_ += "%20";
          else url.path_ += ' ';
        } else if (c != kEof) {
          append_encoded(url.path_, static_cast<unsigned char>(c), detail::kC0Control);
        }
        break;

      case State::query:
        if (c == '#') {
          url.fragment_.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          append_encoded(*url.query_, static_cast<unsigned char>(c),
                         url.special_ ? detail::kSpecialQuery : detail::kQuery);
        }
        break;

      case State::fragment:
        if (c != kEof) append_encoded(*url.fragment_, static_cast<unsigned char>(c), detail::kFragment);
        break;
    }
    if (p >= n) break;
    ++p;
  }
  return url;
}

Result<Url> parse(std::string_view input, const Url* base) { return Parser::run(input, base); }

std::string Url::href() const {
  std::string out;
  out.reserve(scheme_.size() + host_.size() + path_.size() + 16 + (query_ ? query_->size() + 1 : 0) +
              (fragment_ ? fragment_->size() + 1 : 0));
  out += scheme_;
  out += ':';
  if (host_kind_ != HostKind::none) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += host_;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
    out += "/.";  // keeps an empty first segment from reading as an authority
  }
  out += path_;
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = parse(path_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string out = scheme_ + "://" + host_;
    if (port_) out += ':' + std::to_string(*port_);
    return out;
  }
  return "null";
}

std::string Url::host() const {
  if (host_kind_ == HostKind::none) return {};
  if (!port_) return host_;
  return host_ + ':' + std::to_string(*port_);
}

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::search() const {
  if (!query_ || query_->empty()) return {};
  return '?' + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return {};
  return '#' + *fragment_;
}

std::optional<std::string> host_of(std::string_view url_text) {
  auto parsed = parse(url_text);
  if (!parsed || !parsed->has_host()) return std::nullopt;
  return parsed->hostname();
}

}  // namespace quillet::url
