/*
 * Performs HTTP GET requests through libcurl and streams each response to caller-supplied
 * handlers. get validates and builds the header list, takes an easy handle from a one-slot
 * HandlePool, points the C callbacks at a Transfer on its stack, and performs the request.
 * on_header_line collects the status and lower-cased headers into Transfer::head, starting over at
 * each status line. on_body delivers that head once before passing body chunks on. A handler's
 * refusal or exception is stored in Transfer::failure and reported in place of libcurl's error.
 * After each request the handle is reset and can be kept for a later request with an equal
 * ReuseKey.
 */
#include "util/http/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace quillet::http {
namespace {

// call_once makes curl_global_init run a single time even when the first requests start on several
// threads.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 folds ASCII upper case onto lower case, so one range covers both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Everything the C callbacks touch; they never throw and report through `failure`.
struct Transfer {
  const HeadHandler* on_head = nullptr;
  const ChunkHandler* on_chunk = nullptr;
  ResponseHead head;
  bool head_delivered = false;
  std::optional<Error> failure;  // set when a handler refused, aborting the transfer
  const std::string* extra_ca_file = nullptr;

  // Runs on_head at most once per transfer, either from the first body callback or from get after
  // a body-less response. The flag is set before the call, so a refusal is not retried.
  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    // An empty HeadHandler, as get_all passes, is skipped.
    if (*on_head) {
      try {
        if (auto s = (*on_head)(head); !s) {
          failure = s.error();
          return false;
        }
      } catch (const std::exception& e) {
        failure = Error{e.what()};
        return false;
      }
    }
    return true;
  }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl continues only if the callback returns n; any other count aborts the transfer.
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    // A status line, e.g. "HTTP/1.1 404 Not Found", reads the three characters after the first
    // space as 404.
    if (line.substr(0, 5) == "HTTP/") {
      // A new response (after a redirect or an interim 1xx): start over.
      t->head = ResponseHead{};
      size_t sp = line.find(' ');
      if (sp != line.npos) t->head.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    } else if (size_t colon = line.find(':'); colon != line.npos && colon > 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      // Names are stored lower-cased, which ResponseHead::header relies on. Lines without a colon,
      // such as the blank end of the head, are ignored.
      t->head.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
    }
  } catch (...) {
    // An exception such as bad_alloc becomes 0, which aborts the transfer, since it must not cross
    // the C callback.
    return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The head reaches on_head before the first chunk, and a refusal aborts the transfer.
  if (!t->deliver_head()) return CURL_WRITEFUNC_ERROR;
  // Empty chunks, or a missing chunk handler, are consumed without a call.
  if (n == 0 || !*t->on_chunk) return n;
  try {
    if (auto s = (*t->on_chunk)(std::span(reinterpret_cast<const uint8_t*>(data), n)); !s) {
      t->failure = s.error();
      return CURL_WRITEFUNC_ERROR;
    }
  } catch (const std::exception& e) {
    t->failure = Error{e.what()};
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Adds the extra trust anchors next to the system store libcurl already loaded.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Installed only when extra_ca_file is non-empty; the check guards the call anyway.
  if (t->extra_ca_file == nullptr || t->extra_ca_file->empty()) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // A file that fails to load ends the handshake with CURLE_SSL_CACERT_BADFILE.
  if (store == nullptr || X509_STORE_load_file(store, t->extra_ca_file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// The handle of the last finished request, kept with its connection cache so that the
// next request to the same server (an update's archive after its manifest) goes over
// the same connection instead of a new TCP and TLS handshake. A handle is only reused
// by a request with the same trust settings and proxy: a kept connection was verified
// under the settings of the request that opened it, and the extra-CA callback is not
// run again for it.
struct ReuseKey {
  bool verify_peer = true;
  bool verify_host = true;
  std::string extra_ca_file;
  std::optional<std::string> proxy;
  // The defaulted equality compares all four fields, so any difference in trust or proxy forces a
  // new handle.
  bool operator==(const ReuseKey&) const = default;
};

ReuseKey reuse_key(const Request& request) {
  return {request.tls.verify_peer, request.tls.verify_host, request.tls.extra_ca_file, request.proxy};
}

class HandlePool {
 public:
  // A handle with no options set: the kept one when its key matches, else a new one.
  std::unique_ptr<CURL, EasyDeleter> take(const ReuseKey& key) {
    // A mismatched kept handle moves to stale and is destroyed after the lock is released, so its
    // cleanup runs outside the mutex.
    std::unique_ptr<CURL, EasyDeleter> stale;
    {
      std::lock_guard lock(mutex_);
      if (kept_ && kept_key_ == key) {
        curl_easy_reset(kept_.get());
        return std::move(kept_);
      }
      stale = std::move(kept_);
    }
    // This can be null; get turns that into an error.
    return std::unique_ptr<CURL, EasyDeleter>(curl_easy_init());
  }
  void drop() {
    // Declared before the lock, so the old handle is destroyed after the mutex is released;
    // give_back does the same with replaced.
    std::unique_ptr<CURL, EasyDeleter> dropped;
    std::lock_guard lock(mutex_);
    dropped = std::move(kept_);
  }
  // Keeps the handle of a finished request for the next one (one handle at most).
  void give_back(std::unique_ptr<CURL, EasyDeleter> handle, ReuseKey key) {
    std::unique_ptr<CURL, EasyDeleter> replaced;
    std::lock_guard lock(mutex_);
    replaced = std::move(kept_);
    kept_ = std::move(handle);
    kept_key_ = std::move(key);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<CURL, EasyDeleter> kept_;
  ReuseKey kept_key_;
};

// A leaked singleton, so no destructor runs at exit.
HandlePool& handle_pool() {
  // Never destroyed: closing a kept TLS connection after OpenSSL's own exit handlers
  // have run would touch freed state.
  static HandlePool* pool = new HandlePool;
  return *pool;
}

}  // namespace

// Folds only ASCII A to Z; other bytes, including UTF-8, are unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// An empty name is invalid, and so is any character outside the token set: "X-Token" passes, "X
// Token" fails on the space.
Status validate_header_name(std::string_view name) {
  if (name.empty() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); }))
    return Error{"invalid HTTP header name"};
  return {};
}

// Rejects control bytes other than tab, and DEL, so CR or LF cannot end the header line early;
// bytes from 0x80 pass.
Status validate_header_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return Error{"failed to parse header value"};
  }
  return {};
}

