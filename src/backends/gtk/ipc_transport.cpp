#include "backends/gtk/ipc_transport.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>

#include "backends/gtk/c_edge.hpp"
#include "backends/gtk/compat.hpp"
#include "backends/gtk/main_thread.hpp"

namespace quillet::backends::gtk {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string window_label_of(EngineState& state, WebKitWebView* view) {
  std::lock_guard lock(state.mutex);
  for (const auto& [label, known] : state.views) {
    if (known == view) return label;
  }
  return {};
}

// Hands the request to the shell's handler, or answers at once when none is set.
void deliver(EngineState& state, shell::IpcRequest request, shell::IpcReply reply) {
  shell::IpcHandler handler;
  {
    std::lock_guard lock(state.mutex);
    handler = state.handler;
  }
  if (!handler) {
    shell::IpcResponse response;
    response.status = 503;
    response.content_type = "text/plain";
    const std::string text = "no handler for page calls";
    response.body.assign(text.begin(), text.end());
    reply(std::move(response));
    return;
  }
  // The bridge answers failures itself; this keeps anything it missed out of WebKit's frames.
  guard_c_edge([&] { handler(std::move(request), std::move(reply)); });
}

// The calling page's own origin. An opaque origin ("null": a sandboxed frame, a data:
// document) or none at all names no page: the result is empty and counts as a remote
// page with no grants. The web view's address never stands in, because the caller
// may be a frame of another origin than the top page.
std::string page_url_of(std::string_view origin) {
  if (origin.empty() || origin == "null") return {};
  return std::string(origin);
}

shell::IpcResponse plain_response(int status, const std::string& text) {
  shell::IpcResponse response;
  response.status = status;
  response.content_type = "text/plain";
  response.body.assign(text.begin(), text.end());
  return response;
}

// ---- the "ipc" URI scheme -------------------------------------------------------

void finish_scheme_request(WebKitURISchemeRequest* request, const std::string& origin,
                           const shell::IpcResponse& response) {
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  auto reply = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
  webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status), nullptr);
  if (!response.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(reply.get(), response.content_type.c_str());
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  for (const auto& [name, value] : cors_headers(origin, response)) {
    soup_message_headers_replace(headers, name.c_str(), value.c_str());
  }
  if (!response.content_type.empty()) {
    soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

// One scheme request waiting for its answer. Unanswered requests are finished with
// an error when the last reply handle goes, so the page's fetch never hangs.
struct PendingSchemeRequest {
  GObjectPtr<WebKitURISchemeRequest> request;
  std::string origin;
  std::shared_ptr<MainThreadPoster> poster;
  std::atomic<bool> answered{false};

  PendingSchemeRequest(GObjectPtr<WebKitURISchemeRequest> r, std::string o, std::shared_ptr<MainThreadPoster> p)
      : request(std::move(r)), origin(std::move(o)), poster(std::move(p)) {}
  PendingSchemeRequest(const PendingSchemeRequest&) = delete;
  PendingSchemeRequest& operator=(const PendingSchemeRequest&) = delete;

  ~PendingSchemeRequest() {
    if (answered || !request) return;
    auto owned = std::make_shared<GObjectPtr<WebKitURISchemeRequest>>(std::move(request));
    poster->dispatch([owned, origin = origin] {
      finish_scheme_request(owned->get(), origin, plain_response(500, "the call was dropped without an answer"));
    });
  }
};

shell::IpcReply scheme_reply(std::shared_ptr<PendingSchemeRequest> pending) {
  return [pending = std::move(pending)](shell::IpcResponse response) {
    if (pending->answered.exchange(true)) return;
    pending->poster->dispatch([pending, response = std::move(response)] {
      finish_scheme_request(pending->request.get(), pending->origin, response);
      pending->request.reset();
    });
  };
}

struct BodyRead {
  std::weak_ptr<EngineState> state;
  shell::IpcRequest request;
  std::shared_ptr<PendingSchemeRequest> pending;
};

void on_body_read(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
  auto* sink = G_OUTPUT_STREAM(source);
  GError* raw_error = nullptr;
  g_output_stream_splice_finish(sink, result, &raw_error);
  GErrorPtr error(raw_error);
  auto state = read->state.lock();
  auto reply = scheme_reply(read->pending);
  if (error) {
    reply(plain_response(400, "the request body could not be read: " + error_text(error.get())));
    return;
  }
  GBytesPtr bytes(g_memory_output_stream_steal_as_bytes(G_MEMORY_OUTPUT_STREAM(sink)));
  gsize size = 0;
  const auto* data_bytes = static_cast<const uint8_t*>(g_bytes_get_data(bytes.get(), &size));
  if (data_bytes != nullptr) read->request.body.assign(data_bytes, data_bytes + size);
  if (!state) {
    reply(plain_response(503, "the application is shutting down"));
    return;
  }
  deliver(*state, std::move(read->request), std::move(reply));
}

enum class BodyState { Complete, More, Failed };

// Reads what a pollable body stream holds now, up to a bound, into `sink`. Stops
// short of the bound with More when the stream would block, cannot be polled, or
// holds more than the bound: the caller reads the rest asynchronously.
BodyState read_available(GInputStream* body, GMemoryOutputStream* sink) {
  constexpr gsize kReadAtOnce = 256 * 1024;
  if (!G_IS_POLLABLE_INPUT_STREAM(body) || !g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(body))) {
    return BodyState::More;
  }
  std::array<char, 16 * 1024> chunk{};
  gsize total = 0;
  while (total < kReadAtOnce) {
    GError* raw_error = nullptr;
    const gssize got = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(body), chunk.data(),
                                                                chunk.size(), nullptr, &raw_error);
    GErrorPtr error(raw_error);
    if (got == 0) return BodyState::Complete;
    if (got < 0) {
      return g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK) ? BodyState::More : BodyState::Failed;
    }
    gsize written = 0;
    if (!g_output_stream_write_all(G_OUTPUT_STREAM(sink), chunk.data(), static_cast<gsize>(got), &written, nullptr,
                                   nullptr)) {
      return BodyState::Failed;
    }
    total += static_cast<gsize>(got);
  }
  return BodyState::More;
}

