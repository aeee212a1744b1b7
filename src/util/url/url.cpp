// The basic URL parser's state machine and the serialiser.

#include "util/url/url.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "util/url/encode_sets.hpp"
#include "util/url/host_detail.hpp"

namespace quillet::url {

using detail::append_encoded;

namespace {

// at() returns this for any index outside the input, so states can test the end like any other
// byte.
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

// Accepts "C:" and "C|"; the normalised form accepts only "C:".
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// A drive letter counts only when it is the whole text or is followed by '/', '\', '?' or '#', so
// "C:x" is not one.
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
    // Bytes 0x80–0xBF and 0xF8 and above cannot lead a sequence and fail here.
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
    // Overlong and surrogate forms show only after decoding. C0 80 decodes to 0, which is below
    // 0x80 for a two-byte form. ED A0 80 decodes to 0xD800.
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
  // The lead byte sets the length to try. A lone continuation byte or an ASCII byte gets length 1,
  // which is valid only for ASCII.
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

// Whether some byte is below 0x0E (tab, newline and carriage return are) or is not
// ASCII: only then are the exact checks needed. Eight bytes at a time, as nearly every
// URL has neither.
bool has_low_control_or_non_ascii(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  size_t i = 0;
  // The test is exact: a byte at 0x0E or above never borrows. So the lowest-order byte below 0x0E
  // gets no incoming borrow and wraps to at least 0xF2. With no such byte, a difference reaches
  // 0x80 only when the byte itself is non-ASCII.
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    // A byte below 0x0E borrows into its high bit; a non-ASCII byte has it set.
    if (((word - kOnes * 0x0E) | word) & kHigh) return true;
  }
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x0E || c >= 0x80) return true;
  }
  return false;
}

bool is_scheme_char(char c) {
  return is_alpha(static_cast<unsigned char>(c)) || is_digit(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
         c == '.';
}

// What a state does with each byte: copy it, percent-encode it, or stop there.
enum ByteAction : uint8_t { kCopy, kEncode, kStop };
using ActionTable = std::array<ByteAction, 256>;

// Stops are applied after the encode set, so a stop byte stops the scan even when the set would
// encode it.
constexpr ActionTable make_actions(const detail::ByteSet& encode, std::string_view stops) {
  ActionTable table{};
  for (int c = 0; c < 256; ++c) table[c] = encode[c] ? kEncode : kCopy;
  for (char c : stops) table[static_cast<unsigned char>(c)] = kStop;
  return table;
}

// Special paths also stop at '\', which is read as a slash there. The fragment table has no stop,
// so a fragment runs to the end.
constexpr ActionTable kSpecialPathActions = make_actions(detail::kPath, "/\\?#");
constexpr ActionTable kPathActions = make_actions(detail::kPath, "/?#");
constexpr ActionTable kSpecialQueryActions = make_actions(detail::kSpecialQuery, "#");
constexpr ActionTable kQueryActions = make_actions(detail::kQuery, "#");
constexpr ActionTable kFragmentActions = make_actions(detail::kFragment, "");
constexpr ActionTable kOpaquePathActions = make_actions(detail::kC0Control, "?#");

// Appends text[from, end) and returns end, where end is the first stop byte or the end
// of the text; encoded bytes are written as %XX and the runs between them copied whole.
size_t append_until_stop(std::string& out, std::string_view text, size_t from, const ActionTable& actions) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Bytes to copy collect in [run, i) and are appended in one call before each encoded byte and
  // once at the end. An encoded byte 0xE9 is written "%E9", high nibble first.
  size_t run = from, i = from;
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const ByteAction action = actions[c];
    if (action == kCopy) continue;
    if (action == kStop) break;
    out.append(text.data() + run, i - run);
    const char encoded[3] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(encoded, 3);
    run = i + 1;
  }
  out.append(text.data() + run, i - run);
  return i;
}

// The authority's bytes that matter: '@' (credentials end at the last one), ':' and the
// brackets (the port starts at the first ':' after them outside brackets), and the bytes
// that end the authority.
enum AuthorityByte : uint8_t { kOther, kAt, kColon, kOpenBracket, kCloseBracket, kEnd, kEndIfSpecial };
// '\' ends the authority only for special schemes; otherwise parse_authority treats it as an
// ordinary byte.
constexpr std::array<AuthorityByte, 256> kAuthorityBytes = [] {
  std::array<AuthorityByte, 256> table{};
  table['@'] = kAt;
  table[':'] = kColon;
  table['['] = kOpenBracket;
  table[']'] = kCloseBracket;
  table['/'] = table['?'] = table['#'] = kEnd;
  table['\\'] = kEndIfSpecial;
  return table;
}();

