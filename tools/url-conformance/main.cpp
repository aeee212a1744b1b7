// url-conformance FILE: parses every test object of a JSON array ({"input", "base"})
// and prints a JSON array with the eleven URL components per object, or
// {"failure": true}. String elements are comments and are skipped.

#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "util/url/url.hpp"

using json = nlohmann::ordered_json;

namespace {

json describe(const quillet::url::Url& url) {
  return json{{"href", url.href()},         {"origin", url.origin()},     {"protocol", url.protocol()},
              {"username", url.username()}, {"password", url.password()}, {"host", url.host()},
              {"hostname", url.hostname()}, {"port", url.port()},         {"pathname", url.pathname()},
              {"search", url.search()},     {"hash", url.hash()}};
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
  if (argc != 2) {
    std::cerr << "usage: url-conformance FILE.json\n";
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  if (!file) {
    std::cerr << "url-conformance: cannot open " << argv[1] << "\n";
    return 2;
  }
  json cases;
  try {
    cases = json::parse(file);
  } catch (const json::exception& e) {
    std::cerr << "url-conformance: " << e.what() << "\n";
    return 2;
  }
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
