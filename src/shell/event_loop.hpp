#pragma once
// The main thread's event loop as the portable runtime sees it. Backends implement
// EventLoop; posting helpers that every layer uses live here.

#include <chrono>
#include <functional>
#include <future>
#include <type_traits>

#include "util/core/result.hpp"

namespace quillet::shell {

class EventLoop {
 public:
  using Task = std::function<void()>;
  virtual ~EventLoop() = default;

  // True on the thread that runs (or will run) the loop.
  virtual bool is_main_thread() const = 0;
  // Queues a task from any thread; tasks run on the main thread in posting order.
  // Returns false once the loop has finished: the task is dropped.
  virtual bool post(Task task) = 0;
  // Queues `task` once `delay` has passed; from any thread. Timed tasks that come due
  // together run in the order they were posted. Dropped when the loop finishes first.
  virtual bool post_after(std::chrono::milliseconds delay, Task task) = 0;
  // Runs the loop on the calling thread until an exit is requested; `on_ready` runs
  // once, on the first turn. Returns the requested exit status.
  virtual int run(Task on_ready) = 0;
  // Asks the loop to end with `status`; callable from any thread.
  virtual void request_exit(int status) = 0;
};

// Runs `task` at once on the main thread, otherwise posts it.
inline bool dispatch(EventLoop& loop, EventLoop::Task task) {
  if (loop.is_main_thread()) {
    task();
    return true;
  }
  return loop.post(std::move(task));
}

// Blocks until the main thread has answered `fn`; on the main thread answers at once,
// so it never deadlocks there. Fails when the loop is gone before it answered.
template <class Fn>
auto query(EventLoop& loop, Fn fn) -> std::invoke_result_t<Fn> {
  using R = std::invoke_result_t<Fn>;
  if (loop.is_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<R>>();
  auto answer = promise->get_future();
  // A task dropped unrun destroys its promise, which wakes the waiter with an error.
  if (!loop.post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); })) {
    return Error{"the event loop is not running"};
  }
  promise.reset();
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return Error{"the event loop ended before answering"};
  }
}

}  // namespace quillet::shell
