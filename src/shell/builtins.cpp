#include "shell/app.hpp"

namespace quillet::shell {

// The bridge's built-in command families register here.
void add_builtin_plugins(std::vector<std::unique_ptr<Plugin>>& plugins) { (void)plugins; }

}  // namespace quillet::shell
