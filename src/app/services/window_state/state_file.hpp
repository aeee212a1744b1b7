#pragma once
// The window-state record, the property bits, and the ".window-state.json" format:
// reading is strict (all ten members, no member twice, checked types and ranges) so
// that a damaged file is ignored as a whole instead of half-applied.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "util/core/result.hpp"

namespace quillet::app::services::window_state {

// Which properties are saved and restored; any combination of the six bits.
using StateFlags = uint32_t;
inline constexpr StateFlags kSize = 1;
inline constexpr StateFlags kPosition = 2;
inline constexpr StateFlags kMaximized = 4;
inline constexpr StateFlags kVisible = 8;
inline constexpr StateFlags kDecorations = 16;
inline constexpr StateFlags kFullscreen = 32;
inline constexpr StateFlags kAllFlags = 63;

// Sizes are inner (content) sizes, positions the outer (frame) top-left corner, all in
// physical pixels. prev_x / prev_y hold the position before the last recorded move, so
// a maximised window can be put back where it was before it was maximised.
struct WindowState {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t prev_x = 0;
  int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  bool operator==(const WindowState&) const = default;
  // A record equal to the default state carries nothing worth restoring.
  bool is_default() const { return *this == WindowState{}; }
};

// Keyed by window label.
using StateMap = std::map<std::string, WindowState, std::less<>>;

inline constexpr std::string_view kDefaultFileName = ".window-state.json";

// A real state file is a few hundred bytes; anything larger is not ours to read.
inline constexpr std::size_t kMaxStateFileBytes = std::size_t{1} << 20;

// Parses the whole file; any rule broken anywhere fails the whole file, and so does a
// text larger than kMaxStateFileBytes.
Result<StateMap> parse_state_file(std::string_view text);

// The file at `path` as a map. Whatever is not a readable regular file of at most
// kMaxStateFileBytes holding a valid map (missing, a directory, a FIFO, a device,
// unreadable, too large, damaged) reads as an empty map: the window then keeps its
// configured geometry. Never throws, never blocks on a FIFO or a device.
StateMap read_state_file(const std::filesystem::path& path) noexcept;

// Writes the map to `path` with the rules of write_file_keeping_mode().
Status write_state_file(const std::filesystem::path& path, const StateMap& states);
// Two-space indentation, members in their fixed order, no newline at the end. Fails
// only for labels that are not valid UTF-8.
Result<std::string> serialize_state_file(const StateMap& states);

}  // namespace quillet::app::services::window_state