bool has_header(const Headers& headers, std::string_view name) {
  const std::string wanted = lower(name);
  // Both sides are lower-cased, so the check ignores case in the stored names too.
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == wanted; });
}

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  const std::string wanted = lower(name);
  // Stored keys are compared as already lower-case; the first match wins.
  for (const auto& [key, value] : headers)
    if (key == wanted) return value;
  return std::nullopt;
}

std::string status_text(long status) {
  static const std::pair<long, const char*> reasons[] = {{100, "Continue"},
                                                         {101, "Switching Protocols"},
                                                         {102, "Processing"},
                                                         {200, "OK"},
                                                         {201, "Created"},
                                                         {202, "Accepted"},
                                                         {203, "Non Authoritative Information"},
                                                         {204, "No Content"},
                                                         {205, "Reset Content"},
                                                         {206, "Partial Content"},
                                                         {207, "Multi-Status"},
                                                         {208, "Already Reported"},
                                                         {226, "IM Used"},
                                                         {300, "Multiple Choices"},
                                                         {301, "Moved Permanently"},
                                                         {302, "Found"},
                                                         {303, "See Other"},
                                                         {304, "Not Modified"},
                                                         {305, "Use Proxy"},
                                                         {307, "Temporary Redirect"},
                                                         {308, "Permanent Redirect"},
                                                         {400, "Bad Request"},
                                                         {401, "Unauthorized"},
                                                         {402, "Payment Required"},
                                                         {403, "Forbidden"},
                                                         {404, "Not Found"},
                                                         {405, "Method Not Allowed"},
                                                         {406, "Not Acceptable"},
                                                         {407, "Proxy Authentication Required"},
                                                         {408, "Request Timeout"},
                                                         {409, "Conflict"},
                                                         {410, "Gone"},
                                                         {411, "Length Required"},
                                                         {412, "Precondition Failed"},
                                                         {413, "Payload Too Large"},
                                                         {414, "URI Too Long"},
                                                         {415, "Unsupported Media Type"},
                                                         {416, "Range Not Satisfiable"},
                                                         {417, "Expectation Failed"},
                                                         {418, "I'm a teapot"},
                                                         {421, "Misdirected Request"},
                                                         {422, "Unprocessable Entity"},
                                                         {423, "Locked"},
                                                         {424, "Failed Dependency"},
                                                         {426, "Upgrade Required"},
                                                         {428, "Precondition Required"},
                                                         {429, "Too Many Requests"},
                                                         {431, "Request Header Fields Too Large"},
                                                         {451, "Unavailable For Legal Reasons"},
                                                         {500, "Internal Server Error"},
                                                         {501, "Not Implemented"},
                                                         {502, "Bad Gateway"},
                                                         {503, "Service Unavailable"},
                                                         {504, "Gateway Timeout"},
                                                         {505, "HTTP Version Not Supported"},
                                                         {506, "Variant Also Negotiates"},
                                                         {507, "Insufficient Storage"},
                                                         {508, "Loop Detected"},
                                                         {510, "Not Extended"},
                                                         {511, "Network Authentication Required"}};
  // A linear search; an unlisted code such as 299 gives "299 <unknown status code>".
  for (const auto& [code, reason] : reasons)
    if (code == status) return std::to_string(status) + " " + reason;
  return std::to_string(status) + " <unknown status code>";
}

