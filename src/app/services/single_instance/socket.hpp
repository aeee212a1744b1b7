#pragma once
// The Unix-domain socket under the hand-off: the later copy's send, the first copy's
// listening socket, and the loop that serves connections one at a time. Both sides
// talk only to a peer of their own user: the path is shared by every user of the
// machine and the arguments may carry deep-link URLs.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/services/single_instance/hand_off.hpp"
#include "util/core/result.hpp"

namespace quillet::app::services::single_instance {

// Owns a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The user on the other end of a connected Unix-domain socket.
std::optional<uid_t> peer_uid(int fd);

enum class SendOutcome {
  Sent,        // the running copy has the message
  NoListener,  // no such file, or nothing listens there: this is the first copy
  OtherUser,   // a socket of another user sits on the path: nothing was sent
  Failed,      // anything else
};

struct SendResult {
  SendOutcome outcome;
  std::string error;  // the system's text, for the diagnostics
};

SendResult send_to_running_copy(const std::string& path, std::string_view message);

// A later copy's whole part: sends this process's working directory and arguments
// (as many as fit in `max_bytes`) to the copy listening for `identifier`.
struct HandOverResult {
  SendResult sent;
  std::size_t args_left_out = 0;
};
HandOverResult hand_over(std::string_view identifier, const std::vector<std::string>& args,
                         std::size_t max_bytes = kMaxMessageBytes);

// The line a later copy that handed over writes to stderr when arguments did not fit;
// empty when all of them went.
std::string left_out_notice(std::size_t args_left_out, std::size_t max_bytes = kMaxMessageBytes);

struct ListenerLimits {
  std::size_t max_bytes = kMaxMessageBytes;
  std::chrono::milliseconds idle{2000};    // longest wait for the next bytes
  std::chrono::milliseconds total{10000};  // longest time for one connection
};

using HandOffSink = std::function<void(HandOff)>;
using DiagnosticSink = std::function<void(std::string_view)>;

// The first copy's listening socket and the loop serving it.
class Listener {
 public:
  // Binds and listens at `path` (the caller has removed any stale file).
  static Result<std::shared_ptr<Listener>> bind(const std::string& path, ListenerLimits limits);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Serves connections one at a time until stop(): each complete, well-formed message
  // from a peer of this user goes to `on_hand_off`; everything else is dropped with a
  // diagnostic.
  void serve(const HandOffSink& on_hand_off, const DiagnosticSink& diagnostic);
  // Any thread: makes serve() return soon; waits up to `wait` for it to have returned.
  void stop(std::chrono::milliseconds wait);

 private:
  Listener(UniqueFd socket, UniqueFd wake_read, UniqueFd wake_write, ListenerLimits limits);
  Result<std::string> read_message(int connection);

  UniqueFd socket_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  ListenerLimits limits_;
  std::mutex mutex_;
  std::condition_variable served_;
  bool serving_ = false;
};

}  // namespace quillet::app::services::single_instance
