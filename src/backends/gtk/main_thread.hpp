#pragma once
// Work that must run on the main thread, handed over from any thread.

#include <mutex>

#include "shell/event_loop.hpp"

namespace quillet::backends::gtk {

// Carries tasks to the main thread for as long as the backend lives; answers that
// arrive later from other threads are dropped instead of touching a dead loop.
class MainThreadPoster {
 public:
  explicit MainThreadPoster(shell::EventLoop& loop) : loop_(&loop) {}
  // Runs `task` now when called on the main thread, else posts it.
  bool dispatch(shell::EventLoop::Task task);
  bool is_main_thread() const;
  void detach();

 private:
  mutable std::mutex mutex_;
  shell::EventLoop* loop_;
};

}  // namespace quillet::backends::gtk
