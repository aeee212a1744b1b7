#include "app/services/updater/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace quillet::app::services::updater {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlString {
  char* text = nullptr;
  ~CurlString() { curl_free(text); }
};

}  // namespace

Result<ParsedUrl> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Error{"out of memory"};
  const std::string input(text);
  if (input.find('\0') != std::string::npos) return Error{"invalid URL: embedded NUL"};
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Error{std::string("invalid URL: ") + curl_url_strerror(rc)};
  }
  CurlString full, scheme;
  if (curl_url_get(url.get(), CURLUPART_URL, &full.text, 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK) {
    return Error{"invalid URL: cannot serialise"};
  }
  return ParsedUrl{full.text, scheme.text};
}

}  // namespace quillet::app::services::updater
