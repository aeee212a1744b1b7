// libFuzzer target: semantic versions and RFC 3339 dates. Parsing never crashes; a
// parsed version compares equal to itself; a parsed date formats without failing
// or, when it formats, parses back to the same instant text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/rfc3339/rfc3339.hpp"
#include "util/semver/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto split = text.find('\n');
  auto first = quillet::semver::parse(text.substr(0, split));
  if (first) {
    if (quillet::semver::compare(*first, *first) != 0) std::abort();
    if (split != std::string_view::npos) {
      if (auto second = quillet::semver::parse(text.substr(split + 1))) {
        auto forward = quillet::semver::compare(*first, *second);
        auto backward = quillet::semver::compare(*second, *first);
        if ((forward < 0) != (backward > 0)) std::abort();
        (void)quillet::semver::compare_precedence(*first, *second);
      }
    }
  }
  auto date = quillet::rfc3339::parse(text);
  if (date) {
    auto formatted = quillet::rfc3339::format(*date);
    if (formatted) {
      auto again = quillet::rfc3339::parse(*formatted);
      if (!again) std::abort();
      auto twice = quillet::rfc3339::format(*again);
      if (!twice || *twice != *formatted) std::abort();
    }
  }
  return 0;
}
