#pragma once
// The one way a command is declared, wherever it lives (a built-in family, a service,
// the program's own commands): a name, a typed handler, and where the handler runs.
// The table turns the handler's typed result into the call's one answer.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "shell/invoke.hpp"
#include "util/core/result.hpp"

namespace quillet::shell {

class App;
class TaskPool;

// A handler that answers the call itself: later from work it started (a channel, a
// task of its own), or never, because the process ends.
struct AnswersItself {};

// Null, a JSON value, bytes, or whichever of the two a handler picked.
template <class T>
void answer_call(const Invocation& call, T&& value) {
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, AnswersItself>) {
    (void)call;
  } else if constexpr (std::is_same_v<V, Bytes>) {
    call.resolve_bytes(std::forward<T>(value));
  } else if constexpr (std::is_same_v<V, InvokePayload>) {
    if (auto* bytes = std::get_if<Bytes>(&value)) {
      call.resolve_bytes(std::move(*bytes));
    } else {
      call.resolve(std::get<Json>(std::forward<T>(value)));
    }
  } else {
    call.resolve(Json(std::forward<T>(value)));
  }
}

// A handler's result: its error rejects the call, its value answers it; a Status
// answers null.
template <class T>
void answer_call(const Invocation& call, Result<T>&& result) {
  if (!result) return call.reject(result.error());
  answer_call(call, std::move(result).value());
}
inline void answer_call(const Invocation& call, Status&& status) {
  if (!status) return call.reject(status.error());
  call.resolve(nullptr);
}

class CommandTable {
 public:
  enum class RunOn {
    Main,      // on the event loop, in the order the page made the calls
    TaskPool,  // on a worker: anything that waits on disk, network or another process
  };

  // `handler(App&, const Invocation&)` returns Result<T> (T: a JSON-convertible value,
  // Json, Bytes, InvokePayload or AnswersItself) or Status.
  template <class Handler>
  CommandTable& on_main(std::string name, Handler handler) {
    return add(std::move(name), RunOn::Main, std::move(handler));
  }
  template <class Handler>
  CommandTable& on_pool(std::string name, Handler handler) {
    return add(std::move(name), RunOn::TaskPool, std::move(handler));
  }

  // Runs the command `name` (byte for byte) for `call`, on the main thread or on
  // `pool`; false when there is none.
  bool dispatch(App& app, TaskPool& pool, std::string_view name, const Invocation& call) const;
  bool has(std::string_view name) const { return entries_.contains(name); }
  std::vector<std::string> names() const;

 private:
  using Erased = std::function<void(App&, const Invocation&)>;
  struct Entry {
    RunOn run_on;
    Erased run;
  };

  template <class Handler>
  CommandTable& add(std::string name, RunOn run_on, Handler handler) {
    entries_.insert_or_assign(std::move(name),
                              Entry{run_on, [handler = std::move(handler)](App& app, const Invocation& call) {
                                      answer_call(call, handler(app, call));
                                    }});
    return *this;
  }

  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace quillet::shell
