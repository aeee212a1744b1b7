#pragma once
// Glob matching for window labels and opener URL scopes.
//
// Syntax: "*" matches any run of characters, "/" included (labels and URLs are not
// file paths, so no separator is special); "?" matches exactly one character (one
// UTF-8 code point); "[abc]", "[a-z]" and "[!abc]" / "[^abc]" match one ASCII
// character from (or not from) a set; "\" makes the next character literal. A "["
// without its closing "]" is a literal "[". Everything else matches itself,
// case-sensitively. The whole text must match.

#include <string_view>

namespace quillet::glob {

bool matches(std::string_view pattern, std::string_view text);

}  // namespace quillet::glob
