#include "app/bridge/commands/app_commands.hpp"

#include <functional>
#include <string_view>

#include "app/window/placement.hpp"
#include "util/png/png.hpp"

namespace quillet::app::bridge {

namespace {

using shell::App;
using shell::Invocation;
using shell::LogicalSize;

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kMainTray = "main";

struct ModeSizes {
  LogicalSize min_inner;
  LogicalSize inner;
};
constexpr ModeSizes kMicro{{300, 148}, {360, 200}};
constexpr ModeSizes kNormal{{560, 560}, {700, 820}};

// Every command reads its argument first: an argument error rejects the call before
// any effect. Effects that cannot be carried out are skipped silently and the call
// still answers null.

void set_tray_title(App& app, const Invocation& call) {
  auto title = shell::arg<std::string>(call, "title");
  if (!title) return call.reject(title.error());
  if (auto tray = app.tray_by_id(kMainTray)) {
    (void)tray->set_title(title->empty() ? std::nullopt : std::optional<std::string>(*title));
  }
  call.resolve(nullptr);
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

void set_tray_image(App& app, const Invocation& call) {
  auto bytes = byte_array_arg(call, "bytes");
  if (!bytes) return call.reject(bytes.error());
  if (auto tray = app.tray_by_id(kMainTray)) {
    if (auto image = png::decode(*bytes)) {
      (void)tray->set_icon_as_template(false);
      (void)tray->set_icon(shell::Image{std::move(image->rgba), image->width, image->height});
      (void)tray->set_title(std::nullopt);
    }
  }
  call.resolve(nullptr);
}

void hide_window(App& app, const Invocation& call) {
  if (auto window = app.get_window(kMainWindow)) (void)window->hide();
  call.resolve(nullptr);
}

void set_micro_mode(App& app, const Invocation& call) {
  auto micro = shell::arg<bool>(call, "micro");
  if (!micro) return call.reject(micro.error());
  if (auto window = app.get_window(kMainWindow)) {
    const ModeSizes& sizes = *micro ? kMicro : kNormal;
    // The minimum first, so the new size is never clamped by the old minimum.
    (void)window->set_min_inner_size(sizes.min_inner);
    (void)window->set_inner_size(sizes.inner);
    show_top_right_sized(*window, sizes.inner.width);
    if (*micro) {
      ALWAYS_ON_TOP = true;
      apply_always_on_top(*window);
    }
  }
  call.resolve(nullptr);
}

void set_always_on_top(App& app, const Invocation& call) {
  auto on = shell::arg<bool>(call, "on");
  if (!on) return call.reject(on.error());
  ALWAYS_ON_TOP = *on;
  if (auto window = app.get_window(kMainWindow)) apply_always_on_top(*window);
  call.resolve(nullptr);
}

using Handler = void (*)(App&, const Invocation&);
constexpr std::pair<std::string_view, Handler> kCommands[] = {
    {"set_tray_title", set_tray_title}, {"set_tray_image", set_tray_image},       {"hide_window", hide_window},
    {"set_micro_mode", set_micro_mode}, {"set_always_on_top", set_always_on_top},
};

}  // namespace

bool handle_app_command(App& app, const Invocation& call) {
  for (const auto& [name, handler] : kCommands) {
    if (call.command == name) {  // byte for byte: "Hide_Window" is not "hide_window"
      handler(app, call);
      return true;
    }
  }
  return false;
}

}  // namespace quillet::app::bridge