// Digits come out least significant first and are written back in reverse: 8080 fills "0808" and
// appends "8080". Ten slots hold any uint32_t.
void append_decimal(std::string& out, uint32_t value) {
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) out += digits[--count];
}

}  // namespace

// Gives nothing for "file" and for every non-special scheme.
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

// The state machine writes the serialisation as it goes: components arrive in the order
// href has them, so each is appended to the one buffer and its place noted. Relative
// resolution starts from a prefix of the base's buffer.
class Parser {
 public:
  static Result<Url> run(std::string_view raw, const Url* base);

 private:
  enum class State {
    scheme_start,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    path_start,
    file,
    file_slash,
    file_host,
    path,
    opaque_path,
    query,
    fragment
  };
  // How much of the base a relative URL keeps.
  enum class BasePart { authority, path, query };

  // p_ and n_ are signed because p_ is set to -1, so that the loop's next increment lands on index
  // 0.
  Parser(std::string_view in, const Url* base) : in_(in), n_(static_cast<ptrdiff_t>(in.size())), base_(base) {}
  Result<Url> parse();

  int at(ptrdiff_t i) const { return i >= 0 && i < n_ ? static_cast<unsigned char>(in_[i]) : kEof; }
  bool next_is(char c) const { return p_ + 1 < n_ && in_[p_ + 1] == c; }
  std::string_view rest() const { return in_.substr(static_cast<size_t>(p_)); }
  // path() takes all of href from path_start_ on, so it is the path only while no query or
  // fragment has been written.
  std::string_view path() const { return std::string_view(out_).substr(url_.path_start_); }
  bool is_file() const { return url_.scheme_view() == "file"; }
  bool base_is_file() const { return base_ != nullptr && base_->scheme_view() == "file"; }

  void set_scheme(std::string_view text);
  // Every authority offset lands just past the scheme's ':', so credentials and host are empty and
  // the path starts there.
  void set_no_host() {
    url_.username_end_ = url_.host_start_ = url_.host_end_ = url_.path_start_ = url_.scheme_end_ + 1;
  }
  void take_base(BasePart last);
  Result<ptrdiff_t> parse_authority();
  void append_path_segment(std::string_view segment, bool encode);
  void shorten_path();
  // Truncating at the '?' removes the base query that take_base copied.
  void drop_query() {
    if (url_.query_start_ == Url::kAbsent) return;
    out_.resize(url_.query_start_);
    url_.query_start_ = Url::kAbsent;
  }
  void start_query() {
    url_.query_start_ = static_cast<uint32_t>(out_.size());
    out_ += '?';
  }
  void start_fragment() {
    url_.fragment_start_ = static_cast<uint32_t>(out_.size());
    out_ += '#';
  }
  void place_path_guard();

  // Each segment is written with a leading '/', so the slash count equals the segment count.
  static size_t segment_count(std::string_view path) {
    return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
  }
  // Skips the leading '/': "/C:/x" gives "C:".
  static std::string_view first_segment(std::string_view path) {
    if (path.empty()) return {};
    size_t end = path.find('/', 1);
    return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  }
  // Without a host, the authority is empty and ends just past the ':'.
  static uint32_t authority_end(const Url& url) { return url.has_host() ? url.path_start_ : url.scheme_end_ + 1; }

  std::string_view in_;
  ptrdiff_t n_;
  const Url* base_;
  ptrdiff_t p_ = 0;
  // url_ must be declared before out_, because out_ binds to its href_ during construction. Every
  // offset in url_ indexes that buffer.
  Url url_;
  std::string& out_ = url_.href_;
};

// Replaces href from its start. "HTTP" writes "http:", sets scheme_end_ to 4 and sets every later
// offset to 5.
void Parser::set_scheme(std::string_view text) {
  out_.resize(text.size() + 1);
  std::transform(text.begin(), text.end(), out_.begin(), [](char c) { return lower(static_cast<unsigned char>(c)); });
  out_.back() = ':';
  url_.scheme_end_ = static_cast<uint32_t>(text.size());
  set_no_host();
  url_.special_ = is_special_scheme(url_.scheme_view());
}

