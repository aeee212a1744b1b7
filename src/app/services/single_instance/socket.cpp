/*
 * Uses Unix domain stream sockets for the single-instance rendezvous. A later copy connects,
 * checks that the listener runs as the same user, and writes the whole message, with closing the
 * connection marking its end. The listener accepts connections one at a time on the thread that
 * runs serve(), checks the peer's user, reads under idle and total time limits, decodes the
 * message and passes it on. A self-pipe wakes every wait: stop() writes one byte to it and then
 * waits on the condition variable until serve() has returned.
 */
#include "app/services/single_instance/socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillet::app::services::single_instance {

namespace {

using Clock = std::chrono::steady_clock;

std::string error_text(int error) { return std::strerror(error); }

// Marks the descriptor close-on-exec so it does not pass into programs this process starts.
Status set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return Error{error_text(errno)};
  return {};
}

Result<UniqueFd> unix_socket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd) return Error{error_text(errno)};
  if (auto status = set_cloexec(fd.get()); !status) return status.error();
#ifdef SO_NOSIGPIPE
  int on = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return fd;
}

Result<sockaddr_un> unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path plus its terminating NUL must fit in the platform's sun_path array.
  if (path.size() >= sizeof address.sun_path) return Error{"socket path too long: " + path};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// Waits until `fd` is readable or the wake pipe is; false on timeout, wake or error.
enum class Ready { Data, Timeout, Woken, Failed };
Ready wait_readable(int fd, int wake, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::Failed;
    if (n == 0) return Ready::Timeout;
    // The wake pipe is checked first, so a stop wins even when data is also waiting. A timeout of
    // -1 waits without limit.
    if (fds[1].revents != 0) return Ready::Woken;
    return Ready::Data;
  }
}

}  // namespace

// The self-check keeps a self-move from closing the descriptor it holds.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Returns the effective user of the process at the other end of a connected Unix socket, or
// nullopt when the platform call fails.
std::optional<uid_t> peer_uid(int fd) {
#if defined(__APPLE__) || defined(__FreeBSD__)
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return uid;
#else
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
#endif
}

