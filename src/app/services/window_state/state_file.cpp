#include "app/services/window_state/state_file.hpp"

#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillet::app::services::window_state {

namespace {

using nlohmann::json;

template <class Int>
Result<Int> integer_member(const json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end()) return Error{std::string("missing member `") + name + "`"};
  const json& value = *found;
  if (value.is_number_unsigned()) {
    auto number = value.get<uint64_t>();
    if (number <= static_cast<uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(number);
  } else if (value.is_number_integer()) {
    auto number = value.get<int64_t>();
    if (number >= static_cast<int64_t>(std::numeric_limits<Int>::min()) &&
        number <= static_cast<int64_t>(std::numeric_limits<Int>::max())) {
      return static_cast<Int>(number);
    }
  }
  return Error{std::string("member `") + name + "` is not a 32-bit integer of the right sign"};
}

Result<bool> bool_member(const json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end()) return Error{std::string("missing member `") + name + "`"};
  if (!found->is_boolean()) return Error{std::string("member `") + name + "` is not a boolean"};
  return found->get<bool>();
}

Result<WindowState> parse_record(const json& object) {
  if (!object.is_object()) return Error{"a window state is not an object"};
  WindowState state;
  // Each read either fills the field or returns the first broken rule.
  auto read_int = [&](auto& field, const char* name) -> Status {
    auto value = integer_member<std::remove_reference_t<decltype(field)>>(object, name);
    if (!value) return value.error();
    field = *value;
    return {};
  };
  auto read_bool = [&](bool& field, const char* name) -> Status {
    auto value = bool_member(object, name);
    if (!value) return value.error();
    field = *value;
    return {};
  };
  for (auto status : {read_int(state.width, "width"), read_int(state.height, "height"), read_int(state.x, "x"),
                      read_int(state.y, "y"), read_int(state.prev_x, "prev_x"), read_int(state.prev_y, "prev_y"),
                      read_bool(state.maximized, "maximized"), read_bool(state.visible, "visible"),
                      read_bool(state.decorated, "decorated"), read_bool(state.fullscreen, "fullscreen")}) {
    if (!status) return status.error();
  }
  return state;
}

}  // namespace

Result<StateMap> parse_state_file(std::string_view text) {
  // The parser keeps the last of two equal keys without a word, so every object's keys
  // are collected while parsing and a repeat fails the file.
  std::vector<std::set<std::string>> open_objects;
  bool repeated = false;
  json::parser_callback_t watch_keys = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  json document = json::parse(text.begin(), text.end(), watch_keys, /*allow_exceptions=*/false);
  if (document.is_discarded()) return Error{"the file is not valid JSON"};
  if (repeated) return Error{"a member is given twice"};
  if (!document.is_object()) return Error{"the file is not a JSON object"};

  StateMap states;
  for (const auto& [label, record] : document.items()) {
    auto state = parse_record(record);
    if (!state) return Error{"window `" + label + "`: " + state.error().message};
    states.emplace(label, *state);
  }
  return states;
}

Result<std::string> serialize_state_file(const StateMap& states) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (const auto& [label, state] : states) {
    nlohmann::ordered_json record;
    record["width"] = state.width;
    record["height"] = state.height;
    record["x"] = state.x;
    record["y"] = state.y;
    record["prev_x"] = state.prev_x;
    record["prev_y"] = state.prev_y;
    record["maximized"] = state.maximized;
    record["visible"] = state.visible;
    record["decorated"] = state.decorated;
    record["fullscreen"] = state.fullscreen;
    document[label] = std::move(record);
  }
  try {
    return document.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return Error{e.what()};
  }
}

}  // namespace quillet::app::services::window_state
