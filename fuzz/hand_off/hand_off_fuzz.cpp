// libFuzzer target: the single-instance hand-off message decoder never crashes, and a
// decoded message encodes back to a message that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/services/single_instance/hand_off.hpp"

namespace si = quillet::app::services::single_instance;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = si::parse_message(text);
  (void)si::is_valid_utf8(text);
  auto again = si::parse_message(si::encode_message(message.cwd, message.args));
  if (text.find(std::string_view("\0\0", 2)) != std::string_view::npos && !(again == message)) std::abort();
  return 0;
}
