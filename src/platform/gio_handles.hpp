#pragma once
// Owners for the GIO/GLib values the D-Bus platform calls hold.

#include <gio/gio.h>

namespace quillet::platform {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GVariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};

}  // namespace quillet::platform
