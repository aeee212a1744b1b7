#pragma once
// The web engine shared by every window: one WebKitWebContext with the "ipc" scheme
// that carries page calls, the trusted local certificate of test builds, and the
// web views with their user scripts.

#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "backends/gtk/compat.hpp"
#include "backends/gtk/ipc_transport.hpp"
#include "backends/gtk/main_thread.hpp"
#include "backends/gtk/options.hpp"
#include "shell/event_loop.hpp"
#include "shell/ipc.hpp"
#include "shell/window.hpp"

namespace quillet::backends::gtk {

class WebEngine {
 public:
  static Result<std::unique_ptr<WebEngine>> create(const GtkBackendOptions& options, shell::EventLoop& loop);
  ~WebEngine();
  WebEngine(const WebEngine&) = delete;
  WebEngine& operator=(const WebEngine&) = delete;

  // A web view for the window `label`, with the window's initialization scripts
  // injected at document start of the top frame, in order.
  GObjectPtr<WebKitWebView> create_web_view(const shell::WindowConfig& config);
  void forget_web_view(const std::string& label);

  void set_ipc_handler(shell::IpcHandler handler);

  // The network process ended: the one the engine starts next does not know the
  // trusted certificate, so the next navigation hands it over again (not at once: until
  // the engine has noticed the death it would go to the dead process).
  void network_process_ended() { network_process_lost_ = true; }
  void before_navigation();

 private:
  WebEngine(std::shared_ptr<EngineState> state, GObjectPtr<WebKitWebContext> context);
  void trust_certificate();
  std::shared_ptr<EngineState> state_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<GTlsCertificate> trusted_certificate_;
  std::string trusted_host_;
  bool network_process_lost_ = false;
};

// The sandbox of the web processes (bubblewrap) cannot be set up as root in a
// container; only the test harness may turn it off, and only for root.
bool web_sandbox_disabled_for_tests();

}  // namespace quillet::backends::gtk
