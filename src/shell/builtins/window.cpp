// "plugin:window|...": queries and the few granted operations on the calling window
// (or the window named by `label`).
#include <limits>

#include "shell/builtins/command_family.hpp"

namespace quillet::shell::builtins {

namespace {

// A command that asks the target window one query.
template <class R>
Command query(R (WindowOps::*member)()) {
  // Each query first resolves the target window, the caller's or the one named by `label`, so an
  // unknown label fails before the member is called.
  return [member](App& app, const Invocation& call) -> Result<Answer> {
    auto window = target_window(app, call);
    if (!window) return window.error();
    return answer(((**window).*member)());
  };
}

// A command whose answer is a fixed fact of this shell's windows.
Command fact(Json value) {
  // The window is still resolved, so a fixed fact for an unknown label still fails with that
  // window's error.
  return [value](App& app, const Invocation& call) -> Result<Answer> {
    auto window = target_window(app, call);
    if (!window) return window.error();
    return Answer(value);
  };
}

Result<Answer> set_size(App& app, const Invocation& call) {
  auto window = target_window(app, call);
  if (!window) return window.error();
  auto value = arg<Json>(call, "value");
  if (!value) return value.error();
  auto invalid = [&](const std::string& reason) { return Error{invalid_args("value", short_command(call), reason)}; };
  if (!value->is_object()) return invalid("expected a size with `width` and `height`");
  // {type: "Logical"|"Physical", data: {width, height}} or a plain {width, height}.
  auto data = value->find("data");
  // "data" takes precedence, so {"type": "Physical", "data": {"width": 800, "height": 600}} reads
  // 800 by 600, and a plain {"width", "height"} object is used directly.
  const Json& size = data != value->end() ? *data : *value;
  if (!size.is_object() || !size.contains("width") || !size.contains("height")) {
    return invalid("expected a size with `width` and `height`");
  }
  // Logical is the default, and any type text other than "Physical" is handled as logical.
  std::string type = "Logical";
  if (auto given = value->find("type"); given != value->end()) {
    auto text = json_as<std::string>(*given);
    if (!text) return invalid("`type`: " + text.error().message);
    type = *text;
  }
  if (type == "Physical") {
    // Physical sizes must convert to uint32_t as they are, with no scaling or range check here.
    auto width = json_as<uint32_t>(size["width"]);
    if (!width) return invalid("`width`: " + width.error().message);
    auto height = json_as<uint32_t>(size["height"]);
    if (!height) return invalid("`height`: " + height.error().message);
    return answer((*window)->set_inner_size_physical(PhysicalSize{*width, *height}));
  }
  // Logical sizes are scaled and rounded to pixels later: keep them where that stays defined.
  auto width = json_as<double>(size["width"]);
  auto height = json_as<double>(size["height"]);
  // The upper bound is 4294967295, the largest uint32_t, so a rounded pixel count still fits.
  constexpr double kLargest = static_cast<double>(std::numeric_limits<uint32_t>::max());
  if (!width || !height || *width < 0 || *height < 0 || *width > kLargest || *height > kLargest) {
    return invalid("expected `width` and `height` from 0 to " + std::to_string(std::numeric_limits<uint32_t>::max()));
  }
  return answer((*window)->set_inner_size(LogicalSize{*width, *height}));
}

// Monitors are half-open rectangles: a monitor at (0, 0) sized 1920 by 1080 contains x from 0 up
// to but not including 1920, so a point on a shared edge goes to the neighbour.
Result<Answer> monitor_from_point(App& app, const Invocation& call) {
  auto window = target_window(app, call);
  if (!window) return window.error();
  auto x = arg<double>(call, "x");
  if (!x) return x.error();
  auto y = arg<double>(call, "y");
  if (!y) return y.error();
  // The monitor list comes from the target window, so a point is matched only if that window's
  // query succeeds.
  auto monitors = (*window)->available_monitors();
  if (!monitors) return monitors.error();
  // The first monitor containing the point wins, and a point on no monitor answers null.
  for (const auto& m : *monitors) {
    if (*x >= m.position.x && *x < m.position.x + static_cast<double>(m.size.width) && *y >= m.position.y &&
        *y < m.position.y + static_cast<double>(m.size.height)) {
      return Answer(to_json(m));
    }
  }
  return Answer(Json(nullptr));
}

Result<Answer> get_all_windows(App& app, const Invocation&) {
  Json labels = Json::array();
  // Only labels are listed, in the order app.windows() gives them.
  for (const auto& window : app.windows()) labels.push_back(window->label());
  return Answer(labels);
}

}  // namespace

std::unique_ptr<Plugin> make_window_family() {
  CommandMap commands{
      {"activity_name", fact(nullptr)},  // no activities outside mobile platforms
      {"available_monitors", query(&WindowOps::available_monitors)},
      {"current_monitor", query(&WindowOps::current_monitor)},
      {"cursor_position", fact(Json{{"x", 0}, {"y", 0}})},  // not tracked by this shell
      {"get_all_windows", get_all_windows},
      {"inner_position", query(&WindowOps::inner_position)},
      {"inner_size", query(&WindowOps::inner_size)},
      {"internal_toggle_maximize",
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto window = target_window(app, call);
         if (!window) return window.error();
         // Needs only a target window; the toggle's own status becomes the answer.
         return answer((*window)->toggle_maximize());
       }},
      {"is_always_on_top", query(&WindowOps::is_always_on_top)},
      {"is_closable", fact(true)},
      {"is_decorated", query(&WindowOps::is_decorated)},
      {"is_enabled", fact(true)},
      {"is_focused", query(&WindowOps::is_focused)},
      {"is_fullscreen", fact(false)},
      {"is_maximizable", fact(true)},
      {"is_maximized", query(&WindowOps::is_maximized)},
      {"is_minimizable", fact(true)},
      {"is_minimized", query(&WindowOps::is_minimized)},
      {"is_resizable", query(&WindowOps::is_resizable)},
      {"is_visible", query(&WindowOps::is_visible)},
      {"monitor_from_point", monitor_from_point},
      {"outer_position", query(&WindowOps::outer_position)},
      {"outer_size", query(&WindowOps::outer_size)},
      {"primary_monitor", query(&WindowOps::primary_monitor)},
      {"scale_factor", query(&WindowOps::scale_factor)},
      {"scene_identifier", fact(nullptr)},  // no scenes outside mobile platforms
      {"set_size", set_size},
      {"theme", fact(nullptr)},  // no forced theme: the system's applies
      {"title", query(&WindowOps::title)},
  };
  return std::make_unique<CommandFamily>("window", std::move(commands));
}

}  // namespace quillet::shell::builtins