Result<ResponseHead> get(const Request& request, const HeadHandler& on_head, const ChunkHandler& on_chunk) {
  ensure_curl();
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& [name, value] : request.headers) {
    // Every header is checked before a handle is taken, so an invalid request leaves the pool
    // untouched.
    if (auto s = validate_header_name(name); !s) return s.error();
    if (auto s = validate_header_value(value); !s) return s.error();
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // curl_slist_append returns the list head; on failure the existing list stays owned by
    // header_list and is freed.
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return Error{"out of memory"};
    (void)header_list.release();
    // release then reset moves ownership to the returned head without freeing the list it
    // contains.
    header_list.reset(next);
  }

  // Taken once the request is known to be valid, so a refused one keeps the connection.
  ReuseKey key = reuse_key(request);
  std::unique_ptr<CURL, EasyDeleter> easy = handle_pool().take(key);
  if (!easy) return Error{"failed to create an HTTP client"};
  CURL* h = easy.get();

  // Lives on this stack for the whole perform; every callback reaches it through the data pointers
  // set below.
  Transfer transfer;
  transfer.on_head = &on_head;
  transfer.on_chunk = &on_chunk;
  transfer.extra_ca_file = &request.tls.extra_ca_file;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // The first URL may only be http or https; redirects are limited by request.redirect_protocols,
  // at most 10 hops.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, request.redirect_protocols.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  // Keeps a proxy's CONNECT reply out of on_header_line.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request.tls.verify_peer ? 1L : 0L);
  // 2 makes libcurl check the certificate's name against the host; 0 turns that check off.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request.tls.verify_host ? 2L : 0L);
  if (!request.tls.extra_ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &transfer);
  }
  // The timeout is in milliseconds and covers the whole transfer, redirects included.
  if (request.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  if (request.proxy) curl_easy_setopt(h, CURLOPT_PROXY, request.proxy->c_str());
  if (request.receive_buffer_bytes > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, request.receive_buffer_bytes);

  CURLcode code = curl_easy_perform(h);
  // Nothing of this request (its header list, error buffer, callbacks' data) may
  // outlive it in the kept handle, where closing the connection could still reach
  // them: the reset forgets every option and keeps only the live connection.
  curl_easy_reset(h);
  // The pool no longer holds a handle for this key after take, so without keep_connection it stays
  // empty and this handle's connection closes at the next line.
  if (request.keep_connection) handle_pool().give_back(std::move(easy), std::move(key));
  easy.reset();
  // A handler's refusal outranks libcurl's code, which for such aborts is only a write error.
  if (transfer.failure) return *transfer.failure;
  if (code != CURLE_OK) {
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    // Once the head has gone to on_head, a failure is blamed on the body.
    const char* stage = transfer.head_delivered ? "error decoding response body" : "error sending request";
    return Error{std::string(stage) + " for url (" + request.url + "): " + detail};
  }
  // A response without a body never reached on_body, so its head is delivered here; otherwise this
  // returns true at once.
  if (!transfer.deliver_head()) return *transfer.failure;
  return std::move(transfer.head);
}

void drop_kept_connection() { handle_pool().drop(); }

Result<Response> get_all(const Request& request) {
  Response response;
  // nullptr becomes an empty HeadHandler, which deliver_head skips; every chunk is appended to the
  // body.
  auto head = get(request, nullptr, [&](std::span<const uint8_t> chunk) -> Status {
    response.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return {};
  });
  if (!head) return head.error();
  response.head = std::move(*head);
  return response;
}

}  // namespace quillet::http
