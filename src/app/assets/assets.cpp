/*
 * Hands out the program's embedded tray PNG and raw window icon pixels as read-only byte spans
 * that view the embedded bytes without copying them.
 */
#include "app/assets/assets.hpp"

#include <span>

namespace quillet::embedded {
extern const std::span<const unsigned char> tray_png;
extern const std::span<const unsigned char> window_icon_rgba;
}  // namespace quillet::embedded

namespace quillet::app::assets {

std::span<const uint8_t> tray_png() { return embedded::tray_png; }
std::span<const uint8_t> window_icon_rgba() { return embedded::window_icon_rgba; }

}  // namespace quillet::app::assets
