// Invoke round trips per second from the page in the real web view: the bridge (key
// and access check, decoding, dispatch, answer) side by side with the raw transport
// (the same request answered at once by the backend handler), in the same run.
#include <cstdio>
#include <iostream>

#include "app/bridge/access/access_table.hpp"
#include "backends/gtk/gtk_backend.hpp"
#include "support/desktop.hpp"
#include "shell/app.hpp"
#include "shell/bridge/bridge.hpp"

using namespace quillet;
using namespace quillet::shell;

int main() {
  testing::VirtualDisplay display;
  auto home = testing::make_temp_dir("quillet-bridge-bench");
  testing::make_certificate(home);
  testing::FileServer https(QUILLET_DEVSERVER, QUILLET_BENCH_PAGES, home);
  const std::string web_host = https.origin().substr(std::string("https://").size());

  backends::gtk::GtkBackendOptions options;
  options.trusted_certificate_file = (home / "cert.pem").string();
  options.trusted_host = "127.0.0.1";
  auto backend = backends::gtk::make_gtk_backend(options);
  if (!backend) {
    std::cerr << backend.error().message << "\n";
    return 1;
  }
  Backend* raw_backend = backend->get();
  // The page is local (the front-end origin): the program's commands need no grant.
  auto control = app::make_access_control(web_host, "localhost:1", https.origin() + "/", {"ipc"}, {});
  if (!control) return 1;

  Json results;
  Builder builder;
  builder.access(*control);
  CommandTable commands;
  commands.on_main("noop", [](App&, const Invocation&) -> Status { return {}; });
  commands.on_main("report", [&results](App& app, const Invocation& call) -> Result<AnswersItself> {
    results = std::get<Json>(call.payload);
    call.resolve(nullptr);
    app.exit(0);
    return AnswersItself{};
  });
  builder.commands(std::move(commands));
  Context context;
  context.product_name = "Quillet";
  context.version = "0.1.6";
  context.frontend_origin = https.origin() + "/";
  WindowConfig window;
  window.url = https.origin() + "/bench.html";
  context.windows.push_back(window);
  auto app = builder.build(context, std::move(*backend));
  if (!app) return 1;

  // The raw transport shares the scheme: requests named "raw" are answered at once.
  bridge::Bridge* page_bridge = &(*app)->bridge();
  raw_backend->set_ipc_handler([page_bridge](IpcRequest request, IpcReply reply) {
    auto command = request.headers.find("shell-command");
    if (command != request.headers.end() && command->second == "raw") {
      reply(IpcResponse{200, "application/json", {'n', 'u', 'l', 'l'}, {}});
      return;
    }
    page_bridge->handle(std::move(request), std::move(reply));
  });
  (*app)->run();

  auto mean = [&](const std::string& stem) {
    return (results.value(stem + "_0", 0.0) + results.value(stem + "_1", 0.0)) / 2;
  };
  std::printf("%-22s %12s %12s %8s\n", "round trips/s", "raw", "bridge", "ratio");
  for (const char* kind : {"noop", "bytes"}) {
    double raw_rate = mean(std::string(kind) + "_raw");
    double bridge_rate = mean(std::string(kind) + "_bridge");
    std::printf("%-22s %12.0f %12.0f %8.2f\n", std::string(kind) == "noop" ? "no-op command" : "64 KiB payload",
                raw_rate, bridge_rate, raw_rate > 0 ? bridge_rate / raw_rate : 0.0);
  }
  return 0;
}
