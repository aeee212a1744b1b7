/*
 * Decodes a PNG held in memory through libpng's simplified API. The signature is checked first,
 * then the header is read to learn the dimensions, the pixel count is capped, and only after that
 * is the buffer sized and the pixels read. Every failure after begin_read frees the image before
 * returning.
 */
#include "util/png/png.hpp"

#include <png.h>

#include <cstring>

namespace quillet::png {

namespace {
// Guards against images whose declared size would make the buffer absurdly large.
constexpr uint64_t kMaxPixels = 64ull * 1024 * 1024;
}  // namespace

Result<RgbaImage> decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return Error{"Invalid PNG signature"};
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    Error error{image.message};
    png_image_free(&image);
    return error;
  }
  // Set after begin_read, which fills format with the file's own layout; finish_read then converts
  // whatever the file holds into this one.
  image.format = PNG_FORMAT_RGBA;
  if (static_cast<uint64_t>(image.width) * image.height > kMaxPixels) {
    png_image_free(&image);
    return Error{"PNG image is too large"};
  }
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  // PNG_IMAGE_SIZE follows the format set above, so four bytes per pixel: a 100x50 image takes
  // 20000 bytes.
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    Error error{image.message};
    png_image_free(&image);
    return error;
  }
  return out;
}

}  // namespace quillet::png
