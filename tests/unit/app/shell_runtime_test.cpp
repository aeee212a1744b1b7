/*
 * Exercises the shell's runtime pieces on the headless backend: cross-thread queries on the event
 * loop, exit and posting order, window handles that outlive their backend window, the typed
 * resource table, the task pool and thread stack sizing. Each test builds its own backend or pool,
 * so no state carries between tests. The loop tests rely on run() executing what was queued before
 * or during it and returning the code passed to request_exit.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <thread>

#include "backends/headless/headless.hpp"
#include "shell/app.hpp"
#include "shell/resources.hpp"
#include "shell/task_pool.hpp"
#include "shell/thread.hpp"

namespace quillet::shell {
namespace {

using backends::headless::HeadlessBackend;

TEST(EventLoop, QueriesOnTheMainThreadAnswerAtOnceAndFromOthersBlockUntilAnswered) {
  HeadlessBackend backend;
  auto& loop = backend.loop();
  // Called on the loop's own thread, query answers directly even though run() has not started.
  auto here = query(loop, [] { return Result<int>(7); });
  ASSERT_TRUE(here.ok());
  EXPECT_EQ(*here, 7);

  std::atomic<int> answered{0};
  // This query can only be answered once run() below serves the loop, so the worker blocks until
  // then; the callback reports whether it ran on the main thread.
  std::thread worker([&] {
    auto from_worker = query(loop, [&] { return Result<bool>(loop.is_main_thread()); });
    answered = from_worker.ok() && *from_worker ? 1 : -1;
    // The exit request comes only after the answer, and it is what makes run() return 4.
    loop.request_exit(4);
  });
  EXPECT_EQ(loop.run(nullptr), 4);
  worker.join();
  EXPECT_EQ(answered, 1);
}

TEST(EventLoop, AQueryAfterTheLoopEndedFailsInsteadOfHanging) {
  HeadlessBackend backend;
  auto& loop = backend.loop();
  loop.request_exit(0);
  EXPECT_EQ(loop.run(nullptr), 0);
  // The loop has already ended, so the query must return an error; if it waited for an answer,
  // join() would hang the test.
  std::thread worker([&] {
    auto late = query(loop, [] { return Result<int>(1); });
    EXPECT_FALSE(late.ok());
  });
  worker.join();
}

TEST(EventLoop, PostedTasksRunInPostingOrder) {
  HeadlessBackend backend;
  std::vector<int> order;
  std::thread worker([&] {
    // i is captured by value so each task pushes its own number; order is touched only by run(),
    // after join().
    for (int i = 0; i < 100; ++i) backend.loop().post([&order, i] { order.push_back(i); });
    backend.loop().request_exit(0);
  });
  // All 100 posts and the exit request are queued before run() starts; the test expects every
  // queued task to run before the exit takes effect.
  worker.join();
  EXPECT_EQ(backend.loop().run(nullptr), 0);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(WindowHandle, OperationsOnAWindowTheShellNoLongerKnowsAreDroppedAndQueriesFail) {
  HeadlessBackend backend;
  WindowConfig config;
  config.label = "main";
  std::shared_ptr<WindowBackend> created = backend.create_window(config, nullptr).value();
  Window handle(backend.loop(), "main", created);
  // Once the only other owner releases the backend window, the handle must fail instead of acting
  // on it.
  created.reset();  // the shell dropped it
  EXPECT_FALSE(handle.show().ok());
  EXPECT_FALSE(handle.is_visible().ok());
}

TEST(ResourceTable, IdsAreRandomTypedAndClosable) {
  struct A : Resource {};
  struct B : Resource {};
  ResourceTable table;
  uint32_t a = table.add(std::make_shared<A>());
  uint32_t b = table.add(std::make_shared<B>());
  EXPECT_NE(a, b);
  EXPECT_TRUE(table.get<A>(a).ok());
  // b is a live id but holds a B, so asking for an A gets the same message as an unknown id.
  auto wrong_kind = table.get<A>(b);
  ASSERT_FALSE(wrong_kind.ok());
  EXPECT_EQ(wrong_kind.error().message, "The resource id " + std::to_string(b) + " is invalid.");
  EXPECT_TRUE(table.close(a).ok());
  // The first close removed the id, so a second close fails.
  EXPECT_FALSE(table.close(a).ok());
  EXPECT_FALSE(table.get<A>(a).ok());
}

TEST(TaskPool, RunsTasksOffTheCallingThreadAndSurvivesABlockedWorker) {
  TaskPool pool(2);
  std::promise<void> release;
  auto released = release.get_future().share();
  // With two workers, this task holds one until release is set, so the next task has to run on the
  // other.
  pool.spawn([released] { released.wait(); });  // a listener holding its worker
  std::promise<std::thread::id> ran;
  pool.spawn([&ran] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
  // Unblocks the first task before the pool goes out of scope.
  release.set_value();
}

TEST(RunOnThread, GivesTheThreadTheRequestedStack) {
  size_t stack = 0;
  auto status = run_on_thread(8 * 1024 * 1024, "app-context", [&stack] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(status.ok());
  // GE rather than EQ, since the system may round the stack size up.
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

}  // namespace
}  // namespace quillet::shell
