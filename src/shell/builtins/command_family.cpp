/*
 * Shared pieces of the built-in command families: a family that registers every command of its map
 * as a main-thread handler, the lookup of the window a command acts on, and JSON forms of sizes,
 * positions and monitors. Commands call target_window and the to_json overloads, usually through
 * answer().
 */
#include "shell/builtins/command_family.hpp"

namespace quillet::shell::builtins {

CommandFamily::CommandFamily(std::string name, CommandMap commands) : name_(std::move(name)) {
  // Each handler is moved out of the map into the table; the map is not used afterwards.
  for (auto& [command, handler] : commands) commands_.on_main(command, std::move(handler));
}

Result<std::shared_ptr<Window>> target_window(App& app, const Invocation& call) {
  std::string label = call.window_label;
  // The label argument is read only from a JSON payload; a call with a binary payload always acts
  // on the caller's window.
  if (std::holds_alternative<Json>(call.payload)) {
    auto given = optional_arg<std::string>(call, "label");
    // A label of the wrong type fails the call; an absent label keeps the caller's.
    if (!given) return given.error();
    if (*given) label = **given;
  }
  auto window = app.get_window(label);
  if (!window) return Error{"window not found"};
  return window;
}

Json to_json(const PhysicalSize& size) { return {{"width", size.width}, {"height", size.height}}; }
Json to_json(const PhysicalPosition& position) { return {{"x", position.x}, {"y", position.y}}; }
Json to_json(const Monitor& monitor) {
  return {{"name", monitor.name},
          {"position", to_json(monitor.position)},
          {"size", to_json(monitor.size)},
          {"scaleFactor", monitor.scale_factor}};
}
// An absent monitor becomes JSON null.
Json to_json(const std::optional<Monitor>& monitor) { return monitor ? to_json(*monitor) : Json(nullptr); }
Json to_json(const std::vector<Monitor>& monitors) {
  // Starting from an explicit array makes an empty list answer [] rather than null.
  Json out = Json::array();
  for (const auto& monitor : monitors) out.push_back(to_json(monitor));
  return out;
}

}  // namespace quillet::shell::builtins
