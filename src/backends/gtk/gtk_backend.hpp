#pragma once
// The Linux desktop backend: GTK 3 windows with a WebKitGTK web view, a GtkStatusIcon
// in the XEmbed tray and the GLib main loop.

#include <memory>
#include <string>

#include "shell/backend.hpp"

namespace quillet::backends::gtk {

struct GtkBackendOptions {
  // A test or demo build trusts its local HTTPS certificate (PEM) for this one host
  // only; release builds leave both empty and trust the system's certificates alone.
  std::string trusted_certificate_file;
  std::string trusted_host;
};

// Initialises GTK on the calling thread, which becomes the main thread. Fails when
// there is no display or the web engine cannot be set up.
Result<std::unique_ptr<shell::Backend>> make_gtk_backend(const GtkBackendOptions& options);

}  // namespace quillet::backends::gtk
