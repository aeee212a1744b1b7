#include "backends/gtk/web_engine.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

namespace quillet::backends::gtk {

// ---- main-thread poster ---------------------------------------------------------

// ---- sandbox --------------------------------------------------------------------

namespace {
constexpr const char* kWebKitSandboxOff = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";
constexpr const char* kTestSandboxOff = "QUILLET_TEST_DISABLE_WEB_SANDBOX";
}  // namespace

bool web_sandbox_disabled_for_tests() {
  const char* flag = std::getenv(kTestSandboxOff);
  return geteuid() == 0 && flag != nullptr && std::string_view(flag) == "1";
}

namespace {
// WebKit reads its own switch from the environment when it launches a web process.
// The program keeps the sandbox on: the switch is honoured only for the test
// harness running as root, where bubblewrap cannot create its namespaces.
void settle_sandbox_switch() {
  if (web_sandbox_disabled_for_tests()) {
    setenv(kWebKitSandboxOff, "1", 1);
  } else if (std::getenv(kWebKitSandboxOff) != nullptr) {
    unsetenv(kWebKitSandboxOff);
  }
}
}  // namespace

// ---- engine ---------------------------------------------------------------------

WebEngine::WebEngine(std::shared_ptr<EngineState> state, GObjectPtr<WebKitWebContext> context)
    : state_(std::move(state)), context_(std::move(context)) {}

WebEngine::~WebEngine() {
  state_->poster->detach();
  std::lock_guard lock(state_->mutex);
  state_->handler = nullptr;
}

Result<std::unique_ptr<WebEngine>> WebEngine::create(const GtkBackendOptions& options, shell::EventLoop& loop) {
  settle_sandbox_switch();
  auto state = std::make_shared<EngineState>();
  state->poster = std::make_shared<MainThreadPoster>(loop);

  // A context of our own, so the "ipc" scheme and the certificate exception belong
  // to this backend only.
  auto context = adopt(webkit_web_context_new());
  if (!context) return Error{"the web engine could not create its context"};

  // The 4.1 API leaves the web processes' bubblewrap sandbox off unless asked for.
  webkit_web_context_set_sandbox_enabled(context.get(), !web_sandbox_disabled_for_tests());

  GObjectPtr<GTlsCertificate> trusted;
  if (!options.trusted_certificate_file.empty()) {
    if (options.trusted_host.empty()) return Error{"a trusted certificate needs the host it is trusted for"};
    GError* raw_error = nullptr;
    trusted = adopt(g_tls_certificate_new_from_file(options.trusted_certificate_file.c_str(), &raw_error));
    GErrorPtr error(raw_error);
    if (!trusted) {
      return Error{"cannot read the trusted certificate " + options.trusted_certificate_file + ": " +
                   error_text(error.get())};
    }
  }

  register_ipc_scheme(context.get(), state);
  std::unique_ptr<WebEngine> engine(new WebEngine(std::move(state), std::move(context)));
  engine->trusted_certificate_ = std::move(trusted);
  engine->trusted_host_ = options.trusted_host;
  engine->trust_certificate();
  return engine;
}

void WebEngine::trust_certificate() {
  if (!trusted_certificate_) return;
  webkit_web_context_allow_tls_certificate_for_host(context_.get(), trusted_certificate_.get(), trusted_host_.c_str());
}

void WebEngine::before_navigation() {
  if (!network_process_lost_) return;
  network_process_lost_ = false;
  trust_certificate();
}

GObjectPtr<WebKitWebView> WebEngine::create_web_view(const shell::WindowConfig& config) {
  auto content = adopt(webkit_user_content_manager_new());
  // The page scripts as one user script: the engine compiles and runs one source per
  // page load instead of one per service. Each part still fails on its own.
  if (!config.initialization_scripts.empty()) {
    std::string joined;
    for (const auto& source : config.initialization_scripts) {
      joined += "try {\n";
      joined += source;
      joined += "\n} catch (error) { console.error(error); }\n";
    }
    WebKitUserScript* script = webkit_user_script_new(joined.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
  }
  for (const auto& source : config.shell_world_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kShellWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
  }
  register_ipc_message_handler(content.get(), state_, config.label, config.page_message_handler);

  auto view = retain(WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                                  "user-content-manager", content.get(), nullptr)));
  // Every navigation loads its page afresh: a page restored from the back-forward
  // cache would live on with listeners and channels the shell has already dropped.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view.get()), FALSE);
  {
    std::lock_guard lock(state_->mutex);
    state_->views[config.label] = view.get();
  }
  return view;
}

void WebEngine::forget_web_view(const std::string& label) {
  std::lock_guard lock(state_->mutex);
  state_->views.erase(label);
}

void WebEngine::set_ipc_handler(shell::IpcHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

}  // namespace quillet::backends::gtk