void Parser::take_base(BasePart last) {
  const Url& base = *base_;
  url_.scheme_end_ = base.scheme_end_;
  url_.username_end_ = base.username_end_;
  url_.host_start_ = base.host_start_;
  url_.host_end_ = base.host_end_;
  url_.port_ = base.port_;
  url_.host_kind_ = base.host_kind_;
  url_.special_ = base.special_;
  url_.opaque_path_ = base.opaque_path_;
  url_.query_start_ = url_.fragment_start_ = Url::kAbsent;
  uint32_t end = 0;
  switch (last) {
    case BasePart::authority:
      end = authority_end(base);
      url_.path_start_ = end;
      break;
    case BasePart::path:
      end = base.path_end();
      url_.path_start_ = base.path_start_;
      break;
    case BasePart::query:
      end = base.fragment_start_ != Url::kAbsent ? base.fragment_start_ : static_cast<uint32_t>(base.href_.size());
      url_.path_start_ = base.path_start_;
      url_.query_start_ = base.query_start_;
      break;
  }
  out_.assign(base.href_, 0, end);
}

// The authority state and the host and port states after it, over the whole authority at
// once: credentials end at its last '@', the port starts at the first ':' outside
// brackets after them. Writes "//", the credentials, host and port; returns where the
// authority ends.
Result<ptrdiff_t> Parser::parse_authority() {
  const size_t begin = static_cast<size_t>(p_);
  size_t end = begin, at_sign = std::string_view::npos, port_colon = std::string_view::npos;
  bool inside_brackets = false;
  // One pass classifies the whole authority before anything is written. Trace "u:p:w@[::1]:81/x":
  // the '@' resets port_colon and the colons inside the brackets are skipped. The ':' after ']'
  // becomes the port colon, and the scan stops at '/'.
  for (; end < in_.size(); ++end) {
    const AuthorityByte kind = kAuthorityBytes[static_cast<unsigned char>(in_[end])];
    if (kind == kOther) continue;
    if (kind == kEnd || (kind == kEndIfSpecial && url_.special_)) break;
    if (kind == kAt) {  // what came before was credentials: the host starts afresh
      at_sign = end;
      port_colon = std::string_view::npos;
      inside_brackets = false;
    } else if (kind == kColon) {
      if (!inside_brackets && port_colon == std::string_view::npos) port_colon = end;
    } else if (kind != kEndIfSpecial) {
      inside_brackets = kind == kOpenBracket;
    }
  }
  out_ += "//";
  url_.username_end_ = url_.host_start_ = static_cast<uint32_t>(out_.size());
  size_t host_begin = begin;
  if (at_sign != std::string_view::npos) {
    if (at_sign + 1 == end) return Error{"missing host after credentials"};
    const std::string_view credentials = in_.substr(begin, at_sign - begin);
    // Credentials split at their first ':', so a password may hold further colons; both parts are
    // percent-encoded.
    const size_t colon = credentials.find(':');
    append_encoded(out_, credentials.substr(0, colon), detail::kUserinfo);
    url_.username_end_ = static_cast<uint32_t>(out_.size());
    // An empty password writes no ':'.
    if (colon != std::string_view::npos && colon + 1 < credentials.size()) {
      out_ += ':';
      append_encoded(out_, credentials.substr(colon + 1), detail::kUserinfo);
    }
    if (out_.size() != url_.host_start_) {
      out_ += '@';
      url_.host_start_ = static_cast<uint32_t>(out_.size());
    }
    host_begin = at_sign + 1;
  }

  const std::string_view host_and_port = in_.substr(host_begin, end - host_begin);
  // port_colon was reset at the last '@', so it lies at or after host_begin and the subtraction
  // cannot underflow.
  const size_t colon = port_colon == std::string_view::npos ? port_colon : port_colon - host_begin;
  const std::string_view host = host_and_port.substr(0, colon);
  if (host.empty()) {
    if (colon != std::string_view::npos || url_.special_) return Error{"empty host"};
    url_.host_kind_ = HostKind::empty;
  } else {
    auto kind = detail::append_host(out_, host, !url_.special_);
    if (!kind) return kind.error();
    url_.host_kind_ = *kind;
  }
  url_.host_end_ = static_cast<uint32_t>(out_.size());

  if (colon != std::string_view::npos && colon + 1 < host_and_port.size()) {
    uint32_t port = 0;
    for (char digit : host_and_port.substr(colon + 1)) {
      if (!is_digit(static_cast<unsigned char>(digit))) return Error{"invalid port number"};
      port = port * 10 + static_cast<uint32_t>(digit - '0');
      // Checking after every digit keeps the accumulator far from overflow however long the digit
      // run. Leading zeros vanish: "0080" reads as 80.
      if (port > 65535) return Error{"invalid port number"};
    }
    auto fallback = default_port(url_.scheme_view());
    if (!fallback || *fallback != port) {
      url_.port_ = static_cast<uint16_t>(port);
      out_ += ':';
      append_decimal(out_, port);
    }
  }
  url_.path_start_ = static_cast<uint32_t>(out_.size());
  return static_cast<ptrdiff_t>(end);
}

