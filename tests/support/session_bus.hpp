#pragma once
// A private session bus for a test binary (dbus-daemon with a config that activates
// nothing, so only the doubles the test registers answer), and a recording D-Bus
// service double that owns a well-known name and records every method call.

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillet::testing {

class TestSessionBus {
 public:
  TestSessionBus() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillet-bus-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    const auto config = dir_ / "session.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:dir="
                          << dir_.string()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    const std::string config_arg = "--config-file=" + config.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      // Its complaints (an fd limit it may not raise here) are not the test's output.
      const int null_fd = ::open("/dev/null", O_WRONLY);
      if (null_fd >= 0) ::dup2(null_fd, STDERR_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--print-address", "--nofork",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
    if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
  }
  ~TestSessionBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TestSessionBus(const TestSessionBus&) = delete;
  TestSessionBus& operator=(const TestSessionBus&) = delete;

  const std::string& address() const { return address_; }
  // Makes this bus the process's session bus; call before anything connects to one.
  void make_default() const { ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1); }

 private:
  std::filesystem::path dir_;
  std::string address_;
  pid_t pid_ = -1;
};

struct RecordedCall {
  std::string method;
  GVariant* parameters = nullptr;  // a reference owned by the record
};

// Owns `name` on the bus at `address`, serves one interface at `object_path` on its own
// thread, records each call and answers with `reply(method)` (null for no values).
class RecordingBusService {
 public:
  using Reply = std::function<GVariant*(const std::string& method)>;

  // With `answer` false the double records each call and never answers it: a server
  // that stalls.
  RecordingBusService(const std::string& address, std::string name, std::string object_path,
                      const std::string& introspection_xml, Reply reply, bool answer = true)
      : name_(std::move(name)), reply_(std::move(reply)), answer_(answer) {
    std::unique_lock lock(mutex_);
    thread_ = std::thread(
        [this, address, object_path, introspection_xml] { serve(address, object_path, introspection_xml); });
    wake_.wait(lock, [this] { return started_; });
    if (!ready_) {
      lock.unlock();
      thread_.join();
      throw std::runtime_error("the bus double could not start");
    }
  }

  ~RecordingBusService() {
    {
      std::lock_guard lock(mutex_);
      for (auto* held : held_) {
        g_dbus_method_invocation_return_dbus_error(held, "org.quillet.Test.Stopped", "the test server stopped");
      }
      held_.clear();
    }
    // Releasing the name is answered by the daemon, so once it returns no further
    // call reaches this double.
    GVariant* released = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (released != nullptr) g_variant_unref(released);
    g_main_loop_quit(loop_);
    thread_.join();
    for (auto& call : calls_) g_variant_unref(call.parameters);
  }

  // Waits until at least `count` calls arrived (or a generous limit passed) and
  // returns those recorded so far.
  std::vector<RecordedCall> wait_for_calls(std::size_t count) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_.size() >= count; });
    return calls_;
  }

 private:
  void serve(const std::string& address, const std::string& object_path, const std::string& xml) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    static const GDBusInterfaceVTable vtable{&RecordingBusService::on_call, nullptr, nullptr, {}};
    guint registration = 0;
    bool owned = false;
    if (connection_ != nullptr && node != nullptr) {
      registration = g_dbus_connection_register_object(connection_, object_path.c_str(), node->interfaces[0], &vtable,
                                                       this, nullptr, nullptr);
      GVariant* answer = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      if (answer != nullptr) {
        guint32 result = 0;
        g_variant_get(answer, "(u)", &result);
        owned = result == 1;  // primary owner
        g_variant_unref(answer);
      }
    }
    {
      std::lock_guard lock(mutex_);
      started_ = true;
      ready_ = registration != 0 && owned;
    }
    wake_.notify_all();
    if (ready_) g_main_loop_run(loop_);
    if (registration != 0) g_dbus_connection_unregister_object(connection_, registration);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_pointer) {
    auto* self = static_cast<RecordingBusService*>(self_pointer);
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back({method, g_variant_ref(parameters)});
      if (!self->answer_) self->held_.push_back(invocation);  // answered (with an error) at the end
    }
    self->wake_.notify_all();
    if (self->answer_) g_dbus_method_invocation_return_value(invocation, self->reply_(method));
  }

  std::string name_;
  Reply reply_;
  bool answer_ = true;
  std::vector<GDBusMethodInvocation*> held_;  // calls of a stalled server, not answered yet
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool started_ = false;
  bool ready_ = false;
  std::vector<RecordedCall> calls_;
};

}  // namespace quillet::testing
