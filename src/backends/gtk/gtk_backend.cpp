#include "backends/gtk/gtk_backend.hpp"

#include <gtk/gtk.h>

#include <vector>

#include "backends/gtk/gtk_loop.hpp"
#include "backends/gtk/gtk_tray.hpp"
#include "backends/gtk/gtk_window.hpp"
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
    std::erase_if(windows_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : windows_) {
      if (auto window = weak.lock(); window && window->label() == config.label) {
        return Error{"a window labelled " + config.label + " already exists"};
      }
    }
    shell::WindowConfig effective = config;
    if (hides_from_taskbar()) effective.skip_taskbar = true;
    auto window = GtkWebWindow::create(effective, std::move(sink), *engine_);
    windows_.push_back(window);
    return std::shared_ptr<shell::WindowBackend>(window);
  }

  Result<std::shared_ptr<shell::TrayBackend>> create_tray(const shell::TrayConfig& config) override {
    auto tray = GtkTray::create(config, *loop_);
    if (!tray) return tray.error();
    return std::shared_ptr<shell::TrayBackend>(std::move(*tray));
  }

  // On Linux the accessory form is: no taskbar or pager entry for any window.
  // There is no application menu bar to drop, as GTK shows none unless asked.
  Status set_activation_policy(shell::ActivationPolicy policy) override {
    policy_ = policy;
    for (const auto& weak : windows_) {
      if (auto window = weak.lock()) window->set_skip_taskbar(hides_from_taskbar());
    }
    return {};
  }

  void set_ipc_handler(shell::IpcHandler handler) override { engine_->set_ipc_handler(std::move(handler)); }

 private:
  bool hides_from_taskbar() const { return policy_ != shell::ActivationPolicy::Regular; }

  std::unique_ptr<GtkLoop> loop_;  // destroyed last
  std::unique_ptr<WebEngine> engine_;
  std::vector<std::weak_ptr<GtkWebWindow>> windows_;
  shell::ActivationPolicy policy_ = shell::ActivationPolicy::Regular;
};

}  // namespace

Result<std::unique_ptr<shell::Backend>> make_gtk_backend(const GtkBackendOptions& options) {
  // The XEmbed tray and window placement need X11; on Wayland sessions GDK goes
  // through XWayland.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the X display (is DISPLAY set?)"};
  auto backend = std::make_unique<GtkBackend>(std::make_unique<GtkLoop>());
  if (auto status = backend->start(options); !status) return status.error();
  return std::unique_ptr<shell::Backend>(std::move(backend));
}

}  // namespace quillet::backends::gtk
