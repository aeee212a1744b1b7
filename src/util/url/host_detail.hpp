#pragma once
// The host parser writing straight into a URL's serialisation (internal).

#include <string>
#include <string_view>

#include "util/url/url.hpp"

namespace quillet::url::detail {

// Appends the serialised host of `input` to `out` and gives its kind; `opaque` for hosts
// of non-special URLs. On failure `out` is as it was.
Result<HostKind> append_host(std::string& out, std::string_view input, bool opaque);

}  // namespace quillet::url::detail
