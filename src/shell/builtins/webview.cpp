// "plugin:webview|...": the web view fills its window, so its position is the
// window's inner origin and its size the window's inner size.
#include "shell/builtins/command_family.hpp"

namespace quillet::shell::builtins {

std::unique_ptr<Plugin> make_webview_family() {
  CommandMap commands{
      {"get_all_webviews",
       [](App& app, const Invocation&) -> Result<Answer> {
         Json all = Json::array();
         for (const auto& window : app.windows()) {
           all.push_back({{"windowLabel", window->label()}, {"label", window->label()}});
         }
         return Answer(all);
       }},
      {"internal_toggle_devtools",
       [](App&, const Invocation&) -> Result<Answer> {
         // Developer tools are not built into this shell.
         return Answer(Json(nullptr));
       }},
      {"webview_position",
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto window = target_window(app, call);
         if (!window) return window.error();
         return Answer(Json{{"x", 0}, {"y", 0}});
       }},
      {"webview_size",
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto window = target_window(app, call);
         if (!window) return window.error();
         return answer((*window)->inner_size());
       }},
  };
  return std::make_unique<CommandFamily>("webview", std::move(commands));
}

}  // namespace quillet::shell::builtins
