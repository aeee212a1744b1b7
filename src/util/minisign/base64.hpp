#pragma once
// Standard base64 (RFC 4648 alphabet with "=" padding), strict on decode.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/core/result.hpp"

namespace quillet::base64 {

std::string encode(std::span<const uint8_t> bytes);
inline std::string encode(std::string_view text) {
  return encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
// Fails with a message naming the first offending symbol or the bad length.
Result<std::vector<uint8_t>> decode(std::string_view text);

}  // namespace quillet::base64
