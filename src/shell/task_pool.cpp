#include "shell/task_pool.hpp"

#include <cstdio>
#include <exception>

namespace quillet::shell {

TaskPool::TaskPool(std::size_t workers) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([state = state_] { work(state); });
}

TaskPool::~TaskPool() { shutdown(); }

bool TaskPool::spawn(Task task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(task));
  }
  state_->wake.notify_one();
  return true;
}

void TaskPool::work(const std::shared_ptr<State>& state) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      if (state->queue.empty()) return;
      task = std::move(state->queue.front());
      state->queue.pop_front();
    }
    // An exception must not end the process from a worker; the task is lost, the worker goes on.
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quillet: a background task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "quillet: a background task failed\n");
    }
  }
}

void TaskPool::shutdown() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
    state_->queue.clear();
  }
  state_->wake.notify_all();
  // A listener may block a worker for the life of the process; the process is
  // ending, so busy workers are left to end with it.
  for (auto& worker : workers_) worker.detach();
  workers_.clear();
}

}  // namespace quillet::shell
