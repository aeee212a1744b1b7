#pragma once
// Deployment values, compiled in (cmake/Deployment.cmake generates the definition).

#include <string_view>

namespace quillet::app {

struct Deployment {
  std::string_view web_host;        // the service's web host; "host[:port]"
  std::string_view preview_host;    // the second web host that may call service commands
  std::string_view identifier;      // reverse-domain application identifier
  std::string_view version;         // the program's version (SemVer), set per build
  std::string_view updater_pubkey;  // base64 of a minisign public-key file
  bool release_origin = true;       // false: the local development server serves the page
  // A test or demo build trusts this certificate for its local web host; empty in
  // the shipped program.
  std::string_view trusted_certificate_file;
  // The words of the update manifest's platform keys ("<os>-<arch>-<bundle kind>",
  // then "<os>-<arch>"): the platform the build targets, e.g. linux / x86_64 / folder
  // or darwin / aarch64 / app.
  std::string_view updater_os;
  std::string_view updater_arch;
  std::string_view updater_bundle_kind;
};

const Deployment& deployment();

}  // namespace quillet::app
