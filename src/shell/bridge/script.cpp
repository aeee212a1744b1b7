/*
 * Builds the page-side script text: JSON values and byte buffers written as script expressions,
 * the guarded callback call, and the embedded page scripts. The transport and relay scripts are
 * copies of embedded text in which each quoted placeholder is replaced by a JSON string literal of
 * its value; the API scripts are returned unchanged.
 */
#include "shell/bridge/script.hpp"

#include <span>

namespace quillet::embedded {
extern const std::span<const unsigned char> shell_js_transport;
extern const std::span<const unsigned char> shell_js_relay;
extern const std::span<const unsigned char> shell_js_api_core;
extern const std::span<const unsigned char> shell_js_api_log;
}  // namespace quillet::embedded

namespace quillet::shell::bridge {

namespace {

// Copies the embedded bytes into a string one byte per char, with no decoding.
std::string text(std::span<const unsigned char> bytes) { return {bytes.begin(), bytes.end()}; }

void replace_all(std::string& in, const std::string& placeholder, const std::string& value) {
  // The search resumes after the inserted value, so a value that itself contains the placeholder
  // is not replaced again and the loop always ends.
  for (auto at = in.find(placeholder); at != std::string::npos; at = in.find(placeholder, at + value.size())) {
    in.replace(at, placeholder.size(), value);
  }
}

}  // namespace

std::string to_script(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

std::string bytes_script(const Bytes& bytes) {
  std::string out = "new Uint8Array([";
  // Up to three digits and a comma per byte, plus room for the closing text.
  out.reserve(out.size() + bytes.size() * 4 + 10);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ',';
    // For bytes {1, 255} the result is "new Uint8Array([1,255]).buffer"; an empty input gives "new
    // Uint8Array([]).buffer".
    out += std::to_string(bytes[i]);
  }
  out += "]).buffer";
  return out;
}

std::string run_callback_script(uint32_t id, const std::string& data_script) {
  // For id 7 and data "null" this gives
  // "window.__SHELL_INTERNALS__&&window.__SHELL_INTERNALS__.runCallback(7,null)", which evaluates
  // to nothing when the internals are absent.
  return "window.__SHELL_INTERNALS__&&window.__SHELL_INTERNALS__.runCallback(" + std::to_string(id) + "," +
         data_script + ")";
}

std::string transport_script(const std::string& invoke_key, const std::string& message_handler,
                             const std::string& window_label) {
  std::string script = text(embedded::shell_js_transport);
  // The values are written as JSON string literals, so no text can break out.
  replace_all(script, "\"__SHELL_INVOKE_KEY_VALUE__\"", to_script(invoke_key));
  replace_all(script, "\"__SHELL_MESSAGE_HANDLER_VALUE__\"", to_script(message_handler));
  replace_all(script, "\"__SHELL_WINDOW_LABEL_VALUE__\"", to_script(window_label));
  return script;
}

std::string relay_script(const std::string& invoke_key) {
  std::string script = text(embedded::shell_js_relay);
  replace_all(script, "\"__SHELL_INVOKE_KEY_VALUE__\"", to_script(invoke_key));
  return script;
}

std::string core_api_script() { return text(embedded::shell_js_api_core); }

std::string log_api_script() { return text(embedded::shell_js_api_log); }

}  // namespace quillet::shell::bridge
