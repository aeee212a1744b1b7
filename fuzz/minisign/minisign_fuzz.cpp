// libFuzzer target: the minisign key and signature readers and the updater's
// base64-wrapped verification never crash on any text. The first byte picks the reader;
// for verification the rest is "key base64 \n signature base64 \n data".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/services/updater/updater.hpp"
#include "util/minisign/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)quillet::minisign::parse_public_key(text);
      break;
    case 1:
      (void)quillet::minisign::parse_public_key_line(text);
      break;
    case 2: {
      auto signature = quillet::minisign::parse_signature(text);
      if (signature) (void)quillet::minisign::key_id_hex(signature->key_id);
      break;
    }
    default: {
      auto first = text.find('\n');
      auto second = first == std::string_view::npos ? first : text.find('\n', first + 1);
      if (second == std::string_view::npos) return 0;
      auto payload = text.substr(second + 1);
      (void)quillet::app::services::updater::verify_signature(
          text.substr(0, first), text.substr(first + 1, second - first - 1),
          std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    }
  }
  return 0;
}