SendResult send_to_running_copy(const std::string& path, std::string_view message) {
  auto address = unix_address(path);
  if (!address) return {SendOutcome::Failed, address.error().message};
  auto socket = unix_socket();
  if (!socket) return {SendOutcome::Failed, socket.error().message};
  // A running copy that stopped reading must not hold this start-up for long.
  timeval timeout{5, 0};
  (void)::setsockopt(socket->get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  if (::connect(socket->get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    int error = errno;
    // ENOENT means no socket file exists, and ECONNREFUSED means a file is there but nothing
    // accepts on it. Both mean this is the first copy.
    bool first_copy = error == ENOENT || error == ECONNREFUSED;
    return {first_copy ? SendOutcome::NoListener : SendOutcome::Failed, error_text(error)};
  }
  // Our working directory and arguments go only to a copy run by the same user.
  auto uid = peer_uid(socket->get());
  if (!uid) return {SendOutcome::Failed, "cannot identify the listening process: " + error_text(errno)};
  if (*uid != ::geteuid()) return {SendOutcome::OtherUser, "the socket belongs to another user"};

  std::size_t sent = 0;
  // send may write only part of the message, so the loop continues from the count already sent.
  while (sent < message.size()) {
    ssize_t n = ::send(socket->get(), message.data() + sent, message.size() - sent, kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {SendOutcome::Failed, error_text(errno)};
    sent += static_cast<std::size_t>(n);
  }
  // The socket is closed when `socket` goes out of scope here, which the reader sees as end of
  // input.
  return {SendOutcome::Sent, {}};  // closing the socket ends the message
}

HandOverResult hand_over(std::string_view identifier, const std::vector<std::string>& args, std::size_t max_bytes) {
  // An unreadable working directory is sent as an empty one.
  auto message = encode_bounded_message(current_directory_text(), args, max_bytes);
  return {send_to_running_copy(socket_path(identifier), message.bytes), message.args_left_out};
}

// Example: (2, 1048576) gives "the running copy was given what fits in 1048576 bytes; 2 arguments
// were left out".
std::string left_out_notice(std::size_t args_left_out, std::size_t max_bytes) {
  if (args_left_out == 0) return {};
  return "the running copy was given what fits in " + std::to_string(max_bytes) + " bytes; " +
         std::to_string(args_left_out) + (args_left_out == 1 ? " argument was" : " arguments were") + " left out";
}

Listener::Listener(UniqueFd socket, UniqueFd wake_read, UniqueFd wake_write, ListenerLimits limits)
    : socket_(std::move(socket)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)),
      limits_(limits) {}

Listener::~Listener() = default;

Result<std::shared_ptr<Listener>> Listener::bind(const std::string& path, ListenerLimits limits) {
  auto address = unix_address(path);
  if (!address) return address.error();
  auto socket = unix_socket();
  if (!socket) return socket.error();
  // bind fails if a file already exists at `path`, so the caller removes any stale one first.
  if (::bind(socket->get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return Error{error_text(errno)};
  }
  if (::listen(socket->get(), 16) != 0) return Error{error_text(errno)};
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return Error{error_text(errno)};
  // Both ends are wrapped at once, so an early return below still closes them.
  UniqueFd wake_read(pipe_fds[0]);
  UniqueFd wake_write(pipe_fds[1]);
  for (int fd : pipe_fds) {
    if (auto status = set_cloexec(fd); !status) return status.error();
  }
  return std::shared_ptr<Listener>(
      new Listener(std::move(*socket), std::move(wake_read), std::move(wake_write), limits));
}

// Each wait is the shorter of the idle limit and the time left before the total deadline, clamped
// at zero. With a 5 s total and a 1 s idle limit, a wait that starts 4.5 s in lasts at most 500
// ms. Data in hand on a zero-length wait still counts as ready.
Result<std::string> Listener::read_message(int connection) {
  std::string message;
  char buffer[16384];
  auto deadline = Clock::now() + limits_.total;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto wait = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(0), std::min(left, limits_.idle));
    switch (wait_readable(connection, wake_read_.get(), static_cast<int>(wait.count()))) {
      case Ready::Data:
        break;
      case Ready::Timeout:
        return Error{"the other process stopped sending"};
      case Ready::Woken:
        return Error{"the listener is stopping"};
      case Ready::Failed:
        return Error{error_text(errno)};
    }
    ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{error_text(errno)};
    // Zero bytes is the sender's close, which ends the message.
    if (n == 0) return message;
    // Checked before appending, so the buffer never grows past max_bytes.
    if (message.size() + static_cast<std::size_t>(n) > limits_.max_bytes) return Error{"the message is too large"};
    message.append(buffer, static_cast<std::size_t>(n));
  }
}

void Listener::serve(const HandOffSink& on_hand_off, const DiagnosticSink& diagnostic) {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that stop() waits for this loop and not for a thread that never began.
    serving_ = true;
  }
  auto report = [&](const std::string& error) {
    if (diagnostic) diagnostic("single_instance failed to be notified: " + error);
  };
  for (;;) {
    auto ready = wait_readable(socket_.get(), wake_read_.get(), -1);
    if (ready == Ready::Woken) break;
    if (ready == Ready::Failed) {
      report(error_text(errno));
      continue;
    }
    UniqueFd connection(::accept(socket_.get(), nullptr, nullptr));
    if (!connection) {
      report(error_text(errno));
      // Out of descriptors and the like: do not spin; still notice a stop at once.
      if (wait_readable(wake_read_.get(), wake_read_.get(), 50) == Ready::Woken) break;
      continue;
    }
    (void)set_cloexec(connection.get());
    auto uid = peer_uid(connection.get());
    // A connection from another user, or one whose user cannot be read, is closed unread.
    if (!uid || *uid != ::geteuid()) {
      report("a process of another user connected");
      continue;
    }
    auto message = read_message(connection.get());
    if (!message) {
      report(message.error().message);
      continue;
    }
    auto hand_off = decode_hand_off(*message, limits_.max_bytes);
    if (!hand_off) {
      report(hand_off.error().message);
      continue;
    }
    // The handler runs on this thread, so no further connection is accepted until it returns.
    on_hand_off(std::move(*hand_off));
  }
  std::lock_guard lock(mutex_);
  serving_ = false;
  served_.notify_all();
}

void Listener::stop(std::chrono::milliseconds wait) {
  char byte = 1;
  (void)!::write(wake_write_.get(), &byte, 1);
  std::unique_lock lock(mutex_);
  // Returns as soon as serve() has finished or was never running, and otherwise after `wait` at
  // most.
  served_.wait_for(lock, wait, [this] { return !serving_; });
}

}  // namespace quillet::app::services::single_instance