void Parser::append_path_segment(std::string_view segment, bool encode) {
  out_ += '/';
  // A drive letter as a file URL's first segment is written "C:" (the path is just the
  // '/' above when it is the first).
  if (is_file() && path().size() == 1 && is_windows_drive_letter(segment)) {
    out_ += segment[0];
    out_ += ':';
  } else if (encode) {
    append_encoded(out_, segment, detail::kPath);
  } else {
    out_.append(segment);
  }
}

void Parser::shorten_path() {
  const std::string_view current = path();
  // In a file URL, a lone drive-letter segment is never removed, so ".." cannot climb above "/C:".
  if (is_file() && segment_count(current) == 1 && is_normalized_windows_drive_letter(first_segment(current))) return;
  const size_t slash = current.rfind('/');
  // Cuts at the last '/', removing the last segment with its slash: "/a/b" becomes "/a" and "/a"
  // becomes "".
  if (slash != std::string_view::npos) out_.resize(url_.path_start_ + slash);
}

// Without a host, a path that starts with an empty segment would read as an authority,
// so "/." goes before it. Relative resolution can add or remove the need.
void Parser::place_path_guard() {
  if (url_.has_host() || url_.opaque_path_) return;
  // The guard is present exactly when the path starts two bytes past the ':', the room "/." takes.
  // Example: "s:" with path "//x" becomes "s:/.//x", moving path_start_ from 2 to 4 and the query
  // and fragment offsets by the same 2.
  const bool guarded = url_.path_start_ == url_.scheme_end_ + 3;
  const std::string_view current = url_.pathname_view();
  const bool needed = current.size() > 1 && current[0] == '/' && current[1] == '/';
  if (guarded == needed) return;
  auto shift = [&](uint32_t& offset, int by) {
    if (offset != Url::kAbsent) offset = static_cast<uint32_t>(static_cast<int>(offset) + by);
  };
  const int by = needed ? 2 : -2;
  if (needed)
    out_.insert(url_.path_start_, "/.");
  else
    out_.erase(url_.scheme_end_ + 1, 2);
  shift(url_.path_start_, by);
  shift(url_.query_start_, by);
  shift(url_.fragment_start_, by);
}

