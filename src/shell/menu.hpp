/*
 * Plain menu data with memberwise comparisons: a Menu holds items, each with an id, a label, an
 * enabled flag and an optional accelerator.
 */
#pragma once

#include <string>
#include <vector>

namespace quillet::shell {

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  std::string accelerator;  // empty: no keyboard shortcut
  bool operator==(const MenuItem&) const = default;
};

struct Menu {
  std::vector<MenuItem> items;
  bool operator==(const Menu&) const = default;
};

}  // namespace quillet::shell
