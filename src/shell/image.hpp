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
  // Whether the pixel data is exactly width × height × 4 bytes (computed without overflow).
  bool size_matches() const {
    const auto pixels = static_cast<std::uint64_t>(width) * height;  // < 2^64
    return rgba.size() % 4 == 0 && rgba.size() / 4 == pixels;
  }
};

}  // namespace quillet::shell
