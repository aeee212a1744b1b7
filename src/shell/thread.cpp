/*
 * Creates one thread with a chosen stack size, names it and joins it, so the call blocks until
 * work returns.
 */
#include "shell/thread.hpp"

#include <pthread.h>

#include <cstring>

namespace quillet::shell {

namespace {
void* trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}
}  // namespace

Status run_on_thread(std::size_t stack_bytes, const std::string& name, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) return Error{std::strerror(err)};
  int err = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (err == 0) {
    // The cast only satisfies pthread's void* parameter; work stays alive because the thread is
    // joined before this function returns.
    err = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&work));
  }
  pthread_attr_destroy(&attr);
  if (err != 0) return Error{std::strerror(err)};
  // Thread names are limited to 15 bytes on Linux.
  pthread_setname_np(thread, name.substr(0, 15).c_str());
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace quillet::shell