void on_scheme_request(WebKitURISchemeRequest* raw_request, gpointer data) {
  auto state = static_cast<std::weak_ptr<EngineState>*>(data)->lock();
  auto request = retain(raw_request);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(raw_request);
  std::string label = state ? window_label_of(*state, view) : std::string{};

  shell::IpcRequest call;
  call.window_label = label;
  call.webview_label = label;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(raw_request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer target) {
          auto& out = *static_cast<std::map<std::string, std::string>*>(target);
          std::string key = lower(name);
          auto [slot, inserted] = out.emplace(key, value);
          if (!inserted) slot->second += std::string(", ") + value;  // repeated header, HTTP style
        },
        &call.headers);
  }
  auto origin = call.headers.find("origin");
  call.page_url = page_url_of(origin == call.headers.end() ? std::string_view() : std::string_view(origin->second));
  const std::string allow_origin = origin != call.headers.end() ? origin->second : std::string{};

  if (!state) {
    finish_scheme_request(raw_request, allow_origin, plain_response(503, "the application is shutting down"));
    return;
  }
  if (label.empty()) {
    finish_scheme_request(raw_request, allow_origin, plain_response(404, "the calling web view is unknown"));
    return;
  }
  const std::string method = text_or_empty(webkit_uri_scheme_request_get_http_method(raw_request));
  if (method == "OPTIONS") {
    // CORS preflight of a POST with custom headers: allow what the page asks for.
    shell::IpcResponse preflight;
    preflight.status = 204;
    preflight.content_type.clear();
    preflight.headers["Access-Control-Allow-Methods"] = "POST, OPTIONS";
    auto asked = call.headers.find("access-control-request-headers");
    preflight.headers["Access-Control-Allow-Headers"] = asked != call.headers.end() ? asked->second : "*";
    preflight.headers["Access-Control-Max-Age"] = "600";
    finish_scheme_request(raw_request, allow_origin, preflight);
    return;
  }

  auto pending = std::make_shared<PendingSchemeRequest>(std::move(request), allow_origin, state->poster);
  GInputStream* body = webkit_uri_scheme_request_get_http_body(raw_request);
  if (body == nullptr) {
    deliver(*state, std::move(call), scheme_reply(std::move(pending)));
    return;
  }
  auto body_stream = adopt(body);
  auto sink = adopt(g_memory_output_stream_new_resizable());
  // A page's body is usually in memory already: read what is there without waiting, and
  // hand the call over at once when that was all of it.
  switch (read_available(body_stream.get(), G_MEMORY_OUTPUT_STREAM(sink.get()))) {
    case BodyState::Complete: {
      g_output_stream_close(G_OUTPUT_STREAM(sink.get()), nullptr, nullptr);  // a memory stream cannot fail here
      GBytesPtr bytes(g_memory_output_stream_steal_as_bytes(G_MEMORY_OUTPUT_STREAM(sink.get())));
      gsize size = 0;
      const auto* data_bytes = static_cast<const uint8_t*>(g_bytes_get_data(bytes.get(), &size));
      if (data_bytes != nullptr) call.body.assign(data_bytes, data_bytes + size);
      deliver(*state, std::move(call), scheme_reply(std::move(pending)));
      return;
    }
    case BodyState::Failed:
      scheme_reply(std::move(pending))(plain_response(400, "the request body could not be read"));
      return;
    case BodyState::More:
      break;
  }
  // The rest may block: read it without blocking the loop.
  auto* read = new BodyRead{state, std::move(call), std::move(pending)};
  g_output_stream_splice_async(
      sink.get(), body_stream.get(),
      static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
      G_PRIORITY_DEFAULT, nullptr, c_edge<&on_body_read>, read);
}

