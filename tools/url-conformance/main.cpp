// url-conformance FILE: parses every test object of a JSON array ({"input", "base"})
// and prints a JSON array with the eleven URL components per object, or
// {"failure": true}. String elements are comments and are skipped. The published test
// data holds strings with lone UTF-16 surrogates; like a browser's USVString conversion,
// each becomes U+FFFD before parsing.

#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json/bounded.hpp"
#include "util/url/url.hpp"

using json = nlohmann::ordered_json;

namespace {

json describe(const quillet::url::Url& url) {
  return json{{"href", url.href()},         {"origin", url.origin()},     {"protocol", url.protocol()},
              {"username", url.username()}, {"password", url.password()}, {"host", url.host()},
              {"hostname", url.hostname()}, {"port", url.port()},         {"pathname", url.pathname()},
              {"search", url.search()},     {"hash", url.hash()}};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 code unit of a "\\uXXXX" escape starting at `at`, or -1.
int escaped_unit(const std::string& text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int digit = hex_digit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Rewrites every "\\uXXXX" escape of a lone surrogate inside a JSON string as "\\uFFFD";
// pairs and everything else stay as they are.
std::string replace_lone_surrogates(std::string text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      int unit = escaped_unit(text, i);
      if (unit < 0) {
        ++i;  // a two-character escape
        continue;
      }
      bool high = unit >= 0xD800 && unit <= 0xDBFF;
      bool low = unit >= 0xDC00 && unit <= 0xDFFF;
      int next = high ? escaped_unit(text, i + 6) : -1;
      if (high && next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;  // a valid pair: keep both escapes
      } else if (high || low) {
        text.replace(i + 2, 4, "FFFD");
        i += 5;
      } else {
        i += 5;
      }
    }
  }
  return text;
}

json run_case(const json& test) {
  const json failure = {{"failure", true}};
  if (!test.contains("input") || !test["input"].is_string()) return failure;
  std::optional<quillet::url::Url> base;
  if (test.contains("base") && test["base"].is_string()) {
    auto parsed_base = quillet::url::parse(test["base"].get<std::string>());
    if (!parsed_base) return failure;
    base = std::move(*parsed_base);
  }
  auto parsed = quillet::url::parse(test["input"].get<std::string>(), base ? &*base : nullptr);
  if (!parsed) return failure;
  return describe(*parsed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << "usage: url-conformance FILE.json\n"
                 "Parses each {\"input\", \"base\"} object of the JSON array in FILE and prints a JSON\n"
                 "array with the URL's components per object, or {\"failure\": true}.\n";
    return 0;
  }
  if (argc != 2) {
    std::cerr << "usage: url-conformance FILE.json\n";
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  if (!file) {
    std::cerr << "url-conformance: cannot open " << argv[1] << "\n";
    return 2;
  }
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  auto parsed = quillet::json::parse_bounded<json>(replace_lone_surrogates(std::move(text)));
  if (!parsed) {
    std::cerr << "url-conformance: " << parsed.error().message << "\n";
    return 2;
  }
  json cases = std::move(*parsed);
  if (!cases.is_array()) {
    std::cerr << "url-conformance: expected a JSON array\n";
    return 2;
  }
  json out = json::array();
  for (const auto& test : cases) {
    if (test.is_string()) continue;
    out.push_back(run_case(test));
  }
  std::cout << out.dump(1, ' ', false, json::error_handler_t::replace) << "\n";
  return 0;
}
