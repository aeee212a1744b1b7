/*
 * Hands tasks to the main loop, or runs them inline when already on the main thread; once
 * detached, every call reports that nothing was run.
 */
#include "backends/gtk/main_thread.hpp"

namespace quillet::backends::gtk {

bool MainThreadPoster::dispatch(shell::EventLoop::Task task) {
  std::unique_lock lock(mutex_);
  if (loop_ == nullptr) return false;
  if (loop_->is_main_thread()) {
    // Unlocked before running, so the task can call back into this poster without blocking on
    // mutex_.
    lock.unlock();
    task();
    return true;
  }
  return loop_->post(std::move(task));
}

bool MainThreadPoster::is_main_thread() const {
  std::lock_guard lock(mutex_);
  return loop_ != nullptr && loop_->is_main_thread();
}

void MainThreadPoster::detach() {
  std::lock_guard lock(mutex_);
  loop_ = nullptr;
}

}  // namespace quillet::backends::gtk
