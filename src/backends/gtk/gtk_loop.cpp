#include "backends/gtk/gtk_loop.hpp"

#include <glib-unix.h>
#include <signal.h>

#include <algorithm>

#include "backends/gtk/c_edge.hpp"

namespace quillet::backends::gtk {

struct GtkLoop::Timer {
  GtkLoop* loop;
  GSource* source;
  Task task;
};

GtkLoop::GtkLoop()
    : main_thread_(std::this_thread::get_id()),
      context_(g_main_context_default()),
      main_loop_(g_main_loop_new(context_, FALSE)) {
  // Installed with the loop, before the toolkit starts, so a signal during start-up
  // waits for the loop instead of killing the process midway; GLib turns the signal
  // into a source dispatched on this context, where nothing is async-signal-unsafe.
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources_.push_back(g_unix_signal_add(number, &GtkLoop::on_termination_signal, this));
  }
}

gboolean GtkLoop::on_termination_signal(gpointer self) {
  static_cast<GtkLoop*>(self)->request_exit(0);
  return G_SOURCE_CONTINUE;
}

GtkLoop::~GtkLoop() {
  for (guint source : signal_sources_) g_source_remove(source);
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    if (dispatch_source_ != 0) g_source_remove(dispatch_source_);
    if (quit_source_ != 0) g_source_remove(quit_source_);
    quit_source_ = 0;
    dispatch_source_ = 0;
    drop_timers();
    dropped.swap(queue_);
  }
  g_main_loop_unref(main_loop_);
  // `dropped` dies here, outside the lock: queries waiting on a task wake with an error.
}

bool GtkLoop::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

bool GtkLoop::post(Task task) {
  std::lock_guard lock(mutex_);
  if (finished_) return false;
  queue_.push_back(std::move(task));
  schedule_dispatch();
  return true;
}

bool GtkLoop::post_after(std::chrono::milliseconds delay, Task task) {
  std::lock_guard lock(mutex_);
  if (finished_) return false;
  GSource* source = g_timeout_source_new(static_cast<guint>(std::max<long long>(0, delay.count())));
  auto* timer = new Timer{this, source, std::move(task)};  // freed by the source's destroy notify
  g_source_set_callback(source, &GtkLoop::on_timer, timer, [](gpointer data) { delete static_cast<Timer*>(data); });
  timers_.insert(source);
  g_source_attach(source, context_);
  g_source_unref(source);  // the context holds it until it fires or is destroyed
  return true;
}

gboolean GtkLoop::on_timer(gpointer data) {
  auto* timer = static_cast<Timer*>(data);
  {
    std::lock_guard lock(timer->loop->mutex_);
    timer->loop->timers_.erase(timer->source);
  }
  // Through the queue, so a timed task keeps its place among posted ones.
  (void)timer->loop->post(std::move(timer->task));
  return G_SOURCE_REMOVE;
}

void GtkLoop::drop_timers() {
  for (GSource* source : timers_) g_source_destroy(source);
  timers_.clear();
}

gboolean GtkLoop::on_dispatch(gpointer self) {
  static_cast<GtkLoop*>(self)->run_queued();
  return G_SOURCE_REMOVE;
}

void GtkLoop::run_queued() {
  std::deque<Task> batch;
  {
    std::lock_guard lock(mutex_);
    dispatch_source_ = 0;
    batch.swap(queue_);
  }
  // Tasks posted while this batch runs go to a fresh source, after this batch.
  for (auto& task : batch) {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
    }
    // A task that throws loses only itself; the rest of the batch and the loop go on.
    guard_c_edge([&task] { task(); });
  }
}

int GtkLoop::run(Task on_ready) {
  main_thread_ = std::this_thread::get_id();
  {
    std::lock_guard lock(mutex_);
    // The ready task runs on the loop's first turn, ahead of anything posted before.
    if (on_ready) queue_.push_front(std::move(on_ready));
    schedule_dispatch();
  }
  g_main_loop_run(main_loop_);
  std::deque<Task> dropped;
  int status = 0;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    if (dispatch_source_ != 0) g_source_remove(dispatch_source_);
    dispatch_source_ = 0;
    drop_timers();
    dropped.swap(queue_);
    status = exit_status_.value_or(0);
  }
  // `dropped` dies outside the lock: queries waiting on those tasks wake with an error.
  return status;
}

gboolean GtkLoop::on_quit(gpointer self) {
  auto* loop = static_cast<GtkLoop*>(self);
  {
    std::lock_guard lock(loop->mutex_);
    loop->quit_source_ = 0;
  }
  g_main_loop_quit(loop->main_loop_);
  return G_SOURCE_REMOVE;
}

void GtkLoop::request_exit(int status) {
  std::lock_guard lock(mutex_);
  if (exit_status_) return;
  exit_status_ = status;
  // Quitting through a source of the loop itself (rather than g_main_loop_quit here)
  // also works when the request comes before g_main_loop_run has started, and it
  // lets queued tasks of higher priority, such as the ready task, run first.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT + 1);
  g_source_set_callback(source, c_edge<&GtkLoop::on_quit>, this, nullptr);
  quit_source_ = g_source_attach(source, context_);
  g_source_unref(source);
}

void GtkLoop::schedule_dispatch() {
  if (dispatch_source_ != 0) return;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, c_edge<&GtkLoop::on_dispatch>, this, nullptr);
  dispatch_source_ = g_source_attach(source, context_);
  g_source_unref(source);
}

}  // namespace quillet::backends::gtk
