#pragma once
// The shell's event loop on the GLib main context of the main thread. A session
// logout (SIGHUP, SIGTERM) or Ctrl+C (SIGINT) is an exit request with status 0, so
// the services' exit hooks still save the window state and release the socket.

#include <glib.h>

#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "shell/event_loop.hpp"

namespace quillet::backends::gtk {

class GtkLoop final : public shell::EventLoop {
 public:
  GtkLoop();
  ~GtkLoop() override;
  GtkLoop(const GtkLoop&) = delete;
  GtkLoop& operator=(const GtkLoop&) = delete;

  bool is_main_thread() const override;
  bool post(Task task) override;
  bool post_after(std::chrono::milliseconds delay, Task task) override;
  int run(Task on_ready) override;
  void request_exit(int status) override;

 private:
  static gboolean on_dispatch(gpointer self);
  static gboolean on_quit(gpointer self);
  static gboolean on_termination_signal(gpointer self);
  void run_queued();
  void schedule_dispatch();  // with mutex_ held
  void drop_timers();        // with mutex_ held
  struct Timer;
  static gboolean on_timer(gpointer timer);

  std::thread::id main_thread_;
  GMainContext* context_;  // the default context, not owned
  GMainLoop* main_loop_;   // owned
  // SIGTERM, SIGINT and SIGHUP sources on the default context.
  std::vector<guint> signal_sources_;

  std::mutex mutex_;  // guards the members below
  // Tasks live in our own queue and a single idle source drains it, so posting
  // order is kept even when GLib would reorder separate sources.
  std::deque<Task> queue_;
  guint dispatch_source_ = 0;
  guint quit_source_ = 0;
  std::set<GSource*> timers_;  // pending timed tasks, each owned by its context
  std::optional<int> exit_status_;
  bool finished_ = false;
};

}  // namespace quillet::backends::gtk