Result<Url> Parser::run(std::string_view raw, const Url* base) {
  // Strip leading and trailing C0 controls and spaces; drop every tab and newline.
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
  std::string cleaned;
  std::string_view in = raw;
  // The copy is made only when a tab, newline or carriage return is present, and the UTF-8 pass
  // only when some byte is non-ASCII. Otherwise the parser reads the caller's text in place.
  if (has_low_control_or_non_ascii(in)) {
    if (in.find_first_of("\t\n\r") != std::string_view::npos) {
      cleaned.reserve(in.size());
      for (char c : in)
        if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
      in = cleaned;
    }
    const bool ascii = std::none_of(in.begin(), in.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (!ascii && !is_valid_utf8(in)) {
      cleaned = replace_invalid_utf8(in);
      in = cleaned;
    }
  }
  // Offsets into href are 32-bit; percent-encoding at most triples the input.
  const size_t most = in.size() * 3 + (base != nullptr ? base->href_.size() : 0) + 64;
  // Example: 1000 input bytes with a 100-byte base give a bound of 3164.
  if (most > Url::kAbsent - 1) return Error{"URL too long"};
  return Parser(in, base).parse();
}

Result<Url> Parser::parse() {
  out_.reserve(in_.size() + (base_ != nullptr ? base_->href_.size() : 0) + 16);
  State state = State::scheme_start;
  // Each turn reads the byte at p_, lets the state act, then steps one byte on; a state doing --p_
  // makes the next state read the same byte again. The end of input is read once as kEof. The loop
  // then stops unless the state stepped back, so a state change made on kEof without a step back
  // runs nothing further.
  for (;;) {
    const int c = at(p_);
    switch (state) {
      case State::scheme_start: {
        ptrdiff_t end = 0;
        if (is_alpha(c))
          while (end < n_ && is_scheme_char(in_[end])) ++end;
        // No ':' after the scheme characters means no scheme, as for "//h/x" or "a/b". Setting p_
        // to -1 makes the next turn reread the input from its first byte.
        if (end == 0 || at(end) != ':') {
          state = State::no_scheme;
          p_ = -1;
          break;
        }
        set_scheme(in_.substr(0, static_cast<size_t>(end)));
        p_ = end;  // at the ':'
        if (is_file()) {
          state = State::file;
        } else if (url_.special_ && base_ != nullptr && base_->scheme_view() == url_.scheme_view()) {
          state = State::special_relative_or_authority;
        } else if (url_.special_) {
          state = State::special_authority_slashes;
        } else if (next_is('/')) {
          state = State::path_or_authority;
          ++p_;
        } else {
          // Any other non-special URL, such as "s:x", has an opaque path.
          url_.opaque_path_ = true;
          state = State::opaque_path;
        }
        break;
      }

      case State::no_scheme:
        // With an opaque base, only a fragment-only input resolves, keeping the base through its
        // query.
        if (base_ == nullptr || (base_->opaque_path_ && c != '#')) return Error{"relative URL without a base"};
        if (base_->opaque_path_ && c == '#') {
          take_base(BasePart::query);
          start_fragment();
          state = State::fragment;
        } else if (!base_is_file()) {
          state = State::relative;
          --p_;
        } else {
          state = State::file;
          --p_;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && next_is('/')) {
          state = State::special_authority_ignore_slashes;
          ++p_;
        } else {
          state = State::relative;
          --p_;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p_;
        }
        break;

      case State::relative:
        // An absolute path keeps only the base's scheme; relative_slash decides whether an
        // authority follows.
        if (c == '/' || (base_->special_ && c == '\\')) {
          out_.assign(base_->href_, 0, base_->scheme_end_ + 1);
          url_.scheme_end_ = base_->scheme_end_;
          url_.special_ = base_->special_;
          set_no_host();
          state = State::relative_slash;
        } else {
          take_base(BasePart::query);
          if (c == '?') {
            drop_query();
            start_query();
            state = State::query;
          } else if (c == '#') {
            start_fragment();
            state = State::fragment;
          } else if (c != kEof) {
            drop_query();
            shorten_path();
            state = State::path;
            --p_;
          }
        }
        break;

      case State::relative_slash:
        if (url_.special_ && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          take_base(BasePart::authority);
          state = State::path;
          --p_;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        // Special URLs reach the authority with one slash or none, so "http:h" and "http:/h" both
        // read host "h".
        if (c == '/' && next_is('/'))
          ++p_;
        else
          --p_;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p_;
        }
        break;

      case State::authority: {
        auto end = parse_authority();
        if (!end) return end.error();
        state = State::path_start;
        p_ = *end - 1;  // the path start state sees the byte that ended the authority
        break;
      }

      case State::file:
        out_.assign("file://");
        url_.scheme_end_ = 4;
        url_.username_end_ = url_.host_start_ = url_.host_end_ = url_.path_start_ = 7;
        url_.special_ = true;
        url_.host_kind_ = HostKind::empty;
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_is_file()) {
          take_base(BasePart::query);
          if (c == '?') {
            drop_query();
            start_query();
            state = State::query;
          } else if (c == '#') {
            start_fragment();
            state = State::fragment;
          } else if (c != kEof) {
            drop_query();
            // A relative path starting with a drive letter discards the whole base path, not just
            // its last segment.
            if (!starts_with_windows_drive_letter(rest()))
              shorten_path();
            else
              out_.resize(url_.path_start_);
            state = State::path;
            --p_;
          }
        } else {
          state = State::path;
          --p_;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base_is_file()) {
            take_base(BasePart::authority);
            const std::string_view base_drive = first_segment(base_->pathname_view());
            if (!starts_with_windows_drive_letter(rest()) && is_normalized_windows_drive_letter(base_drive)) {
              out_ += '/';
              out_ += base_drive;
            }
          }
          state = State::path;
          --p_;
        }
        break;

      case State::file_host: {
        ptrdiff_t end = p_;
        while (end < n_ && in_[end] != '/' && in_[end] != '\\' && in_[end] != '?' && in_[end] != '#') ++end;
        const std::string_view buffer = in_.substr(static_cast<size_t>(p_), static_cast<size_t>(end - p_));
        if (is_windows_drive_letter(buffer)) {
          state = State::path;  // the drive letter is read again as the first segment
          --p_;
          break;
        }
        if (!buffer.empty()) {
          auto kind = detail::append_host(out_, buffer, /*opaque=*/false);
          if (!kind) return kind.error();
          url_.host_kind_ = *kind;
          if (std::string_view(out_).substr(url_.host_start_) == "localhost") {
            out_.resize(url_.host_start_);
            url_.host_kind_ = HostKind::empty;
          }
          url_.host_end_ = url_.path_start_ = static_cast<uint32_t>(out_.size());
        }
        state = State::path_start;
        p_ = end - 1;
        break;
      }

      case State::path_start:
        if (url_.special_) {
          state = State::path;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          start_query();
          state = State::query;
        } else if (c == '#') {
          start_fragment();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p_;
        }
        break;

      case State::path: {
        // One segment a turn: up to the next slash, '?', '#' or the end.
        const ActionTable& actions = url_.special_ ? kSpecialPathActions : kPathActions;
        ptrdiff_t end = p_;
        while (end < n_ && actions[static_cast<unsigned char>(in_[end])] == kCopy) ++end;
        // A segment with no byte to encode is copied as it stands. From the first byte that needs
        // encoding, the scan runs on to the stop and the whole segment goes through
        // append_encoded.
        const bool encode = end < n_ && actions[static_cast<unsigned char>(in_[end])] == kEncode;
        if (encode)
          while (end < n_ && actions[static_cast<unsigned char>(in_[end])] != kStop) ++end;
        const std::string_view segment = in_.substr(static_cast<size_t>(p_), static_cast<size_t>(end - p_));
        const int stop = at(end);
        const bool slash = stop == '/' || (url_.special_ && stop == '\\');
        // Dot segments are "." and ".." with any of the dots written "%2e".
        const bool maybe_dot = !segment.empty() && segment.size() <= 6 && (segment[0] == '.' || segment[0] == '%');
        // "/a/b/../c" shortens to "/a" at ".." and then appends "/c". A final ".." or "." adds the
        // '/' a following segment would have written, so "/a/b/.." gives "/a/". Six bytes is the
        // longest form, "%2e%2e".
        if (maybe_dot && is_double_dot(segment)) {
          shorten_path();
          if (!slash) out_ += '/';
        } else if (maybe_dot && is_single_dot(segment)) {
          if (!slash) out_ += '/';
        } else {
          append_path_segment(segment, encode);
        }
        // p_ rests on the stop byte, and the loop's step passes it. After a final '/', the end of
        // input writes one empty segment, so "/a/" keeps its trailing slash.
        p_ = end;
        if (stop == '?') {
          start_query();
          state = State::query;
        } else if (stop == '#') {
          start_fragment();
          state = State::fragment;
        }
        break;
      }

      case State::opaque_path: {
        // Nothing after the ':', as in "s:", gives an empty opaque path.
        const size_t begin = static_cast<size_t>(std::min(p_, n_));
        const size_t end = append_until_stop(out_, in_, begin, kOpaquePathActions);
        p_ = static_cast<ptrdiff_t>(end);
        if (end == in_.size()) break;
        // A space right before the query or fragment would be lost on a round trip.
        if (end > begin && in_[end - 1] == ' ') {
          out_.pop_back();
          out_ += "%20";
        }
        if (in_[end] == '?') {
          start_query();
          state = State::query;
        } else {
          start_fragment();
          state = State::fragment;
        }
        break;
      }

      case State::query: {
        // Only '#' ends the query, so a later '?' belongs to it.
        const size_t end =
            append_until_stop(out_, in_, static_cast<size_t>(p_), url_.special_ ? kSpecialQueryActions : kQueryActions);
        p_ = static_cast<ptrdiff_t>(end);
        if (end < in_.size()) {
          start_fragment();
          state = State::fragment;
        }
        break;
      }

      case State::fragment:
        // Every remaining byte, '#' included, belongs to the fragment.
        p_ = static_cast<ptrdiff_t>(
            append_until_stop(out_, in_, static_cast<size_t>(std::min(p_, n_)), kFragmentActions));
        break;
    }
    if (p_ >= n_) break;
    ++p_;
  }
  place_path_guard();
  return std::move(url_);
}

