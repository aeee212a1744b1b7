#pragma once

#include <cstdint>
#include <vector>

namespace quillet::shell {

// 8-bit RGBA pixels, rows top to bottom, no padding.
struct Image {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Image&) const = default;
};

}  // namespace quillet::shell
