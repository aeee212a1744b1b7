// libFuzzer target: page calls through both bridge transports into a real App on the
// headless backend, with the program's access table, its five commands and the
// shell's built-in families. Nothing a page sends may crash the process.
//
// Input: records separated by a line "---". A record starting "m\n" is a
// message-handler envelope (the rest, sent as is); "f <command>\n<body>" is a fetch
// with a JSON body, "b <command>\n<bytes>" one with raw bytes. Before sending, "$KEY" is
// replaced by this process's invoke key and "$R0".."$R9" by the resource ids that earlier
// fetch answers returned, so a record sequence can build and link menus and images.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/access/access_table.hpp"
#include "app/bridge/commands/app_commands.hpp"
#include "backends/headless/headless.hpp"
#include "shell/app.hpp"
#include "shell/bridge/bridge.hpp"
#include "support/program_access.hpp"
#include "util/json/bounded.hpp"

using namespace quillet;
using namespace quillet::shell;

namespace {

struct Fixture {
  backends::headless::HeadlessBackend* backend = nullptr;
  std::unique_ptr<App> app;

  Fixture() {
    auto owned = std::make_unique<backends::headless::HeadlessBackend>();
    backend = owned.get();
    auto control = testing::program_access_control("app.quillet.io", "preview.quillet.io", "https://app.quillet.io/");
    if (!control) std::abort();
    Builder builder;
    builder.commands(app::bridge::program_commands());
    builder.access(*control);
    Context context;
    context.product_name = "Quillet";
    context.version = "0.1.6";
    context.identifier = "io.quillet.fuzz";
    app = std::move(builder.build(context, std::move(owned)).value());
    WindowConfig window;
    window.label = "main";
    window.visible = false;
    (void)app->create_window(window);
    TrayConfig tray;
    tray.id = "main";
    (void)app->create_tray(tray);
    backend->headless_loop().drain();
  }
};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::vector<std::string_view> records(std::string_view input) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = input.find("\n---\n");
    out.push_back(input.substr(0, at));
    if (at == std::string_view::npos) return out;
    input.remove_prefix(at + 5);
  }
}

// Resource ids in an answer: a number, or the first member of an array ([rid, id]).
void remember_ids(const std::vector<uint8_t>& body, std::vector<std::string>& ids) {
  auto json = json::parse_bounded(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!json) return;
  const Json* first = json->is_array() && !json->empty() ? &(*json)[0] : &*json;
  if (first->is_number_unsigned() && ids.size() < 10) ids.push_back(first->dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fresh application per input, so every crash reproduces from its input alone.
  Fixture fixture;
  const std::string& key = fixture.app->bridge().invoke_key();
  std::vector<std::string> ids;
  for (auto record : records(std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (record.size() < 2) continue;
    std::string text = replace_all(std::string(record.substr(2)), "$KEY", key);
    for (std::size_t i = 0; i < ids.size(); ++i) text = replace_all(std::move(text), "$R" + std::to_string(i), ids[i]);

    IpcRequest request;
    request.window_label = "main";
    request.webview_label = "main";
    request.page_url = "https://app.quillet.io/";
    if (record[0] == 'm') {
      request.headers = {{"shell-transport", "message"}};
      request.body.assign(text.begin(), text.end());
    } else if (record[0] == 'f' || record[0] == 'b') {
      auto line = text.find('\n');
      std::string command = text.substr(0, line);
      std::string body = line == std::string::npos ? std::string() : text.substr(line + 1);
      request.headers = {{"shell-command", command},
                         {"shell-callback", "1"},
                         {"shell-error", "2"},
                         {"shell-invoke-key", key},
                         {"content-type", record[0] == 'b' ? "application/octet-stream" : "application/json"}};
      request.body.assign(body.begin(), body.end());
    } else {
      continue;
    }
    std::vector<uint8_t> answer;
    fixture.backend->deliver(std::move(request),
                             [&answer](IpcResponse response) { answer = std::move(response.body); });
    fixture.backend->headless_loop().drain();
    remember_ids(answer, ids);
  }
  return 0;
}
