// "plugin:app|...": facts about the application.
#include "shell/bridge/bridge.hpp"
#include "shell/builtins/command_family.hpp"

namespace quillet::shell::builtins {

namespace {
Command constant(std::function<Json(App&)> value) {
  return [value = std::move(value)](App& app, const Invocation&) -> Result<Answer> { return Answer(value(app)); };
}
}  // namespace

std::unique_ptr<Plugin> make_app_family() {
  CommandMap commands{
      {"bundle_type", constant([](App&) { return Json(nullptr); })},  // not run from a package bundle here
      {"identifier", constant([](App& app) { return Json(app.context().identifier); })},
      {"name", constant([](App& app) { return Json(app.context().product_name); })},
      // Application-level page listeners are not used: register/remove accept and do nothing.
      {"register_listener", constant([](App&) { return Json(nullptr); })},
      {"remove_listener", constant([](App&) { return Json(nullptr); })},
      {"supports_multiple_windows", constant([](App&) { return Json(true); })},
      {"shell_version", constant([](App&) { return Json(std::string(bridge::kShellVersion)); })},
      {"version", constant([](App& app) { return Json(app.context().version); })},
  };
  return std::make_unique<CommandFamily>("app", std::move(commands));
}

}  // namespace quillet::shell::builtins
