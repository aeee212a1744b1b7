/*
 * Builds the AppleScript that swaps a bundle for its staged copy: each path is first quoted for
 * the shell, then the finished command is escaped as an AppleScript string literal.
 */
#include "platform/privileged/privileged.hpp"

namespace quillet::platform::privileged {

std::string shell_single_quote_body(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

std::string applescript_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string applescript_replace_source(const std::filesystem::path& bundle, const std::filesystem::path& staging) {
  const std::string b = shell_single_quote_body(bundle.string());
  const std::string s = shell_single_quote_body(staging.string());
  // The order matters: a path /a'b becomes '/a'\''b' for the shell, and applescript_escape then
  // doubles its backslash. The mv runs only if rm succeeded.
  const std::string command = "rm -rf '" + b + "' && mv -f '" + s + "' '" + b + "'";
  return "do shell script \"" + applescript_escape(command) + "\" with administrator privileges";
}

}  // namespace quillet::platform::privileged
