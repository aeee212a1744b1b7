/*
 * Sets up the Linux backend. The GDK display backend is chosen from the environment and GTK is
 * initialised, then a GtkBackend is made that owns the loop, the web engine and weak references to
 * its windows. start must succeed before create_window or set_ipc_handler, which both dereference
 * the engine. The activation policy decides whether windows are hidden from the taskbar, both for
 * new windows and for those already open.
 */
#include "backends/gtk/gtk_backend.hpp"

#include <gtk/gtk.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "backends/gtk/gtk_loop.hpp"
#include "backends/gtk/gtk_window.hpp"
#include "backends/gtk/tray_selector.hpp"
#include "backends/gtk/web_engine.hpp"

namespace quillet::backends::gtk {

namespace {

class GtkBackend final : public shell::Backend {
 public:
  explicit GtkBackend(std::unique_ptr<GtkLoop> loop) : loop_(std::move(loop)) {}
  Status start(const GtkBackendOptions& options) {
    auto engine = WebEngine::create(options, *loop_);
    if (!engine) return engine.error();
    engine_ = std::move(*engine);
    return {};
  }

  shell::EventLoop& loop() override { return *loop_; }

  Result<std::shared_ptr<shell::WindowBackend>> create_window(const shell::WindowConfig& config,
                                                              shell::WindowEventSink sink) override {
    // Expired references are pruned first, so the label of a closed window can be used again.
    std::erase_if(windows_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : windows_) {
      if (auto window = weak.lock(); window && window->label() == config.label) {
        return Error{"a window labelled " + config.label + " already exists"};
      }
    }
    // A copy, so the caller's config is untouched while skip_taskbar is forced on under a
    // non-Regular policy.
    shell::WindowConfig effective = config;
    if (hides_from_taskbar()) effective.skip_taskbar = true;
    auto window = GtkWebWindow::create(effective, std::move(sink), *engine_);
    // Only a weak reference is kept; the returned pointer owns the window.
    windows_.push_back(window);
    return std::shared_ptr<shell::WindowBackend>(window);
  }

  Result<std::shared_ptr<shell::TrayBackend>> create_tray(const shell::TrayConfig& config) override {
    auto tray = TraySelector::create(config, *loop_);
    if (!tray) return tray.error();
    return std::shared_ptr<shell::TrayBackend>(std::move(*tray));
  }

  // On Linux the accessory form is: no taskbar or pager entry for any window.
  // There is no application menu bar to drop, as GTK shows none unless asked.
  Status set_activation_policy(shell::ActivationPolicy policy) override {
    policy_ = policy;
    // The change reaches every live window, not only ones created later.
    for (const auto& weak : windows_) {
      if (auto window = weak.lock()) window->set_skip_taskbar(hides_from_taskbar());
    }
    return {};
  }

  void set_ipc_handler(shell::IpcHandler handler) override { engine_->set_ipc_handler(std::move(handler)); }

 private:
  bool hides_from_taskbar() const { return policy_ != shell::ActivationPolicy::Regular; }

  // Members die in reverse order of declaration, so the loop that the engine was created against
  // outlives the engine.
  std::unique_ptr<GtkLoop> loop_;  // destroyed last
  std::unique_ptr<WebEngine> engine_;
  std::vector<std::weak_ptr<GtkWebWindow>> windows_;
  shell::ActivationPolicy policy_ = shell::ActivationPolicy::Regular;
};

}  // namespace

// Empty values count as unset. WAYLAND_DISPLAY "wayland-0" with DISPLAY unset gives Wayland
// without placement. Adding DISPLAY ":0" gives X11 with placement, as does neither being set.
DisplayChoice choose_display(const char* wayland_display, const char* x11_display, const char* session_type) {
  auto set = [](const char* value) { return value != nullptr && *value != '\0'; };
  const bool wayland = set(wayland_display) || (set(session_type) && std::string_view(session_type) == "wayland");
  if (wayland && !set(x11_display)) return {"wayland", false};
  return {"x11", true};
}

Result<std::unique_ptr<shell::Backend>> make_gtk_backend(const GtkBackendOptions& options) {
  const auto display =
      choose_display(std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY"), std::getenv("XDG_SESSION_TYPE"));
  // This has to happen before gtk_init_check, which opens a display only of the allowed backends.
  gdk_set_allowed_backends(display.gdk_backends);
  if (!display.placement_available) {
    std::fprintf(stderr,
                 "%s: this Wayland session offers no X11 display; window placement is unavailable, "
                 "the compositor places the window\n",
                 program_invocation_short_name);
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    return Error{display.placement_available ? "cannot open the X display (is DISPLAY set?)"
                                             : "cannot open the Wayland display"};
  }
  auto backend = std::make_unique<GtkBackend>(std::make_unique<GtkLoop>());
  // When the engine cannot be created, its error is returned and the backend with its loop is
  // destroyed.
  if (auto status = backend->start(options); !status) return status.error();
  return std::unique_ptr<shell::Backend>(std::move(backend));
}

}  // namespace quillet::backends::gtk
