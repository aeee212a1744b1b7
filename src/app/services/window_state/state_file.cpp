/*
 * Reads and writes the window-state JSON file. Parsing uses a JSON type whose objects flag any key
 * given twice: `parse_state_file` parses under a size cap, rejects a repeated key at any depth,
 * then requires every top-level member to be a complete, well-typed record, failing the whole file
 * on the first broken rule. Writing builds an insertion-ordered document so members come out in a
 * fixed order. `read_state_file` turns every failure, thrown or returned, into an empty map, and
 * `write_state_file` passes the serialized text to `write_file_keeping_mode`.
 */
#include "app/services/window_state/state_file.hpp"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/services/window_state/atomic_file.hpp"
#include "util/json/bounded.hpp"

namespace quillet::app::services::window_state {

namespace {

// A std::map that notes when the parser gives it a key it already holds: the JSON
// builder inserts every member through operator[], which would otherwise keep the
// last of two equal keys without a word.
template <class Key, class Value, class... Rest>
class KeyCheckingMap : public std::map<Key, Value, Rest...> {
 public:
  using std::map<Key, Value, Rest...>::map;
  // `try_emplace` inserts only when the key is absent, so a false `second` means the key was
  // already there; the flag set here later fails the whole parse, whichever value ends up stored.
  Value& operator[](const Key& key) { return note(this->try_emplace(key)); }
  Value& operator[](Key&& key) { return note(this->try_emplace(std::move(key))); }
  bool repeated() const { return repeated_; }

 private:
  template <class Emplaced>
  Value& note(Emplaced emplaced) {
    if (!emplaced.second) repeated_ = true;
    return emplaced.first->second;
  }
  bool repeated_ = false;
};

using json = nlohmann::basic_json<KeyCheckingMap>;

// Each object carries its own flag, so the walk must visit every nested object and array element,
// not just the top level.
bool has_repeated_key(const json& value) {
  if (value.is_object()) {
    if (value.get_ref<const json::object_t&>().repeated()) return true;
    for (const auto& [key, member] : value.items()) {
      if (has_repeated_key(member)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (has_repeated_key(element)) return true;
    }
  }
  return false;
}

template <class Int>
Result<Int> integer_member(const json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end()) return Error{std::string("missing member `") + name + "`"};
  const json& value = *found;
  // The library stores non-negative integers as unsigned and negative ones as signed, so each
  // branch needs its own range check. For `uint32_t`, 4294967296 fails the first check and -1
  // fails the second against a minimum of 0. A float such as 3.0 matches neither branch and is
  // rejected.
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
  // A braced list evaluates its elements left to right, and all ten run before the loop. Every
  // present field is filled, but the error returned is from the earliest failing member in this
  // order.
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
  auto parsed = quillet::json::parse_bounded<json>(text, {.max_bytes = kMaxStateFileBytes});
  if (!parsed) return Error{"the file is not valid JSON: " + parsed.error().message};
  const json& document = *parsed;
  // The nesting cap bounds this walk.
  if (has_repeated_key(document)) return Error{"a member is given twice"};
  // A scalar or array at the top passes the repeated-key walk and is rejected here.
  if (!document.is_object()) return Error{"the file is not a JSON object"};

  StateMap states;
  for (const auto& [label, record] : document.items()) {
    auto state = parse_record(record);
    if (!state) return Error{"window `" + label + "`: " + state.error().message};
    // Labels are unique here, since a repeated top-level key has already failed the parse.
    states.emplace(label, *state);
  }
  return states;
}

Result<std::string> serialize_state_file(const StateMap& states) {
  // `ordered_json` keeps insertion order, so record members follow the order below. Labels follow
  // the map's sorted order.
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
    // With the default strict handler, `dump` throws a type error when a label is not valid UTF-8;
    // that exception becomes the returned error.
    return document.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return Error{e.what()};
  }
}

StateMap read_state_file(const std::filesystem::path& path) noexcept {
  try {
    auto text = read_regular_file(path, kMaxStateFileBytes);
    if (!text) return {};
    auto states = parse_state_file(*text);
    if (!states) return {};
    return std::move(*states);
  } catch (...) {  // out of memory: no saved state is better than no program
    return {};
  }
}

Status write_state_file(const std::filesystem::path& path, const StateMap& states) {
  auto text = serialize_state_file(states);
  if (!text) return text.error();
  return write_file_keeping_mode(path, *text);
}

}  // namespace quillet::app::services::window_state
