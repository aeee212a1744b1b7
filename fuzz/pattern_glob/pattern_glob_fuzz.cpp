// libFuzzer target: URL patterns and globs. Building a pattern from any origin text or
// component, testing it against any URL, and glob matching never crash; "*" patterns
// match everything they are given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/glob/glob.hpp"
#include "util/url/pattern.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto split = text.find('\n');
  std::string_view pattern = text.substr(0, split);
  std::string_view subject = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);

  (void)quillet::glob::matches(pattern, subject);
  if (!quillet::glob::matches("*", subject)) std::abort();
  (void)quillet::url::component_matches(pattern, subject);
  if (!quillet::url::component_matches("*", subject)) std::abort();

  if (auto from_origin = quillet::url::UrlPattern::from_origin(pattern)) (void)from_origin->test(subject);
  quillet::url::PatternComponents components;
  components.hostname = std::string(pattern);
  components.pathname = std::string(pattern);
  if (auto built = quillet::url::UrlPattern::from_components(components)) (void)built->test(subject);
  return 0;
}
