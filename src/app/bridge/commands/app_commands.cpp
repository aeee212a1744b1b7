#include "app/bridge/commands/app_commands.hpp"

#include <string_view>

#include "app/window/placement.hpp"
#include "shell/app.hpp"
#include "util/png/png.hpp"

namespace quillet::app::bridge {

namespace {

using shell::App;
using shell::Invocation;

// Every command reads its argument first: an argument error rejects the call before
// any effect. Effects that cannot be carried out are skipped silently and the call
// still answers null.

Status set_tray_title(App& app, const Invocation& call) {
  auto title = shell::arg<std::string>(call, "title");
  if (!title) return title.error();
  if (auto tray = app.tray_by_id(kTrayId)) {
    (void)tray->set_title(title->empty() ? std::nullopt : std::optional<std::string>(*title));
  }
  return {};
}

// An array of integers 0 to 255. The JSON reader would wrap 256 or -1 into a byte, so
// every element is checked for its type and range first.
Result<std::vector<uint8_t>> byte_array_arg(const Invocation& call, std::string_view key) {
  auto value = shell::arg<shell::Json>(call, key);
  if (!value) return value.error();
  auto command = shell::short_command(call);
  if (!value->is_array()) {
    return Error{shell::invalid_args(key, command, std::string("invalid type: ") + value->type_name() +
                                                       ", expected a sequence of bytes")};
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(value->size());
  for (const auto& element : *value) {
    bool in_range = (element.is_number_unsigned() && element.get<uint64_t>() <= 255) ||
                    (element.is_number_integer() && element.get<int64_t>() >= 0 && element.get<int64_t>() <= 255);
    if (!in_range) {
      return Error{shell::invalid_args(key, command, "invalid value: " + element.dump() + ", expected u8")};
    }
    bytes.push_back(static_cast<uint8_t>(element.get<uint64_t>()));
  }
  return bytes;
}

Status set_tray_image(App& app, const Invocation& call) {
  auto bytes = byte_array_arg(call, "bytes");
  if (!bytes) return bytes.error();
  if (auto tray = app.tray_by_id(kTrayId)) {
    if (auto image = png::decode(*bytes)) {
      (void)tray->set_icon_as_template(false);
      (void)tray->set_icon(shell::Image{std::move(image->rgba), image->width, image->height});
      (void)tray->set_title(std::nullopt);
    }
  }
  return {};
}

Status hide_window(App& app, const Invocation&) {
  if (auto window = app.get_window(kMainLabel)) (void)window->hide();
  return {};
}

Status set_micro_mode(App& app, const Invocation& call) {
  auto micro = shell::arg<bool>(call, "micro");
  if (!micro) return micro.error();
  if (auto window = app.get_window(kMainLabel)) {
    const ModeSizes& sizes = *micro ? kMicroMode : kNormalMode;
    // The minimum first, so the new size is never clamped by the old minimum.
    (void)window->set_min_inner_size(sizes.min_inner);
    (void)window->set_inner_size(sizes.inner);
    show_top_right_sized(*window, sizes.inner.width);
    if (*micro) {
      ALWAYS_ON_TOP = true;
      apply_always_on_top(*window);
    }
  }
  return {};
}

Status set_always_on_top(App& app, const Invocation& call) {
  auto on = shell::arg<bool>(call, "on");
  if (!on) return on.error();
  ALWAYS_ON_TOP = *on;
  if (auto window = app.get_window(kMainLabel)) apply_always_on_top(*window);
  return {};
}

}  // namespace

shell::CommandTable program_commands() {
  shell::CommandTable commands;
  commands.on_main("set_tray_title", set_tray_title)
      .on_main("set_tray_image", set_tray_image)
      .on_main("hide_window", hide_window)
      .on_main("set_micro_mode", set_micro_mode)
      .on_main("set_always_on_top", set_always_on_top);
  return commands;
}

}  // namespace quillet::app::bridge
