// libFuzzer target: parsing never crashes, and the serialisation of a parsed URL
// parses back to the same URL. The first byte picks whether the rest is split into a
// base and a relative input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/url/url.hpp"

namespace {

void check_round_trip(const quillet::url::Url& url) {
  const std::string href = url.href();
  auto again = quillet::url::parse(href);
  if (!again || again->href() != href || !(*again == url)) std::abort();
  // Every getter works on whatever parsed.
  (void)url.origin();
  (void)url.host();
  (void)url.search();
  (void)url.hash();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    size_t split = text.find('\n');
    if (split != std::string_view::npos) {
      auto base = quillet::url::parse(text.substr(0, split));
      if (base) {
        check_round_trip(*base);
        auto url = quillet::url::parse(text.substr(split + 1), &*base);
        if (url) check_round_trip(*url);
      }
      return 0;
    }
  }
  auto url = quillet::url::parse(text);
  if (url) check_round_trip(*url);
  return 0;
}
