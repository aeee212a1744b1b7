#pragma once
// PNG decoding to 8-bit RGBA.

#include <cstdint>
#include <span>
#include <vector>

#include "util/core/result.hpp"

namespace quillet::png {

struct RgbaImage {
  std::vector<uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
  uint32_t width = 0;
  uint32_t height = 0;
};

// Decodes any PNG (palette, grey, 16-bit, interlaced) into straight 8-bit RGBA.
// Anything that is not a complete PNG fails with the decoder's message.
Result<RgbaImage> decode(std::span<const uint8_t> bytes);

}  // namespace quillet::png