// ---- the script-message fallback ------------------------------------------------

struct MessageTarget {
  std::weak_ptr<EngineState> state;
  std::string label;
  bool text_form = false;  // the transport's page-world handler: one string in, one string back
};

std::vector<uint8_t> bytes_of(JSCValue* value) {
  std::vector<uint8_t> out;
  if (value == nullptr || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return out;
  if (jsc_value_is_array_buffer(value)) {
    gsize size = 0;
    const auto* data = static_cast<const uint8_t*>(jsc_value_array_buffer_get_data(value, &size));
    if (data != nullptr) out.assign(data, data + size);
  } else if (jsc_value_is_typed_array(value)) {
    gsize length = 0;
    const auto* data = static_cast<const uint8_t*>(jsc_value_typed_array_get_data(value, &length));
    const gsize size = jsc_value_typed_array_get_size(value);
    if (data != nullptr) out.assign(data, data + size);
  } else if (jsc_value_is_string(value)) {
    GCharPtr text(jsc_value_to_string(value));
    if (text) out.assign(text.get(), text.get() + std::strlen(text.get()));
  }
  return out;
}

// A message is either the body alone (a string or bytes) or {headers, body}.
void read_message(JSCValue* message, shell::IpcRequest& call) {
  if (!jsc_value_is_object(message) || jsc_value_is_array_buffer(message) || jsc_value_is_typed_array(message)) {
    call.body = bytes_of(message);
    return;
  }
  auto headers = adopt(jsc_value_object_get_property(message, "headers"));
  if (headers && jsc_value_is_object(headers.get())) {
    gchar** names = jsc_value_object_enumerate_properties(headers.get());
    for (gchar** name = names; name != nullptr && *name != nullptr; ++name) {
      auto value = adopt(jsc_value_object_get_property(headers.get(), *name));
      GCharPtr text(jsc_value_to_string(value.get()));
      call.headers[lower(*name)] = text_or_empty(text.get());
    }
    g_strfreev(names);
  }
  auto body = adopt(jsc_value_object_get_property(message, "body"));
  call.body = bytes_of(body.get());
}

// A message of the text form: "name: value" lines, an empty line, then the body.
// One string crosses from the page's process far cheaper than an object.
void read_text_message(JSCValue* message, shell::IpcRequest& call) {
  if (!jsc_value_is_string(message)) return;
  GCharPtr raw(jsc_value_to_string(message));
  std::string_view text = raw ? std::string_view(raw.get()) : std::string_view();
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) break;
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    call.headers[lower(std::string(line.substr(0, colon)))] = std::string(line.substr(colon + 2));
  }
  call.body.assign(text.begin(), text.end());
}

#if QUILLET_WEBKIT_AT_LEAST(2, 40)

