// "plugin:tray|...": tray icons created or looked up by the page, held as records
// that name the icon by id (the shell owns the icon itself).
#include "shell/builtins/images.hpp"

namespace quillet::shell::builtins {

namespace {

// Holds only the tray's id in the window's resource table, so each command looks the tray up again
// and notices when it has been removed.
struct TrayResource final : Resource {
  explicit TrayResource(std::string i) : id(std::move(i)) {}
  std::string id;
};

// Resolves "rid" to a record in the calling window's table, then to the live tray; a record whose
// tray was removed, for example through remove_by_id, fails here with "tray icon not found".
Result<std::shared_ptr<Tray>> tray_of(App& app, const Invocation& call) {
  auto rid = arg<uint32_t>(call, "rid");
  if (!rid) return rid.error();
  auto record = app.resources(call.window_label).get<TrayResource>(*rid);
  if (!record) return record.error();
  auto tray = app.tray_by_id((*record)->id);
  if (!tray) return Error{"tray icon not found"};
  return tray;
}

Result<std::optional<Image>> icon_arg(App& app, const Invocation& call) {
  auto raw = raw_arg(call, "icon");
  if (!raw) return raw.error();
  // An absent or null icon gives an empty optional, meaning no icon.
  if (*raw == nullptr || (*raw)->is_null()) return std::optional<Image>{};
  auto image = image_arg(app, call, **raw, "icon");
  if (!image) return image.error();
  return std::optional<Image>(std::move(*image));
}

Result<std::optional<Menu>> menu_arg(App& app, const Invocation& call, const Json& value) {
  if (value.is_null()) return std::optional<Menu>{};
  // Accepts a bare resource id or an array whose first element is the id, so [7, "Menu"] reads 7
  // and ignores the kind; an empty array is passed whole and fails to convert.
  auto rid = json_as<uint32_t>(value.is_array() && !value.empty() ? value[0] : value);
  if (!rid) return Error{invalid_args("menu", short_command(call), "expected a menu resource id or [rid, kind]")};
  auto menu = app.resources(call.window_label).get<MenuResource>(*rid);
  if (!menu) return menu.error();
  auto converted = to_menu(app, call.window_label, **menu);
  // Conversion failures are reported as invalid "menu" arguments, not with the converter's own
  // error kind.
  if (!converted) return Error{invalid_args("menu", short_command(call), converted.error().message)};
  return std::optional<Menu>(std::move(*converted));
}

template <class T>
Command set(const char* key, Status (TrayOps::*member)(T)) {
  // T is the setter's parameter type; optional strings are read with optional_arg, so a missing
  // key passes nullopt, while every other type is required.
  return [key, member](App& app, const Invocation& call) -> Result<Answer> {
    auto tray = tray_of(app, call);
    if (!tray) return tray.error();
    using Value = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
      auto value = optional_arg<std::string>(call, key);
      if (!value) return value.error();
      return answer(((**tray).*member)(*value));
    } else {
      auto value = arg<Value>(call, key);
      if (!value) return value.error();
      return answer(((**tray).*member)(*value));
    }
  };
}

Result<Answer> new_tray(App& app, const Invocation& call) {
  auto options = optional_arg<Json>(call, "options");
  if (!options) return options.error();
  // Missing options act as an empty object, so every field below takes its default.
  Json given = options->value_or(Json::object());
  TrayConfig config;
  try {
    // The default id counts the window's resources, so with two records already held it is
    // "tray-3"; a non-string "id" makes value() throw, which is caught below.
    config.id = given.value("id", "tray-" + std::to_string(app.resources(call.window_label).size() + 1));
    // A tooltip or title that is not a string is ignored, not rejected.
    if (given.contains("tooltip") && given["tooltip"].is_string()) config.tooltip = given["tooltip"].get<std::string>();
    if (given.contains("title") && given["title"].is_string()) config.title = given["title"].get<std::string>();
    config.icon_is_template = given.value("iconAsTemplate", false);
    // "menuOnLeftClick" wins over "showMenuOnLeftClick", and true applies when neither is given.
    config.menu_on_left_click = given.value("menuOnLeftClick", given.value("showMenuOnLeftClick", true));
    if (given.contains("icon") && !given["icon"].is_null()) {
      auto icon = image_arg(app, call, given["icon"], "options");
      if (!icon) return icon.error();
      config.icon = std::move(*icon);
    }
    // A "menu" key that is present but null reaches menu_arg and yields no menu.
    if (given.contains("menu")) {
      auto menu = menu_arg(app, call, given["menu"]);
      if (!menu) return menu.error();
      config.menu = std::move(*menu);
    }
  } catch (const Json::exception& e) {
    return Error{invalid_args("options", short_command(call), e.what())};
  }
  // The id is copied out before config is moved into create_tray.
  std::string id = config.id;
  auto created = app.create_tray(std::move(config));
  if (!created) return created.error();
  // The record is added only after the tray was created, so a failed creation leaves the table
  // unchanged; the answer is [rid, id].
  uint32_t rid = app.resources(call.window_label).add(std::make_shared<TrayResource>(id));
  return Answer(Json::array({rid, id}));
}

}  // namespace

