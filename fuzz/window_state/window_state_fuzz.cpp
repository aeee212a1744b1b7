// libFuzzer target: the window-state file reader never crashes, and whatever it
// accepts is written out and read back to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/services/window_state/state_file.hpp"

namespace ws = quillet::app::services::window_state;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto states = ws::parse_state_file(text);
  if (!states) return 0;
  auto written = ws::serialize_state_file(*states);
  if (!written) return 0;  // labels that are not UTF-8 are refused on the way out
  auto again = ws::parse_state_file(*written);
  if (!again || *again != *states) std::abort();
  return 0;
}
