#pragma once
// The raw transport between a page and native code, as backends deliver it: one
// request per page call (custom URI scheme POST, or the script-message fallback) and
// one response. The bridge gives these meaning; backends only carry bytes.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quillet::shell {

struct IpcRequest {
  std::string window_label;
  std::string webview_label;
  std::string page_url;  // the calling page's origin or address, as the engine reports it
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<uint8_t> body;
};

struct IpcResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<uint8_t> body;
  std::map<std::string, std::string> headers;
};

// Completes one request; callable once, from any thread (backends post it to the
// main thread when their engine needs that).
using IpcReply = std::function<void(IpcResponse)>;
// Called on the main thread for every request.
using IpcHandler = std::function<void(IpcRequest, IpcReply)>;

}  // namespace quillet::shell
