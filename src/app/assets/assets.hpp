#pragma once

#include <cstdint>
#include <span>

namespace quillet::app::assets {

// The tray picture as a PNG file, decoded at start-up.
std::span<const uint8_t> tray_png();
// icons/32x32.png decoded at build time: 32x32 RGBA, 4096 bytes.
std::span<const uint8_t> window_icon_rgba();

}  // namespace quillet::app::assets
