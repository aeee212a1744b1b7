// "plugin:resources|close" and the channel service that hands held channel data to
// the page ("plugin:__SHELL_CHANNEL__|fetch").
#include <charconv>

#include "shell/bridge/bridge.hpp"
#include "shell/builtins/command_family.hpp"

namespace quillet::shell::builtins {

std::unique_ptr<Plugin> make_resources_family() {
  CommandMap commands{
      {"close",
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto rid = arg<uint32_t>(call, "rid");
         if (!rid) return rid.error();
         return answer(app.resources(call.window_label).close(*rid));
       }},
  };
  return std::make_unique<CommandFamily>("resources", std::move(commands));
}

std::unique_ptr<Plugin> make_channel_family() {
  CommandMap commands{
      {"fetch",
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto found = call.headers.find(std::string(bridge::kChannelDataHeader));
         uint32_t id = 0;
         if (found != call.headers.end()) {
           const auto& text = found->second;
           std::from_chars(text.data(), text.data() + text.size(), id);
         }
         // Only the page load the data was sent to may take it.
         auto data =
             app.bridge().channel_store().take(id, call.window_label, app.bridge().page_load(call.window_label));
         if (!data) return Error{"Channel data not found"};
         return Answer(std::move(*data));
       }},
  };
  return std::make_unique<CommandFamily>("__SHELL_CHANNEL__", std::move(commands));
}

}  // namespace quillet::shell::builtins
