#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "util/core/result.hpp"

namespace quillet::shell {

// Runs `work` on a new named thread with the given stack size and waits for it.
// Fails only when the thread cannot be created, with the system's error text.
Status run_on_thread(std::size_t stack_bytes, const std::string& name, const std::function<void()>& work);

}  // namespace quillet::shell