Result<Url> parse(std::string_view input, const Url* base) { return Parser::run(input, base); }

uint32_t Url::path_end() const {
  if (query_start_ != kAbsent) return query_start_;
  if (fragment_start_ != kAbsent) return fragment_start_;
  return static_cast<uint32_t>(href_.size());
}

std::string_view Url::username_view() const {
  // Credentials exist only when host_start_ lies past the "//". The username runs from there to
  // username_end_.
  if (host_start_ <= scheme_end_ + 3) return {};
  return view(scheme_end_ + 3, username_end_);
}

std::string_view Url::password_view() const {
  // With a password, username_end_ is its ':' and the '@' is just before host_start_.
  if (host_start_ <= scheme_end_ + 3 || username_end_ + 2 >= host_start_) return {};
  return view(username_end_ + 1, host_start_ - 1);
}

std::optional<std::string_view> Url::query_view() const {
  if (query_start_ == kAbsent) return std::nullopt;
  return view(query_start_ + 1, fragment_start_ != kAbsent ? fragment_start_ : static_cast<uint32_t>(href_.size()));
}

std::optional<std::string_view> Url::fragment_view() const {
  if (fragment_start_ == kAbsent) return std::nullopt;
  return view(fragment_start_ + 1, static_cast<uint32_t>(href_.size()));
}

