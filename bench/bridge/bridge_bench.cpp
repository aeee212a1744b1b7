// Invoke round trips per second from the page in the real web view: the bridge (key
// and access check, decoding, dispatch, answer) side by side with its bare transport
// (the same request answered at once by the backend handler) and the engine's floor (a
// bare WebKitGTK program whose page awaits a script message handler's reply), rounds
// interleaved in the same run. Ratios are per round: median and min-max.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <vector>

#include "app/bridge/access/access_table.hpp"
#include "backends/gtk/gtk_backend.hpp"
#include "shell/app.hpp"
#include "shell/bridge/bridge.hpp"
#include "support/desktop.hpp"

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
  std::string handler_name;  // the transport's page-world message handler, once built
  bridge::Bridge* page_bridge = nullptr;
  double native_us = 0;  // the bridge's own time per no-op call, without the engine
  Builder builder;
  builder.access(*control);
  CommandTable commands;
  commands.on_main("noop", [](App&, const Invocation&) -> Status { return {}; });
  // The bare transport posts to the same handler as the bridge's calls, without the key.
  commands.on_main("handler", [&handler_name](App&, const Invocation&) -> Result<std::string> { return handler_name; });
  // One run of the floor program, while the page waits; with "read", its page takes each
  // answer in a reaction of its own.
  commands.on_pool("floor", [](App&, const Invocation& call) -> Result<double> {
    const Json& payload = std::get<Json>(call.payload);
    const int ms = payload.value("ms", 1000);
    const bool read_answers = payload.value("read", false);
    const std::string command =
        std::string(QUILLET_MESSAGE_FLOOR) + " " + std::to_string(ms) + (read_answers ? " read" : "");
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return Error{"the floor program did not start"};
    double rate = 0;
    const int read = std::fscanf(pipe, "%lf", &rate);
    pclose(pipe);
    if (read != 1) return Error{"the floor program printed no rate"};
    return rate;
  });
  commands.on_main("report", [&results](App& app, const Invocation& call) -> Result<AnswersItself> {
    results = std::get<Json>(call.payload);
    call.resolve(nullptr);
    app.exit(0);
    return AnswersItself{};
  });
  // The native half of a no-op message call alone: the request as the backend hands it
  // over (text form), through the key and access check, dispatch and answer.
  commands.on_main("native", [&](App&, const Invocation& call) -> Result<AnswersItself> {
    constexpr int kCalls = 20000;
    const std::string envelope = R"({"cmd":"noop","payload":{}})";
    int answered = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      IpcRequest request;
      request.window_label = "main";
      request.webview_label = "main";
      request.page_url = https.origin();
      request.headers["shell-invoke-key"] = page_bridge->invoke_key();
      request.headers["shell-transport"] = "message";
      request.body.assign(envelope.begin(), envelope.end());
      page_bridge->handle(std::move(request), [&answered](IpcResponse) { ++answered; });
    }
    const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    native_us = answered == kCalls ? spent.count() / kCalls : -1;
    call.resolve(nullptr);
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
  page_bridge = &(*app)->bridge();
  handler_name = page_bridge->page_message_handler();
  raw_backend->set_ipc_handler([page_bridge](IpcRequest request, IpcReply reply) {
    auto command = request.headers.find("shell-command");
    static constexpr std::string_view kRawMessage = R"({"cmd":"raw")";
    const bool raw_message = request.body.size() >= kRawMessage.size() &&
                             std::equal(kRawMessage.begin(), kRawMessage.end(), request.body.begin());
    if ((command != request.headers.end() && command->second == "raw") || raw_message) {
      reply(IpcResponse{200, "application/json", {'n', 'u', 'l', 'l'}, {}});
      return;
    }
    page_bridge->handle(std::move(request), std::move(reply));
  });
  (*app)->run();

  const Json& rounds = results.value("rounds", Json::array());
  if (rounds.empty()) {
    std::cerr << "the page reported no rounds\n";
    return 1;
  }
  auto median_of = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  auto rates = [&](const char* name) {
    std::vector<double> out;
    for (const auto& round : rounds) out.push_back(round.value(name, 0.0));
    return out;
  };
  auto ratios = [&](const char* over, const char* under) {
    std::vector<double> out;
    for (const auto& round : rounds) {
      const double base = round.value(under, 0.0);
      out.push_back(base > 0 ? round.value(over, 0.0) / base : 0.0);
    }
    return out;
  };
  std::printf("round trips/s, median of %zu interleaved rounds (min-max)\n", rounds.size());
  for (const char* name : {"floor", "floor_read", "noop_message", "noop_read", "noop_page", "noop_scheme",
                           "noop_bridge", "bytes_scheme", "bytes_bridge"}) {
    auto values = rates(name);
    std::printf("  %-14s %8.0f (%.0f-%.0f)\n", name, median_of(values), *std::min_element(values.begin(), values.end()),
                *std::max_element(values.begin(), values.end()));
  }
  std::printf("native half of a no-op call alone: %.1f us\n", native_us);
  std::printf("ratios, median (min-max)\n");
  const struct {
    const char* label;
    const char* over;
    const char* under;
  } lines[] = {
      {"no-op: bridge / its transport (message)", "noop_bridge", "noop_message"},
      {"no-op: transport (message) / engine floor", "noop_message", "floor"},
      {"engine floor, answer read in a reaction / floor", "floor_read", "floor"},
      {"no-op: bridge / transport, answer read likewise", "noop_bridge", "noop_read"},
      {"no-op: page scripts only / transport", "noop_page", "noop_message"},
      {"no-op: bridge / page scripts only", "noop_bridge", "noop_page"},
      {"no-op: bridge / engine floor", "noop_bridge", "floor"},
      {"no-op: bridge / bare scheme", "noop_bridge", "noop_scheme"},
      {"64 KiB: bridge / its transport (scheme)", "bytes_bridge", "bytes_scheme"},
  };
  for (const auto& line : lines) {
    auto values = ratios(line.over, line.under);
    std::printf("  %-44s %5.2f (%.2f-%.2f)\n", line.label, median_of(values),
                *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
  }
  return 0;
}
