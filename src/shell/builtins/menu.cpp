// "plugin:menu|...": menus and their items as records in the resource table. This
// program shows no menu bar, so the "set as application/window/help menu" commands
// are accepted without an effect; a tray icon shows a menu through tray|set_menu.
#include <algorithm>
#include <atomic>
#include <set>

#include "shell/builtins/images.hpp"

namespace quillet::shell::builtins {

namespace {

using MenuPtr = std::shared_ptr<MenuResource>;

// Looks up the record named by argument `key` (by default "rid") in the caller window's resource
// table; a wrong argument or a missing record fails the command.
Result<MenuPtr> menu_of(App& app, const Invocation& call, const char* key = "rid") {
  auto rid = arg<uint32_t>(call, key);
  if (!rid) return rid.error();
  return app.resources(call.window_label).get<MenuResource>(*rid);
}

// An item reference: a resource id, or [rid, kind].
Result<uint32_t> item_rid(const Invocation& call, const Json& item) {
  // For [rid, kind] only the first element is used; a plain value, or an empty array, is converted
  // as it stands.
  const Json& rid = item.is_array() && !item.empty() ? item[0] : item;
  auto value = json_as<uint32_t>(rid);
  if (!value) {
    return Error{invalid_args("items", short_command(call), "expected a menu item resource id or [rid, kind]")};
  }
  return value;
}

std::string fresh_id() {
  // The counter is shared by every call in the process, so generated ids run "menu-item-1",
  // "menu-item-2", ... and never repeat.
  static std::atomic<unsigned> next{1};
  return "menu-item-" + std::to_string(next++);
}

Result<Json> reference(App& app, const std::string& window_label, uint32_t rid) {
  auto item = app.resources(window_label).get<MenuResource>(rid);
  if (!item) return item.error();
  // The reference the page gets back: [rid, kind, id].
  return Json::array({rid, (*item)->kind, (*item)->id});
}

// Makes a menu record of `kind` from the options and adds it to the caller window's table; the
// answer is [rid, id].
Result<Answer> create(App& app, const Invocation& call, const std::string& kind, const Json& options) {
  auto menu = std::make_shared<MenuResource>();
  menu->kind = kind;
  try {
    // Options given with a wrong type make value() throw, which is caught below and turned into an
    // invalid "options" error; a missing key takes its default.
    menu->id = options.value("id", fresh_id());
    menu->text = options.value("text", std::string());
    menu->enabled = options.value("enabled", true);
    menu->checked = options.value("checked", false);
    // An accelerator that is not a string is ignored rather than refused.
    if (options.contains("accelerator") && options["accelerator"].is_string()) {
      menu->accelerator = options["accelerator"].get<std::string>();
    }
    // Each listed item must already be a menu record in the same window's table; one bad reference
    // fails the whole call and nothing is added.
    if (options.contains("items") && options["items"].is_array()) {
      for (const auto& item : options["items"]) {
        auto rid = item_rid(call, item);
        if (!rid) return rid.error();
        auto exists = app.resources(call.window_label).get<MenuResource>(*rid);
        if (!exists) return exists.error();
        menu->items.push_back(*rid);
      }
    }
  } catch (const Json::exception& e) {
    return Error{invalid_args("options", short_command(call), e.what())};
  }
  std::string id = menu->id;
  // The record enters the table only after every option and item has been checked.
  uint32_t rid = app.resources(call.window_label).add(menu);
  return Answer(Json::array({rid, id}));
}

Result<std::vector<uint32_t>> items_arg(const Invocation& call) {
  auto items = arg<Json>(call, "items");
  if (!items) return items.error();
  std::vector<uint32_t> rids;
  // A single [rid, kind] pair or a list of references.
  bool single = items->is_number() || (items->is_array() && !items->empty() && (*items)[0].is_number());
  if (single) {
    auto rid = item_rid(call, *items);
    if (!rid) return rid.error();
    rids.push_back(*rid);
    return rids;
  }
  // Anything else that is not an array, such as a string or an object, is refused.
  if (!items->is_array()) return Error{invalid_args("items", short_command(call), "expected menu items")};
  for (const auto& item : *items) {
    auto rid = item_rid(call, item);
    if (!rid) return rid.error();
    rids.push_back(*rid);
  }
  return rids;
}

// Whether `target` is `from` itself or one of its descendants. Iterative, and each
// record is visited once, so shared submenus and stale ids cost nothing extra.
bool holds(App& app, const std::string& window_label, uint32_t from, uint32_t target) {
  // A stack of ids still to visit, walked depth first.
  std::vector<uint32_t> pending{from};
  std::set<uint32_t> seen;
  while (!pending.empty()) {
    uint32_t rid = pending.back();
    pending.pop_back();
    // The target test comes before the seen test, so `from == target` answers true at once.
    if (rid == target) return true;
    // An id already expanded is skipped, which also stops the walk on a cycle.
    if (!seen.insert(rid).second) continue;
    auto record = app.resources(window_label).get<MenuResource>(rid);
    // Ids with no menu record in the table contribute nothing.
    if (record) pending.insert(pending.end(), (*record)->items.begin(), (*record)->items.end());
  }
  return false;
}

// Builds the command for append, prepend and insert, which differ only in where the new items go.
Command insert_at(int where) {  // -1 prepend, 0 append, 1 at `position`
  return [where](App& app, const Invocation& call) -> Result<Answer> {
    auto menu_rid = arg<uint32_t>(call, "rid");
    if (!menu_rid) return menu_rid.error();
    auto menu = app.resources(call.window_label).get<MenuResource>(*menu_rid);
    if (!menu) return menu.error();
    auto rids = items_arg(call);
    if (!rids) return rids.error();
    for (uint32_t rid : *rids) {
      // A menu inside itself would make every later walk over it endless.
      if (holds(app, call.window_label, rid, *menu_rid)) {
        return Error{invalid_args("items", short_command(call),
                                  "the item " + std::to_string(rid) + " is this menu or contains it")};
      }
    }
    // All items are checked before any is inserted, so a refusal leaves the menu as it was.
    std::size_t at = (*menu)->items.size();
    if (where < 0) at = 0;
    if (where > 0) {
      auto position = arg<std::size_t>(call, "position");
      if (!position) return position.error();
      // A position past the end is clamped: with two items, position 10 inserts at 2, the same as
      // append.
      at = std::min(*position, (*menu)->items.size());
    }
    (*menu)->items.insert((*menu)->items.begin() + static_cast<std::ptrdiff_t>(at), rids->begin(), rids->end());
    return Answer(Json(nullptr));
  };
}

template <class T>
Command getter(T MenuResource::*field) {
  return [field](App& app, const Invocation& call) -> Result<Answer> {
    auto menu = menu_of(app, call);
    if (!menu) return menu.error();
    return Answer(Json((**menu).*field));
  };
}

template <class T>
Command setter(T MenuResource::*field, const char* key) {
  return [field, key](App& app, const Invocation& call) -> Result<Answer> {
    auto menu = menu_of(app, call);
    if (!menu) return menu.error();
    auto value = arg<T>(call, key);
    if (!value) return value.error();
    (**menu).*field = std::move(*value);
    return Answer(Json(nullptr));
  };
}

Command accepted() {
  // Answers null without doing anything, for commands this shell accepts but does not act on.
  return [](App&, const Invocation&) -> Result<Answer> { return Answer(Json(nullptr)); };
}

}  // namespace

namespace {

// Flattens `menu` into `out`; `path` holds the submenus being walked, so a record that
// (through a reused resource id) contains itself ends the walk with an error.
Status flatten(App& app, const std::string& window_label, const MenuResource& menu,
               std::vector<const MenuResource*>& path, Menu& out) {
  // The path starts with the root, so the root counts as one level and at most kMaxMenuDepth
  // nested submenus below it are walked.
  if (path.size() > kMaxMenuDepth) {
    return Error{"the menu is nested deeper than " + std::to_string(kMaxMenuDepth) + " levels"};
  }
  for (uint32_t rid : menu.items) {
    auto item = app.resources(window_label).get<MenuResource>(rid);
    // Items whose record is gone from the table are skipped silently.
    if (!item) continue;
    if ((*item)->kind == "Submenu" || (*item)->kind == "Menu") {
      // Records are compared by address, so the same record appearing again on the current path is
      // the only thing taken as containing itself; a submenu shared by two branches is walked each
      // time.
      if (std::find(path.begin(), path.end(), item->get()) != path.end()) return Error{"the menu contains itself"};
      path.push_back(item->get());
      auto status = flatten(app, window_label, **item, path, out);
      path.pop_back();
      if (!status) return status;
    } else {
      // Only leaf items count toward the limit; submenus add their items, not themselves.
      if (out.items.size() >= kMaxMenuItems) {
        return Error{"the menu has more than " + std::to_string(kMaxMenuItems) + " items"};
      }
      // Each leaf keeps its id, text, enabled flag and accelerator; its kind and checked state are
      // not carried over.
      out.items.push_back(MenuItem{(*item)->id, (*item)->text, (*item)->enabled, (*item)->accelerator});
    }
  }
  return {};
}

}  // namespace

Result<Menu> to_menu(App& app, const std::string& window_label, const MenuResource& menu) {
  Menu out;
  // Seeding the path with the root makes a submenu that refers back to the root fail too.
  std::vector<const MenuResource*> path{&menu};
  if (auto status = flatten(app, window_label, menu, path, out); !status) return status.error();
  return out;
}

std::unique_ptr<Plugin> make_menu_family() {
  CommandMap commands{
      {"new",
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto kind = arg<std::string>(call, "kind");
         if (!kind) return kind.error();
         auto options = optional_arg<Json>(call, "options");
         if (!options) return options.error();
         // Without options an empty object is used, so every field takes its default and a fresh
         // id is made.
         return create(app, call, *kind, options->value_or(Json::object()));
       }},
      {"create_default",
       [](App& app, const Invocation& call) -> Result<Answer> { return create(app, call, "Menu", Json::object()); }},
      {"append", insert_at(0)},
      {"prepend", insert_at(-1)},
      {"insert", insert_at(1)},
      {"remove",
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto menu = menu_of(app, call);
         if (!menu) return menu.error();
         auto item = arg<Json>(call, "item");
         if (!item) return item.error();
         auto rid = item_rid(call, *item);
         if (!rid) return rid.error();
         // Removes every occurrence of the item's id in this menu, not only the first; an id that
         // is not there changes nothing.
         std::erase((*menu)->items, *rid);
         return Answer(Json(nullptr));
       }},
      {"remove_at",
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto menu = menu_of(app, call);
         if (!menu) return menu.error();
         auto position = arg<std::size_t>(call, "position");
         if (!position) return position.error();
         // A position past the end answers null and changes nothing.
         if (*position >= (*menu)->items.size()) return Answer(Json(nullptr));
         uint32_t rid = (*menu)->items[*position];
         (*menu)->items.erase((*menu)->items.begin() + static_cast<std::ptrdiff_t>(*position));
         auto ref = reference(app, call.window_label, rid);
         // The removed item's reference is the answer, or null when its record is no longer in the
         // table.
         return Answer(ref ? *ref : Json(nullptr));
       }},
      {"items",
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto menu = menu_of(app, call);
         if (!menu) return menu.error();
         Json out = Json::array();
         for (uint32_t rid : (*menu)->items) {
           // Items whose records are gone from the table are left out of the answer, though they
           // stay in the menu.
           if (auto ref = reference(app, call.window_label, rid)) out.push_back(*ref);
         }
         return Answer(out);
       }},
      {"get",
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto menu = menu_of(app, call);
         if (!menu) return menu.error();
         auto id = arg<std::string>(call, "id");
         if (!id) return id.error();
         for (uint32_t rid : (*menu)->items) {
           auto ref = reference(app, call.window_label, rid);
           // Compares the id (element 2 of the reference) and answers the first match among the
           // menu's direct items only; items inside submenus are not searched, and no match
           // answers null.
           if (ref && (*ref)[2] == *id) return Answer(*ref);
         }
         return Answer(Json(nullptr));
       }},
      {"text", getter(&MenuResource::text)},
      {"set_text", setter(&MenuResource::text, "text")},
      {"is_enabled", getter(&MenuResource::enabled)},
      {"set_enabled", setter(&MenuResource::enabled, "enabled")},
      {"is_checked", getter(&MenuResource::checked)},
      {"set_checked", setter(&MenuResource::checked, "checked")},
      {"set_accelerator", setter(&MenuResource::accelerator, "accelerator")},
      {"set_icon", accepted()},  // item icons are not shown by this shell's menus
      {"popup", accepted()},     // context menus are not shown by this shell
      {"set_as_app_menu", accepted()},
      {"set_as_help_menu_for_nsapp", accepted()},
      {"set_as_window_menu", accepted()},
      {"set_as_windows_menu_for_nsapp", accepted()},
  };
  return std::make_unique<CommandFamily>("menu", std::move(commands));
}

}  // namespace quillet::shell::builtins
