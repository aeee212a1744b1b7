/*
 * Reveals files in the desktop's file manager. It first makes one synchronous ShowItems call on
 * the session bus, passing every path as a file URI. Only if that call fails does it run xdg-open
 * through run_opener on each distinct parent folder.
 */
#include "platform/reveal/reveal.hpp"

#include <gio/gio.h>

#include "platform/gio_handles.hpp"

#include <algorithm>
#include <memory>

#include "platform/spawn/opener_command.hpp"

namespace quillet::platform {

namespace {

constexpr int kCallTimeoutMs = 5000;

Status show_items_over_dbus(const std::vector<std::filesystem::path>& paths) {
  GError* raw_error = nullptr;
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  std::unique_ptr<GError, GErrorFree> error(raw_error);
  if (!bus) return Error{error ? error->message : "no session bus"};
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  // ShowItems takes the URI list and a startup id, sent here as "".
  for (const auto& path : paths) g_variant_builder_add(&uris, "s", file_uri(path).c_str());
  raw_error = nullptr;
  std::unique_ptr<GVariant, GVariantUnref> reply(
      g_dbus_connection_call_sync(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                  "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw_error));
  // raw_error was cleared before the call, so this owner now holds only the call's error, if any.
  error.reset(raw_error);
  if (!reply) return Error{error ? error->message : "the file manager did not answer"};
  return {};
}

}  // namespace

std::string file_uri(const std::filesystem::path& absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // Reading bytes as unsigned char keeps c >> 4 within 0..15. A space becomes %20 and a byte 0xC3
  // becomes %C3.
  for (unsigned char c : absolute_path.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

Status reveal_in_file_manager(const std::vector<std::filesystem::path>& paths) {
  if (paths.empty()) return {};
  // The bus error's text is discarded; from here on, only the fallback's result is returned.
  if (show_items_over_dbus(paths)) return {};
  std::vector<std::filesystem::path> folders;
  for (const auto& path : paths) {
    auto folder = path.parent_path();
    // A path with no parent, such as a bare name, is opened itself.
    if (folder.empty()) folder = path;
    // The linear search keeps the first-seen order, so /a/x and /a/y open /a once.
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  for (const auto& folder : folders) {
    auto started = run_opener(linux_open_argv(folder.string()), folder.string());
    // Stops at the first folder whose opener fails; folders opened before it stay open.
    if (!started) return started;
  }
  return {};
}

}  // namespace quillet::platform