struct ReplyRef {
  void operator()(WebKitScriptMessageReply* reply) const { webkit_script_message_reply_unref(reply); }
};

struct PendingMessage {
  std::unique_ptr<WebKitScriptMessageReply, ReplyRef> reply;
  GObjectPtr<JSCContext> context;
  std::shared_ptr<MainThreadPoster> poster;
  bool as_text = false;  // the reply as one string
  std::atomic<bool> answered{false};

  PendingMessage(WebKitScriptMessageReply* r, JSCContext* c, std::shared_ptr<MainThreadPoster> p, bool text)
      : reply(webkit_script_message_reply_ref(r)), context(retain(c)), poster(std::move(p)), as_text(text) {}
  PendingMessage(const PendingMessage&) = delete;
  PendingMessage& operator=(const PendingMessage&) = delete;
  ~PendingMessage() {
    if (answered || !reply) return;
    auto owned = std::make_shared<std::unique_ptr<WebKitScriptMessageReply, ReplyRef>>(std::move(reply));
    auto keep_context = std::make_shared<GObjectPtr<JSCContext>>(std::move(context));
    // Message calls are usually answered through the page's callbacks instead of
    // the reply; the page's promise then settles with undefined.
    poster->dispatch([owned, keep_context] {
      auto nothing = adopt(jsc_value_new_undefined(keep_context->get()));
      webkit_script_message_reply_return_value(owned->get(), nothing.get());
    });
  }
};

