#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "backends/gtk/compat.hpp"
#include "shell/image.hpp"

namespace quillet::backends::gtk {

// A pixbuf holding a copy of the image; null when the pixel count does not match
// the stated size.
inline GObjectPtr<GdkPixbuf> pixbuf_from_image(const shell::Image& image) {
  if (image.width == 0 || image.height == 0 || image.width > G_MAXINT / 4 || image.height > G_MAXINT ||
      !image.size_matches()) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  auto pixbuf = adopt(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4)));
  g_bytes_unref(bytes);
  return pixbuf;
}

// What a tray form says of an icon it cannot show.
inline constexpr const char* kIconPixelsMismatch = "the tray icon's pixels do not match its size";

}  // namespace quillet::backends::gtk
