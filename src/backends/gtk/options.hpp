#pragma once
// What the program tells the GTK backend at creation.

#include <string>

namespace quillet::backends::gtk {

struct GtkBackendOptions {
  // A test or demo build trusts its local HTTPS certificate (PEM) for this one host
  // only; release builds leave both empty and trust the system's certificates alone.
  std::string trusted_certificate_file;
  std::string trusted_host;
};

}  // namespace quillet::backends::gtk
