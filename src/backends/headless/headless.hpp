#pragma once
// An in-memory backend for tests without a display: it records every window, tray and
// navigation operation in order and answers queries from state that a test sets.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.hpp"

namespace quillet::backends::headless {

using namespace quillet::shell;

// A deterministic loop: tasks run in posting order on the thread that created it.
class HeadlessLoop final : public EventLoop {
 public:
  HeadlessLoop();
  bool is_main_thread() const override;
  bool post(Task task) override;
  // Timed tasks wait on the loop's own clock, which only advance() moves.
  bool post_after(std::chrono::milliseconds delay, Task task) override;
  int run(Task on_ready) override;
  void request_exit(int status) override;

  // Moves the clock on by `by` and queues the timed tasks that came due, earliest
  // first (run them with drain()).
  void advance(std::chrono::milliseconds by);
  // The delays of the timed tasks still waiting, from now, soonest first.
  std::vector<std::chrono::milliseconds> pending_timers() const;

  // Runs every task queued so far (and those they queue) on the calling thread,
  // which must be the main thread. Returns how many ran.
  std::size_t drain();
  bool exit_requested() const;

 private:
  std::thread::id main_thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  struct Timed {
    std::chrono::milliseconds due;
    std::uint64_t order;
    Task task;
  };
  std::vector<Timed> timers_;
  std::chrono::milliseconds now_{0};
  std::uint64_t timer_order_ = 0;
  std::optional<int> exit_status_;
  bool finished_ = false;
};

// State and log shared by the backend and everything it created.
struct Desktop {
  mutable std::mutex mutex;
  std::vector<std::string> log;  // "main.show", "main.set_outer_position(1030,30)", ...
  std::optional<Monitor> primary;
  std::vector<Monitor> monitors;
  std::set<std::string> failing;  // operation names that fail, e.g. "outer_size"
  std::optional<ActivationPolicy> activation_policy;

  void record(std::string entry);
  bool fails(const std::string& op) const;
  std::vector<std::string> take_log();
};

class HeadlessWindow final : public WindowBackend {
 public:
  HeadlessWindow(std::shared_ptr<Desktop> desktop, WindowConfig config, WindowEventSink sink);

  const std::string& label() const override { return config_.label; }
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<double> scale_factor() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalPosition> outer_position() override;
  Result<PhysicalPosition> inner_position() override;
  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;
  Result<bool> is_maximized() override;
  Result<bool> is_decorated() override;
  Result<bool> is_resizable() override;
  Result<bool> is_focused() override;
  Result<bool> is_always_on_top() override;
  Result<std::string> title() override;
  Status set_outer_position(PhysicalPosition position) override;
  Status set_inner_size(LogicalSize size) override;
  Status set_inner_size_physical(PhysicalSize size) override;
  Status set_min_inner_size(std::optional<LogicalSize> size) override;
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status set_always_on_top(bool on) override;
  Status set_visible_on_all_workspaces(bool on) override;
  Status toggle_maximize() override;
  Status navigate(const std::string& url) override;
  Status load_html(const std::string& html) override;
  Result<std::string> current_url() override;
  Status eval(const std::string& script) override;

  // Test controls: live state, and events as the windowing layer would send them.
  struct State {
    PhysicalSize outer_size{700, 848};
    PhysicalSize inner_size{700, 820};
    PhysicalPosition outer_position{0, 0};
    std::optional<LogicalSize> min_inner_size;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool decorated = true;
    bool resizable = true;
    bool focused = false;
    bool always_on_top = false;
    bool all_workspaces = false;
    std::string url;
    std::string html;  // the document of the program's own last shown
    std::vector<std::string> evaluated;
  };
  State& state() { return state_; }
  const WindowConfig& config() const { return config_; }
  // Sends an event through the shell as the windowing layer would; returns it after
  // the handlers ran (for close requests: whether one prevented the close).
  WindowEvent send(WindowEvent event);

 private:
  Status op(const std::string& name, const std::string& detail = {});
  template <class T>
  Result<T> answer(const std::string& name, T value);

  std::shared_ptr<Desktop> desktop_;
  WindowConfig config_;
  WindowEventSink sink_;
  State state_;
};

class HeadlessTray final : public TrayBackend {
 public:
  HeadlessTray(std::shared_ptr<Desktop> desktop, TrayConfig config);
  const std::string& id() const override { return config_.id; }
  Status set_icon(std::optional<Image> icon) override;
  Status set_icon_as_template(bool is_template) override;
  Status set_title(std::optional<std::string> title) override;
  Status set_tooltip(std::optional<std::string> tooltip) override;
  Status set_menu(std::optional<Menu> menu) override;
  Status set_show_menu_on_left_click(bool on) override;
  Status set_visible(bool visible) override;

  const TrayConfig& config() const { return config_; }  // current properties
  void click(const TrayEvent& event) const;             // as the status bar would
  void choose(const std::string& item_id) const;        // a menu item chosen

 private:
  Status op(const std::string& name, const std::string& detail = {});
  std::shared_ptr<Desktop> desktop_;
  TrayConfig config_;
  bool visible_ = true;
};

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend();
  EventLoop& loop() override { return *loop_; }
  HeadlessLoop& headless_loop() { return *loop_; }
  Result<std::shared_ptr<WindowBackend>> create_window(const WindowConfig& config, WindowEventSink sink) override;
  Result<std::shared_ptr<TrayBackend>> create_tray(const TrayConfig& config) override;
  Status set_activation_policy(ActivationPolicy policy) override;
  void set_ipc_handler(IpcHandler handler) override { ipc_handler_ = std::move(handler); }

  const std::shared_ptr<Desktop>& desktop() const { return desktop_; }
  // Delivers a page call as a web view would.
  void deliver(IpcRequest request, IpcReply reply) const {
    if (ipc_handler_) ipc_handler_(std::move(request), std::move(reply));
  }
  std::shared_ptr<HeadlessWindow> window(const std::string& label) const;
  std::shared_ptr<HeadlessTray> tray(const std::string& id) const;

 private:
  std::unique_ptr<HeadlessLoop> loop_;
  std::shared_ptr<Desktop> desktop_;
  std::map<std::string, std::weak_ptr<HeadlessWindow>> windows_;
  std::map<std::string, std::weak_ptr<HeadlessTray>> trays_;
  IpcHandler ipc_handler_;
};

}  // namespace quillet::backends::headless
