#pragma once
// The status-bar icon. TrayOps is implemented by backends (main thread only) and by
// the Tray handle, which carries operations to the main thread from anywhere.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/event_loop.hpp"
#include "shell/image.hpp"
#include "shell/menu.hpp"
#include "util/core/result.hpp"

namespace quillet::shell {

enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };
// Back and Forward are the side buttons; Other is any further button. Only Left is
// the primary button.
enum class MouseButton { Left, Right, Middle, Back, Forward, Other };
enum class ButtonState { Pressed, Released };

struct TrayRect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct TrayEvent {
  TrayEventKind kind = TrayEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Released;
  double x = 0;  // physical pixels, from the main screen's left edge
  double y = 0;  // physical pixels, from the main screen's top edge, downward
  // False when the status-bar host did not say where the click was (x and y are 0).
  bool has_position = true;
  TrayRect icon_rect;
};

using TrayEventHandler = std::function<void(const TrayEvent&)>;
using MenuEventHandler = std::function<void(const std::string& item_id)>;

struct TrayConfig {
  std::string id;
  std::optional<Image> icon;
  bool icon_is_template = false;
  std::optional<Menu> menu;
  bool menu_on_left_click = true;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  TrayEventHandler on_tray_event;
  MenuEventHandler on_menu_event;
};

class TrayOps {
 public:
  virtual ~TrayOps() = default;
  virtual const std::string& id() const = 0;
  virtual Status set_icon(std::optional<Image> icon) = 0;
  virtual Status set_icon_as_template(bool is_template) = 0;
  virtual Status set_title(std::optional<std::string> title) = 0;  // nullopt removes it
  virtual Status set_tooltip(std::optional<std::string> tooltip) = 0;
  virtual Status set_menu(std::optional<Menu> menu) = 0;
  virtual Status set_show_menu_on_left_click(bool on) = 0;
  virtual Status set_visible(bool visible) = 0;
};

class TrayBackend : public TrayOps {};

class Tray final : public TrayOps {
 public:
  Tray(EventLoop& loop, std::string id, std::weak_ptr<TrayBackend> backend);
  const std::string& id() const override { return id_; }
  Status set_icon(std::optional<Image> icon) override;
  Status set_icon_as_template(bool is_template) override;
  Status set_title(std::optional<std::string> title) override;
  Status set_tooltip(std::optional<std::string> tooltip) override;
  Status set_menu(std::optional<Menu> menu) override;
  Status set_show_menu_on_left_click(bool on) override;
  Status set_visible(bool visible) override;

 private:
  Status run(std::function<Status(TrayBackend&)> op);
  EventLoop& loop_;
  std::string id_;
  std::weak_ptr<TrayBackend> backend_;
};

}  // namespace quillet::shell
