#pragma once
// The one way JSON text from outside the process (page transports, the update
// manifest, the single-instance message, the window-state file) becomes a value:
// a size cap and a nesting cap checked while parsing, no exception escaping.
// Deep input is refused before any value is built, so later copies, dumps and
// destructors of the result cannot exhaust the stack.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/core/result.hpp"

namespace quillet::json {

// Arrays and objects nested deeper than this are refused. Real page payloads,
// manifests and state files stay far below it.
inline constexpr std::size_t MAX_NESTING = 256;

struct Limits {
  std::size_t max_depth = MAX_NESTING;
  std::size_t max_bytes = std::string_view::npos;  // no size cap unless the caller sets one
};

namespace detail {

// Builds the value through nlohmann's own DOM builder and stops the parse the moment
// the nesting passes the limit (returning false from a SAX event ends parsing).
template <class BasicJson>
class DepthLimitedSax {
 public:
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  DepthLimitedSax(BasicJson& result, std::size_t max_depth)
      : builder_(result, /*allow_exceptions=*/false), max_depth_(max_depth) {}

  bool null() { return builder_.null(); }
  bool boolean(bool v) { return builder_.boolean(v); }
  bool number_integer(number_integer_t v) { return builder_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return builder_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return builder_.number_float(v, s); }
  bool string(string_t& v) { return builder_.string(v); }
  bool binary(binary_t& v) { return builder_.binary(v); }
  bool key(string_t& v) { return builder_.key(v); }

  bool start_object(std::size_t n) { return enter() && builder_.start_object(n); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && builder_.start_array(n); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }

  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
    syntax_error_ = true;
    message_ = ex.what();
    (void)position;
    (void)token;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  bool syntax_error() const { return syntax_error_; }
  const std::string& message() const { return message_; }

 private:
  bool enter() {
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<BasicJson> builder_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  bool syntax_error_ = false;
  std::string message_;
};

}  // namespace detail

// Parses one JSON text. Errors: "JSON text is larger than N bytes",
// "JSON nesting is deeper than N levels", or the parser's own syntax message.
template <class BasicJson = nlohmann::json>
Result<BasicJson> parse_bounded(std::string_view text, Limits limits = {}) {
  if (text.size() > limits.max_bytes) {
    return make_error("JSON text is larger than " + std::to_string(limits.max_bytes) + " bytes");
  }
  BasicJson result;
  detail::DepthLimitedSax<BasicJson> sax(result, limits.max_depth);
  bool complete = false;
  try {
    complete = BasicJson::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception& e) {  // the SAX path reports through parse_error; belt and braces
    return make_error(std::string("invalid JSON: ") + e.what());
  }
  if (sax.too_deep()) {
    return make_error("JSON nesting is deeper than " + std::to_string(limits.max_depth) + " levels");
  }
  if (!complete || sax.syntax_error() || result.is_discarded()) {
    return make_error(sax.message().empty() ? std::string("invalid JSON") : sax.message());
  }
  return result;
}

}  // namespace quillet::json
