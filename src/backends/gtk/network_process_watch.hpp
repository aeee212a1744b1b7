#pragma once
// WebKitGTK says nothing when its network process dies: it starts a new one, but a
// page already loaded reaches nothing over the network until it is loaded again. So
// the process is watched from outside, through a pidfd on the main loop. The engine
// reaps the process; the watch only looks. Without pidfds there is no watch.

#include <glib.h>
#include <sys/types.h>

#include <functional>

namespace quillet::backends::gtk {

class NetworkProcessWatch {
 public:
  // `ended` runs on the main thread when the watched process has ended.
  explicit NetworkProcessWatch(std::function<void()> ended);
  ~NetworkProcessWatch();
  NetworkProcessWatch(const NetworkProcessWatch&) = delete;
  NetworkProcessWatch& operator=(const NetworkProcessWatch&) = delete;

  // Unless a process is watched already, finds this program's network process (the
  // engine starts it for the first load and again after one died) and watches it.
  void look();

 private:
  static gboolean on_ended(gint fd, GIOCondition condition, gpointer self);
  void stop();

  std::function<void()> ended_;
  int pidfd_ = -1;
  guint source_ = 0;
};

}  // namespace quillet::backends::gtk
