#pragma once
// The shell's built-in command families ("plugin:window|outer_size", ...): each is a
// service whose commands all run on the main thread and answer JSON (or bytes) or an
// error text; the family is a command table like any other service's.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/plugin.hpp"

namespace quillet::shell::builtins {

using Answer = InvokePayload;
using Command = std::function<Result<Answer>(App&, const Invocation&)>;
using CommandMap = std::map<std::string, Command, std::less<>>;

class CommandFamily : public Plugin {
 public:
  CommandFamily(std::string name, CommandMap commands);
  std::string_view name() const override { return name_; }
  const CommandTable& commands() const override { return commands_; }
  bool has(std::string_view command) const { return commands_.has(command); }

 private:
  std::string name_;
  CommandTable commands_;
};

// The window a command acts on: the `label` argument when given, else the caller's.
Result<std::shared_ptr<Window>> target_window(App& app, const Invocation& call);
Json to_json(const PhysicalSize& size);
Json to_json(const PhysicalPosition& position);
Json to_json(const Monitor& monitor);
Json to_json(const std::optional<Monitor>& monitor);
Json to_json(const std::vector<Monitor>& monitors);

// Unwraps a Result into an Answer, so commands can write `return answer(window->title());`.
template <class T>
Result<Answer> answer(Result<T> result) {
  if (!result) return result.error();
  if constexpr (requires { to_json(*result); }) {
    return Answer(to_json(*result));
  } else {
    return Answer(Json(*result));
  }
}
inline Result<Answer> answer(Status status) {
  if (!status) return status.error();
  return Answer(Json(nullptr));
}

// In the shell's registration order.
std::unique_ptr<Plugin> make_path_family();
std::unique_ptr<Plugin> make_event_family();
std::unique_ptr<Plugin> make_window_family();
std::unique_ptr<Plugin> make_webview_family();
std::unique_ptr<Plugin> make_app_family();
std::unique_ptr<Plugin> make_resources_family();
std::unique_ptr<Plugin> make_image_family();
std::unique_ptr<Plugin> make_menu_family();
std::unique_ptr<Plugin> make_tray_family();
std::unique_ptr<Plugin> make_channel_family();

}  // namespace quillet::shell::builtins
