#pragma once
// A small HTTP client over libcurl: streaming bodies handed to the caller chunk by
// chunk as they arrive. The connection of a finished request is kept for the next one
// to the same server with the same trust settings and proxy (check, then download).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/core/result.hpp"

namespace quillet::http {

// Header names are kept lower case; order of sending is the order here.
using Headers = std::vector<std::pair<std::string, std::string>>;

// "invalid HTTP header name" unless `name` is a non-empty token.
Status validate_header_name(std::string_view name);
// "failed to parse header value" for control characters other than tab.
Status validate_header_value(std::string_view value);
std::string lower(std::string_view text);
// Case-insensitive presence test.
bool has_header(const Headers& headers, std::string_view name);

struct Tls {
  bool verify_peer = true;
  bool verify_host = true;
  // A PEM file whose certificates are trusted in addition to the system's.
  std::string extra_ca_file;
};

struct Request {
  std::string url;
  Headers headers;
  std::string user_agent;
  std::optional<std::chrono::milliseconds> timeout;  // whole request, none = no limit
  std::optional<std::string> proxy;                  // for every scheme; none = libcurl default
  Tls tls;
  // Schemes a redirect may lead to ("https", or "http,https").
  std::string redirect_protocols = "https";
  // How much the client reads from the connection at once (0: libcurl's default, 16 KiB);
  // large bodies arrive in fewer, larger chunks with a larger buffer.
  long receive_buffer_bytes = 0;
  // Whether the connection stays open for the next request once this one ends; the
  // last request of a sequence (an update's archive) lets it go.
  bool keep_connection = true;
};

struct ResponseHead {
  long status = 0;
  Headers headers;  // names lower case
  std::optional<std::string> header(std::string_view name) const;
};

// The status code with its canonical reason phrase: "404 Not Found".
std::string status_text(long status);

// Called once the final response's head is known (before the first chunk, or at the
// end for an empty body). An error aborts the transfer and becomes the result.
using HeadHandler = std::function<Status(const ResponseHead&)>;
// Called for each body chunk in arrival order; an error aborts the transfer.
using ChunkHandler = std::function<Status(std::span<const uint8_t>)>;

// Performs a GET. Transport failures are reported with libcurl's description.
Result<ResponseHead> get(const Request& request, const HeadHandler& on_head, const ChunkHandler& on_chunk);

// Closes the connection kept for the next request, if any (a test before it stops its
// server; any caller that knows no request follows).
void drop_kept_connection();

// Convenience: the whole body in memory.
struct Response {
  ResponseHead head;
  std::string body;
};
Result<Response> get_all(const Request& request);

}  // namespace quillet::http
