#pragma once
// GLib/GTK/WebKit glue shared by the backend: owning pointers for GObjects and
// GLib allocations, and the version shims for the WebKitGTK API in use.

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>

namespace quillet::backends::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
// Owns one reference to a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already owns (a "transfer full" return value).
template <class T>
GObjectPtr<T> adopt(T* object) {
  return GObjectPtr<T>(object);
}
// Adds a reference of our own (for "transfer none" values we keep); floating
// references are sunk so the pointer is the sole owner of its reference.
template <class T>
GObjectPtr<T> retain(T* object) {
  if (object != nullptr) g_object_ref_sink(object);
  return GObjectPtr<T>(object);
}

struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* error) const {
    if (error != nullptr) g_error_free(error);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GBytesDeleter {
  void operator()(GBytes* bytes) const {
    if (bytes != nullptr) g_bytes_unref(bytes);
  }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

inline std::string error_text(const GError* error) {
  return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

// Turns a possibly null C string into a std::string.
inline std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace quillet::backends::gtk

// WebKitGTK 4.1 from 2.40 on has evaluate_javascript and the script-message
// handlers with reply; older releases only offered run_javascript.
#define QUILLET_WEBKIT_AT_LEAST(major, minor) \
  (WEBKIT_MAJOR_VERSION > (major) || (WEBKIT_MAJOR_VERSION == (major) && WEBKIT_MINOR_VERSION >= (minor)))
