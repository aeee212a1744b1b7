#pragma once
// Image and menu records in the per-window resource table, shared by the image,
// menu and tray families.

#include <string>
#include <vector>

#include "shell/builtins/command_family.hpp"
#include "shell/image.hpp"
#include "shell/menu.hpp"
#include "shell/resources.hpp"

namespace quillet::shell::builtins {

struct ImageResource final : Resource {
  explicit ImageResource(Image i) : image(std::move(i)) {}
  Image image;
};

// A menu, a submenu or an item. Menus keep their items by resource id.
struct MenuResource final : Resource {
  std::string kind;  // "Menu", "Submenu", "MenuItem", "Check", "Predefined", "Icon"
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::vector<uint32_t> items;
};

// An image argument: a resource id of an image, raw RGBA {rgba, width, height}, or
// the bytes (array of numbers) of a PNG file.
Result<Image> image_arg(App& app, const Invocation& call, const Json& value, std::string_view key);
// The shell menu made from a menu record (items of submenus are flattened in order).
// Fails on a menu deeper than kMaxMenuDepth, larger than kMaxMenuItems (shared
// submenus count each time they appear) or containing itself.
inline constexpr std::size_t kMaxMenuDepth = 32;
inline constexpr std::size_t kMaxMenuItems = 1024;
Result<Menu> to_menu(App& app, const std::string& window_label, const MenuResource& menu);
Result<Image> decode_png(const Bytes& bytes);

}  // namespace quillet::shell::builtins
