#include "backends/gtk/network_process_watch.hpp"

#include <dirent.h>
#include <glib-unix.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/gtk/c_edge.hpp"

namespace quillet::backends::gtk {

namespace {

// The kernel keeps the first 15 bytes of the program's name ("WebKitNetworkProcess").
constexpr std::string_view kNetworkProcessName = "WebKitNetworkPr";

struct ProcessStat {
  std::string name;
  char state = '?';
  pid_t parent = 0;
};

// "pid (name) state ppid ...": the name may hold spaces and parentheses, so the
// fields after it are found from the last ')'.
std::optional<ProcessStat> read_stat(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 4 > text.size()) {
    return std::nullopt;
  }
  ProcessStat stat;
  stat.name = text.substr(open + 1, close - open - 1);
  stat.state = text[close + 2];
  const char* first = text.data() + close + 4;
  const char* last = text.data() + text.size();
  if (std::from_chars(first, last, stat.parent).ec != std::errc{}) return std::nullopt;
  return stat;
}

bool is_live_network_process(const std::optional<ProcessStat>& stat) {
  // A zombie or dying one is the process that just ended, not yet reaped by the engine.
  return stat && stat->name == kNetworkProcessName && stat->state != 'Z' && stat->state != 'X';
}

// The network process among this program's descendants: a child of ours, or, in the
// engine's sandbox, a child of the sandbox's processes.
std::optional<pid_t> find_network_process() {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, bool> network;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  while (const dirent* entry = readdir(proc)) {
    pid_t pid = 0;
    const std::string_view name(entry->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{} || pid <= 0) continue;
    auto stat = read_stat(pid);
    if (!stat) continue;
    children[stat->parent].push_back(pid);
    network[pid] = is_live_network_process(stat);
  }
  closedir(proc);
  std::vector<pid_t> todo{getpid()};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    for (pid_t child : children[parent]) {
      if (network[child]) return child;
      todo.push_back(child);
    }
  }
  return std::nullopt;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

NetworkProcessWatch::NetworkProcessWatch(std::function<void()> ended) : ended_(std::move(ended)) {}

NetworkProcessWatch::~NetworkProcessWatch() { stop(); }

void NetworkProcessWatch::stop() {
  if (source_ != 0) g_source_remove(source_);
  source_ = 0;
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
}

void NetworkProcessWatch::look() {
  if (pidfd_ >= 0) return;
  auto pid = find_network_process();
  if (!pid) return;
  const int fd = open_pidfd(*pid);
  if (fd < 0) return;  // no pidfds here (or the process is gone already)
  // The number may have passed to another process between the search and the open:
  // the descriptor counts only if the number still names a live network process.
  if (!is_live_network_process(read_stat(*pid))) {
    close(fd);
    return;
  }
  pidfd_ = fd;
  source_ = g_unix_fd_add(fd, G_IO_IN, c_edge<&on_ended, G_SOURCE_REMOVE>, this);
}

gboolean NetworkProcessWatch::on_ended(gint, GIOCondition, gpointer self) {
  auto* watch = static_cast<NetworkProcessWatch*>(self);
  watch->source_ = 0;  // removed by the return value
  watch->stop();
  if (watch->ended_) watch->ended_();
  return G_SOURCE_REMOVE;
}

}  // namespace quillet::backends::gtk