std::unique_ptr<Plugin> make_tray_family() {
  CommandMap commands{
      {"new", new_tray},
      {"get_by_id",
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto id = arg<std::string>(call, "id");
         if (!id) return id.error();
         if (!app.tray_by_id(*id)) return Answer(Json(nullptr));
         // Each successful call adds a fresh record, so repeated lookups of one tray give
         // different rids; an unknown id answers null rather than an error.
         return Answer(Json(app.resources(call.window_label).add(std::make_shared<TrayResource>(*id))));
       }},
      {"remove_by_id",
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto id = arg<std::string>(call, "id");
         if (!id) return id.error();
         (void)app.remove_tray(*id);
         return Answer(Json(nullptr));
       }},
      {"set_icon",
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto tray = tray_of(app, call);
         if (!tray) return tray.error();
         auto icon = icon_arg(app, call);
         if (!icon) return icon.error();
         // A null icon is passed on as an empty optional, which clears the icon.
         return answer((*tray)->set_icon(std::move(*icon)));
       }},
      {"set_icon_as_template", set<bool>("asTemplate", &TrayOps::set_icon_as_template)},
      {"set_icon_with_as_template",
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto tray = tray_of(app, call);
         if (!tray) return tray.error();
         auto icon = icon_arg(app, call);
         if (!icon) return icon.error();
         auto as_template = arg<bool>(call, "asTemplate");
         // Both arguments are read before anything changes, so a bad asTemplate leaves the icon as
         // it was.
         if (!as_template) return as_template.error();
         (void)(*tray)->set_icon(std::move(*icon));
         return answer((*tray)->set_icon_as_template(*as_template));
       }},
      {"set_menu",
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto tray = tray_of(app, call);
         if (!tray) return tray.error();
         auto raw = raw_arg(call, "menu");
         if (!raw) return raw.error();
         // A missing "menu" key is treated like null and passes an empty menu.
         auto menu = menu_arg(app, call, *raw ? **raw : Json());
         if (!menu) return menu.error();
         return answer((*tray)->set_menu(std::move(*menu)));
       }},
      {"set_show_menu_on_left_click", set<bool>("onLeft", &TrayOps::set_show_menu_on_left_click)},
      {"set_temp_dir_path",
       [](App&, const Invocation&) -> Result<Answer> {
         // Icons are handed to the desktop in memory; no temporary files are written.
         return Answer(Json(nullptr));
       }},
      {"set_title", set<std::optional<std::string>>("title", &TrayOps::set_title)},
      {"set_tooltip", set<std::optional<std::string>>("tooltip", &TrayOps::set_tooltip)},
      {"set_visible", set<bool>("visible", &TrayOps::set_visible)},
  };
  return std::make_unique<CommandFamily>("tray", std::move(commands));
}

}  // namespace quillet::shell::builtins
