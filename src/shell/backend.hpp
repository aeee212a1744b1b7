#pragma once
// What a desktop backend (GTK, headless, later Cocoa) provides to the portable runtime.

#include <memory>

#include "shell/event_loop.hpp"
#include "shell/ipc.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace quillet::shell {

enum class ActivationPolicy { Regular, Accessory, Prohibited };

class Backend {
 public:
  virtual ~Backend() = default;
  virtual EventLoop& loop() = 0;
  // Main thread only. The sink receives the window's events on the main thread.
  virtual Result<std::shared_ptr<WindowBackend>> create_window(const WindowConfig& config,
                                                               WindowEventSink sink) = 0;
  virtual Result<std::shared_ptr<TrayBackend>> create_tray(const TrayConfig& config) = 0;
  // Accessory: no taskbar/Dock entry and no application menu bar.
  virtual Status set_activation_policy(ActivationPolicy policy) = 0;
  // Where page calls of every window go; set once, before the loop runs.
  virtual void set_ipc_handler(IpcHandler handler) = 0;
};

}  // namespace quillet::shell