// The reply of the text form as one string,
// "<status> <content type>\n<body>": a JSON or text body as
// its text, any other body one character (U+0000..U+00FF) per byte. Typed arrays and
// ArrayBuffers do not survive the trip from this process to the page's, and one string
// costs far less on both sides than an object or an array of numbers.
std::string message_reply_text(const shell::IpcResponse& response) {
  const std::string& type = response.content_type;
  std::string out = std::to_string(response.status) + ' ' + type + '\n';
  const bool textual = type.starts_with("application/json") || type.starts_with("text/");
  const auto* data = reinterpret_cast<const char*>(response.body.data());
  if (textual) {
    const auto size = static_cast<gssize>(response.body.size());
    if (g_utf8_validate(data, size, nullptr)) {
      out.append(data, response.body.size());
    } else {
      GCharPtr valid(g_utf8_make_valid(data, size));
      out += valid.get();
    }
    return out;
  }
  out.reserve(out.size() + response.body.size() * 2);
  for (uint8_t byte : response.body) {
    if (byte < 0x80) {
      out += static_cast<char>(byte);
    } else {
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

// The reply as {status, contentType, headers, body: [byte values]}.
void return_message_reply_object(PendingMessage& pending, const shell::IpcResponse& response) {
  JSCContext* context = pending.context.get();
  auto object = adopt(jsc_value_new_object(context, nullptr, nullptr));
  auto status = adopt(jsc_value_new_number(context, response.status));
  jsc_value_object_set_property(object.get(), "status", status.get());
  auto type = adopt(jsc_value_new_string(context, response.content_type.c_str()));
  jsc_value_object_set_property(object.get(), "contentType", type.get());
  auto headers = adopt(jsc_value_new_object(context, nullptr, nullptr));
  for (const auto& [name, value] : response.headers) {
    auto text = adopt(jsc_value_new_string(context, value.c_str()));
    jsc_value_object_set_property(headers.get(), lower(name).c_str(), text.get());
  }
  jsc_value_object_set_property(object.get(), "headers", headers.get());
  // An array of byte values: typed arrays and ArrayBuffers do not survive the trip
  // from this process to the page's.
  GPtrArray* bytes = g_ptr_array_new_full(static_cast<guint>(response.body.size()), g_object_unref);
  for (uint8_t byte : response.body) g_ptr_array_add(bytes, jsc_value_new_number(context, byte));
  auto body = adopt(jsc_value_new_array_from_garray(context, bytes));
  g_ptr_array_unref(bytes);
  jsc_value_object_set_property(object.get(), "body", body.get());
  webkit_script_message_reply_return_value(pending.reply.get(), object.get());
}

void return_message_reply(PendingMessage& pending, const shell::IpcResponse& response) {
  if (!pending.as_text) return return_message_reply_object(pending, response);
  const std::string text = message_reply_text(response);
  GBytesPtr bytes(g_bytes_new(text.data(), text.size()));
  auto value = adopt(jsc_value_new_string_from_bytes(pending.context.get(), bytes.get()));
  webkit_script_message_reply_return_value(pending.reply.get(), value.get());
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  const auto& target = *static_cast<MessageTarget*>(data);
  auto state = target.state.lock();
  if (!state) {
    webkit_script_message_reply_return_error_message(reply, "the application is shutting down");
    return TRUE;
  }
  shell::IpcRequest call;
  call.window_label = target.label;
  call.webview_label = target.label;
  if (target.text_form) {
    read_text_message(message, call);
  } else {
    read_message(message, call);
  }
  // The document's own origin, named by the relay in the shell's world (raw envelopes)
  // or by the transport script (text form). Either way only a call that also carries
  // the invoke key is heard, and only those two scripts hold it.
  auto origin = call.headers.find("origin");
  if (origin != call.headers.end()) {
    call.page_url = page_url_of(origin->second);
    call.headers.erase(origin);
  }
  call.headers["shell-transport"] = "message";
  auto pending =
      std::make_shared<PendingMessage>(reply, jsc_value_get_context(message), state->poster, target.text_form);
  deliver(*state, std::move(call), [pending](shell::IpcResponse response) {
    if (pending->answered.exchange(true)) return;
    pending->poster->dispatch([pending, response = std::move(response)] {
      return_message_reply(*pending, response);
      pending->reply.reset();
      pending->context.reset();
    });
  });
  return TRUE;
}

#endif

}  // namespace

std::map<std::string, std::string> cors_headers(const std::string& origin, const shell::IpcResponse& response) {
  std::map<std::string, std::string> headers;
  headers["Access-Control-Allow-Origin"] = origin.empty() ? "*" : origin;
  if (!origin.empty()) headers["Vary"] = "Origin";
  std::string exposed;
  for (const auto& [name, value] : response.headers) {
    if (lower(name).rfind("access-control-", 0) == 0) continue;
    if (!exposed.empty()) exposed += ", ";
    exposed += name;
  }
  if (!exposed.empty()) headers["Access-Control-Expose-Headers"] = exposed;
  return headers;
}

void register_ipc_scheme(WebKitWebContext* context, const std::shared_ptr<EngineState>& state) {
  webkit_web_context_register_uri_scheme(context, "ipc", c_edge<&on_scheme_request>,
                                         new std::weak_ptr<EngineState>(state),
                                         [](gpointer data) { delete static_cast<std::weak_ptr<EngineState>*>(data); });
  // Secure, so an https page may call it without a mixed-content block; CORS-enabled,
  // so a cross-origin fetch with custom headers is allowed after the preflight.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
}

void register_ipc_message_handler(WebKitUserContentManager* content, const std::shared_ptr<EngineState>& state,
                                  const std::string& window_label, const std::string& page_handler) {
#if QUILLET_WEBKIT_AT_LEAST(2, 40)
  g_signal_connect_data(
      content, "script-message-with-reply-received::ipc", G_CALLBACK((c_edge<&on_script_message, TRUE>)),
      new MessageTarget{state, window_label},
      [](gpointer data, GClosure*) { delete static_cast<MessageTarget*>(data); }, GConnectFlags{});
  // In the shell's own script world only: no page script and no frame can post to it.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", kShellWorld);
  if (!page_handler.empty()) {
    // The transport's own handler in the page's world, under a name only that script
    // knows. The engine's fastest round trip: no hop through another script world.
    const std::string signal = "script-message-with-reply-received::" + page_handler;
    g_signal_connect_data(
        content, signal.c_str(), G_CALLBACK((c_edge<&on_script_message, TRUE>)),
        new MessageTarget{state, window_label, true},
        [](gpointer data, GClosure*) { delete static_cast<MessageTarget*>(data); }, GConnectFlags{});
    webkit_user_content_manager_register_script_message_handler_with_reply(content, page_handler.c_str(), nullptr);
  }
#else
  (void)content;
  (void)state;
  (void)window_label;
  (void)page_handler;
#endif
}

}  // namespace quillet::backends::gtk
