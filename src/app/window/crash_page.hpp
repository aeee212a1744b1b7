#pragma once
// The page of our own shown when the page's process keeps dying: it says so, gives
// the engine's reason and offers to try again.

#include <string>
#include <string_view>

namespace quillet::app {

// `reason`: what the engine said about the last death. `home`: HOME_URL; the retry
// button loads it with a fresh timestamp, as every trip home does.
std::string crashed_page(std::string_view reason, std::string_view home);

}  // namespace quillet::app
