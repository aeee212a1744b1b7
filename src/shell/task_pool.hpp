#pragma once
// The asynchronous task pool: platform-service commands run here, and long-lived
// listeners may hold a worker for the life of the process.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quillet::shell {

class TaskPool {
 public:
  using Task = std::function<void()>;
  explicit TaskPool(std::size_t workers);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a task; returns false after shutdown began.
  bool spawn(Task task);
  // Stops taking tasks, lets queued ones finish, joins the workers that are not
  // blocked for good (workers still busy are detached so exit is never held up).
  void shutdown();

 private:
  // Shared with the workers, so a worker that outlives the pool (detached at exit)
  // never touches freed memory.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> queue;
    bool stopping = false;
  };
  static void work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<std::thread> workers_;
};

}  // namespace quillet::shell
