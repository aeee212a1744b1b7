#pragma once
// Units of the windowing layer: positions and sizes in physical pixels, sizes the
// program sets in logical points (converted by the monitor's scale factor).

#include <cstdint>
#include <string>

namespace quillet::shell {

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;  // top-left corner in desktop coordinates, y downward
  PhysicalSize size;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

}  // namespace quillet::shell