std::optional<std::string> Url::query() const {
  auto text = query_view();
  return text ? std::optional<std::string>(std::in_place, *text) : std::nullopt;
}

std::optional<std::string> Url::fragment() const {
  auto text = fragment_view();
  return text ? std::optional<std::string>(std::in_place, *text) : std::nullopt;
}

std::string Url::origin() const {
  const std::string_view scheme = scheme_view();
  // A blob URL takes the origin of the URL in its path when that URL is http or https. Any other
  // inner URL, or a parse failure, gives "null".
  if (scheme == "blob") {
    auto inner = parse(pathname_view());
    if (inner && (inner->scheme_view() == "http" || inner->scheme_view() == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    // The host and port are together in href, right before the path.
    std::string out(scheme);
    out += "://";
    out += view(host_start_, path_start_);
    return out;
  }
  return "null";
}

std::string Url::host() const {
  if (host_kind_ == HostKind::none) return {};
  // A non-default port is included, as in "h:8080", since the text then runs to path_start_.
  return std::string(view(host_start_, port_ ? path_start_ : host_end_));
}

// The port text sits between the ':' at host_end_ and path_start_; an absent or default port gives
// "".
std::string Url::port() const { return port_ ? std::string(view(host_end_ + 1, path_start_)) : std::string(); }

std::string Url::search() const {
  auto text = query_view();
  if (!text || text->empty()) return {};
  // An empty query gives "" rather than "?", the same as an absent one.
  return std::string(view(query_start_, query_start_ + 1 + static_cast<uint32_t>(text->size())));
}

std::string Url::hash() const {
  auto text = fragment_view();
  if (!text || text->empty()) return {};
  return std::string(view(fragment_start_, static_cast<uint32_t>(href_.size())));
}

std::optional<std::string> host_of(std::string_view url_text) {
  auto parsed = parse(url_text);
  // Parse failures and URLs without a host both give nullopt.
  if (!parsed || !parsed->has_host()) return std::nullopt;
  return parsed->hostname();
}

}  // namespace quillet::url
