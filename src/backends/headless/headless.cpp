/*
 * A backend with no real display: a loop driven by hand, and windows and trays that keep the state
 * a desktop would report. HeadlessLoop timers follow a virtual clock that only advance() moves,
 * and queued tasks run in drain() or run(). Every window and tray operation is recorded in the
 * shared Desktop log. An operation named in Desktop::failing logs " failed", returns an error and
 * leaves the state as it was. HeadlessBackend creates windows and trays and finds them again by
 * label or id, so a caller can send them events, clicks or menu choices.
 */
#include "backends/headless/headless.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <sstream>

namespace quillet::backends::headless {

namespace {
// Uses the stream's default formatting, so 800.0 logs as 800 and 1.5 as 1.5.
std::string number(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}
std::string flag(bool v) { return v ? "true" : "false"; }
}  // namespace

// ---- loop -----------------------------------------------------------------------

HeadlessLoop::HeadlessLoop() : main_thread_(std::this_thread::get_id()) {}

bool HeadlessLoop::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// Once run() has finished, the task is dropped and false is returned. The notify comes after the
// lock is released.
bool HeadlessLoop::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_all();
  return true;
}

// Timers never fire by themselves: each waits until advance() moves the clock to its due time. A
// negative delay counts as zero. timer_order_ keeps posting order for timers due at the same
// instant.
bool HeadlessLoop::post_after(std::chrono::milliseconds delay, Task task) {
  std::lock_guard lock(mutex_);
  if (finished_) return false;
  timers_.push_back(Timed{now_ + std::max(delay, std::chrono::milliseconds(0)), timer_order_++, std::move(task)});
  return true;
}

void HeadlessLoop::advance(std::chrono::milliseconds by) {
  std::vector<Timed> due;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    // Timers not yet due (due > now_) stay in front; the due ones move to the back and are taken
    // out. Example: with now_ 0 and timers at 100 and 300, advance(200) takes out only the first.
    auto split = std::stable_partition(timers_.begin(), timers_.end(), [this](const Timed& t) { return t.due > now_; });
    std::move(split, timers_.end(), std::back_inserter(due));
    timers_.erase(split, timers_.end());
  }
  // Due timers are sorted by time, then by posting order. They are queued outside the lock because
  // post() takes the same mutex. They run on the next drain() or in run(), not here.
  std::sort(due.begin(), due.end(),
            [](const Timed& a, const Timed& b) { return a.due != b.due ? a.due < b.due : a.order < b.order; });
  for (auto& timed : due) post(std::move(timed.task));
}

// Delays are measured from the virtual clock, shortest first. A timer posted for 500ms shows 300ms
// after advance(200).
std::vector<std::chrono::milliseconds> HeadlessLoop::pending_timers() const {
  std::lock_guard lock(mutex_);
  std::vector<std::chrono::milliseconds> delays;
  for (const auto& timed : timers_) delays.push_back(timed.due - now_);
  std::sort(delays.begin(), delays.end());
  return delays;
}

// Runs tasks on the calling thread until the queue is empty, including tasks posted by the tasks
// it runs. The lock is released while each task runs, so a task can post. Returns the count;
// timers are left alone.
std::size_t HeadlessLoop::drain() {
  std::size_t ran = 0;
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    ++ran;
  }
}

int HeadlessLoop::run(Task on_ready) {
  // The thread that calls run() becomes the main thread, replacing the one that built the loop.
  main_thread_ = std::this_thread::get_id();
  if (on_ready) on_ready();
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return exit_status_.has_value() || !queue_.empty(); });
      // Tasks posted before the exit request still run, so runs are deterministic.
      if (queue_.empty()) {
        // From here on, post() and post_after() refuse work.
        finished_ = true;
        return *exit_status_;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void HeadlessLoop::request_exit(int status) {
  {
    std::lock_guard lock(mutex_);
    // Only the first status counts; later requests keep it.
    if (!exit_status_) exit_status_ = status;
  }
  wake_.notify_all();
}

bool HeadlessLoop::exit_requested() const {
  std::lock_guard lock(mutex_);
  return exit_status_.has_value();
}

// ---- desktop --------------------------------------------------------------------

void Desktop::record(std::string entry) {
  std::lock_guard lock(mutex);
  log.push_back(std::move(entry));
}

// Window operations are named bare, tray operations with a "tray." prefix, and creation as
// create_window or create_tray.
bool Desktop::fails(const std::string& op) const {
  std::lock_guard lock(mutex);
  return failing.contains(op);
}

// Returns the log and empties it, so each call sees only the entries made since the last one.
std::vector<std::string> Desktop::take_log() {
  std::lock_guard lock(mutex);
  return std::exchange(log, {});
}

// ---- window ---------------------------------------------------------------------

HeadlessWindow::HeadlessWindow(std::shared_ptr<Desktop> desktop, WindowConfig config, WindowEventSink sink)
    : desktop_(std::move(desktop)), config_(std::move(config)), sink_(std::move(sink)) {
  // The configured URL counts as current only when the config asks for loading on creation.
  if (config_.load_url_on_create) state_.url = config_.url;
  state_.visible = config_.visible;
  state_.decorated = config_.decorations;
  state_.resizable = config_.resizable;
  state_.always_on_top = config_.always_on_top;
  state_.min_inner_size = config_.min_inner_size;
}

// Example: for label main, set_focus logs "main.set_focus". If set_focus is listed as failing, it
// logs "main.set_focus failed" and returns an error, and the callers then skip their state change.
Status HeadlessWindow::op(const std::string& name, const std::string& detail) {
  std::string entry = config_.label + "." + name;
  if (!detail.empty()) entry += "(" + detail + ")";
  if (desktop_->fails(name)) {
    desktop_->record(entry + " failed");
    return Error{name + " failed"};
  }
  desktop_->record(std::move(entry));
  return {};
}

template <class T>
Result<T> HeadlessWindow::answer(const std::string& name, T value) {
  // Queries are logged and can fail like setters; the value is returned only on success.
  if (auto status = op(name); !status) return status.error();
  return value;
}

Result<std::optional<Monitor>> HeadlessWindow::primary_monitor() {
  std::optional<Monitor> primary;
  {
    std::lock_guard lock(desktop_->mutex);
    primary = desktop_->primary;
  }
  return answer("primary_monitor", primary);
}
Result<std::vector<Monitor>> HeadlessWindow::available_monitors() {
  std::vector<Monitor> monitors;
  {
    std::lock_guard lock(desktop_->mutex);
    monitors = desktop_->monitors;
    // Without a monitor list, the primary monitor alone is reported.
    if (monitors.empty() && desktop_->primary) monitors.push_back(*desktop_->primary);
  }
  return answer("available_monitors", monitors);
}
Result<std::optional<Monitor>> HeadlessWindow::current_monitor() { return primary_monitor(); }
Result<double> HeadlessWindow::scale_factor() {
  double scale = 1.0;
  {
    std::lock_guard lock(desktop_->mutex);
    // Without a primary monitor, the scale stays 1.0.
    if (desktop_->primary) scale = desktop_->primary->scale_factor;
  }
  return answer("scale_factor", scale);
}
Result<PhysicalSize> HeadlessWindow::outer_size() { return answer("outer_size", state_.outer_size); }
Result<PhysicalSize> HeadlessWindow::inner_size() { return answer("inner_size", state_.inner_size); }
Result<PhysicalPosition> HeadlessWindow::outer_position() { return answer("outer_position", state_.outer_position); }
Result<PhysicalPosition> HeadlessWindow::inner_position() { return answer("inner_position", state_.outer_position); }
Result<bool> HeadlessWindow::is_visible() { return answer("is_visible", state_.visible); }
Result<bool> HeadlessWindow::is_minimized() { return answer("is_minimized", state_.minimized); }
Result<bool> HeadlessWindow::is_maximized() { return answer("is_maximized", state_.maximized); }
Result<bool> HeadlessWindow::is_decorated() { return answer("is_decorated", state_.decorated); }
Result<bool> HeadlessWindow::is_resizable() { return answer("is_resizable", state_.resizable); }
Result<bool> HeadlessWindow::is_focused() { return answer("is_focused", state_.focused); }
Result<bool> HeadlessWindow::is_always_on_top() { return answer("is_always_on_top", state_.always_on_top); }
Result<std::string> HeadlessWindow::title() { return answer("title", config_.title); }
Result<std::string> HeadlessWindow::current_url() { return answer("current_url", state_.url); }

Status HeadlessWindow::set_outer_position(PhysicalPosition p) {
  auto status = op("set_outer_position", std::to_string(p.x) + "," + std::to_string(p.y));
  if (status) state_.outer_position = p;
  return status;
}
Status HeadlessWindow::set_inner_size(LogicalSize s) {
  auto status = op("set_inner_size", number(s.width) + "," + number(s.height));
  if (status) {
    // scale_factor() is itself an operation: it logs its own entry, and if it fails the scale
    // falls back to 1.0.
    double scale = scale_factor().value_or(1.0);
    // The frame (outer minus inner) is kept. Example: inner 800x600, outer 820x640, scale 2, set
    // to 500x400 gives inner 1000x800 and outer 1020x840.
    PhysicalSize frame{state_.outer_size.width - state_.inner_size.width,
                       state_.outer_size.height - state_.inner_size.height};
    state_.inner_size = {static_cast<uint32_t>(std::lround(s.width * scale)),
                         static_cast<uint32_t>(std::lround(s.height * scale))};
    state_.outer_size = {state_.inner_size.width + frame.width, state_.inner_size.height + frame.height};
  }
  return status;
}
Status HeadlessWindow::set_inner_size_physical(PhysicalSize s) {
  auto status = op("set_inner_size_physical", std::to_string(s.width) + "," + std::to_string(s.height));
  if (status) {
    // Same frame rule as set_inner_size, with the size taken as physical pixels and not scaled.
    PhysicalSize frame{state_.outer_size.width - state_.inner_size.width,
                       state_.outer_size.height - state_.inner_size.height};
    state_.inner_size = s;
    state_.outer_size = {s.width + frame.width, s.height + frame.height};
  }
  return status;
}
Status HeadlessWindow::set_min_inner_size(std::optional<LogicalSize> s) {
  auto status = op("set_min_inner_size", s ? number(s->width) + "," + number(s->height) : "none");
  if (status) state_.min_inner_size = s;
  return status;
}
Status HeadlessWindow::show() {
  auto status = op("show");
  if (status) state_.visible = true;
  return status;
}
Status HeadlessWindow::hide() {
  auto status = op("hide");
  if (status) state_.visible = false;
  return status;
}
Status HeadlessWindow::set_focus() {
  auto status = op("set_focus");
  if (status) state_.focused = true;
  return status;
}
Status HeadlessWindow::set_always_on_top(bool on) {
  auto status = op("set_always_on_top", flag(on));
  if (status) state_.always_on_top = on;
  return status;
}
Status HeadlessWindow::set_visible_on_all_workspaces(bool on) {
  auto status = op("set_visible_on_all_workspaces", flag(on));
  if (status) state_.all_workspaces = on;
  return status;
}
Status HeadlessWindow::toggle_maximize() {
  auto status = op("toggle_maximize");
  if (status) state_.maximized = !state_.maximized;
  return status;
}
Status HeadlessWindow::load_html(const std::string& html) {
  auto status = op("load_html");
  if (status) {
    // Loaded markup reports about:blank as its URL and keeps the HTML in state_.html.
    state_.url = "about:blank";
    state_.html = html;
  }
  return status;
}
Status HeadlessWindow::navigate(const std::string& url) {
  auto status = op("navigate", url);
  if (status) state_.url = url;
  return status;
}
Status HeadlessWindow::eval(const std::string& script) {
  auto status = op("eval", script);
  if (status) state_.evaluated.push_back(script);
  return status;
}

// Acts as an event from the desktop. Moved and Resized update the outer position or inner size
// first, and the outer size is not changed. Then the sink gets the event, and the event is
// returned as given.
WindowEvent HeadlessWindow::send(WindowEvent event) {
  if (event.kind == WindowEventKind::Moved) state_.outer_position = event.position;
  if (event.kind == WindowEventKind::Resized) state_.inner_size = event.size;
  if (sink_) sink_(event);
  return event;
}

// ---- tray -----------------------------------------------------------------------

HeadlessTray::HeadlessTray(std::shared_ptr<Desktop> desktop, TrayConfig config)
    : desktop_(std::move(desktop)), config_(std::move(config)) {}

// Example: for tray id app, set_visible(false) logs "tray:app.set_visible(false)" and fails when
// "tray.set_visible" is listed.
Status HeadlessTray::op(const std::string& name, const std::string& detail) {
  std::string entry = "tray:" + config_.id + "." + name;
  if (!detail.empty()) entry += "(" + detail + ")";
  if (desktop_->fails("tray." + name)) {
    desktop_->record(entry + " failed");
    return Error{name + " failed"};
  }
  desktop_->record(std::move(entry));
  return {};
}

Status HeadlessTray::set_icon(std::optional<Image> icon) {
  auto status = op("set_icon", icon ? std::to_string(icon->width) + "x" + std::to_string(icon->height) : "none");
  if (status) config_.icon = std::move(icon);
  return status;
}
Status HeadlessTray::set_icon_as_template(bool v) {
  auto status = op("set_icon_as_template", flag(v));
  if (status) config_.icon_is_template = v;
  return status;
}
Status HeadlessTray::set_title(std::optional<std::string> title) {
  // Titles are quoted in the log, and an absent one logs as none.
  auto status = op("set_title", title ? "\"" + *title + "\"" : "none");
  if (status) config_.title = std::move(title);
  return status;
}
Status HeadlessTray::set_tooltip(std::optional<std::string> tooltip) {
  auto status = op("set_tooltip", tooltip ? "\"" + *tooltip + "\"" : "none");
  if (status) config_.tooltip = std::move(tooltip);
  return status;
}
Status HeadlessTray::set_menu(std::optional<Menu> menu) {
  auto status = op("set_menu");
  if (status) config_.menu = std::move(menu);
  return status;
}
Status HeadlessTray::set_show_menu_on_left_click(bool v) {
  auto status = op("set_show_menu_on_left_click", flag(v));
  if (status) config_.menu_on_left_click = v;
  return status;
}
Status HeadlessTray::set_visible(bool v) {
  auto status = op("set_visible", flag(v));
  // Visibility is kept apart from the config.
  if (status) visible_ = v;
  return status;
}

// Passes a click straight to the configured callback, if one is set, without a log entry.
void HeadlessTray::click(const TrayEvent& event) const {
  if (config_.on_tray_event) config_.on_tray_event(event);
}

// A menu choice reaches on_menu_event the same way, also without a log entry.
void HeadlessTray::choose(const std::string& item_id) const {
  if (config_.on_menu_event) config_.on_menu_event(item_id);
}

// ---- backend --------------------------------------------------------------------

HeadlessBackend::HeadlessBackend() : loop_(std::make_unique<HeadlessLoop>()), desktop_(std::make_shared<Desktop>()) {
  // The default desktop has one primary monitor at 0,0, 1440x900, scale 1.
  desktop_->primary = Monitor{"primary", {0, 0}, {1440, 900}, 1.0};
}

Result<std::shared_ptr<WindowBackend>> HeadlessBackend::create_window(const WindowConfig& config,
                                                                      WindowEventSink sink) {
  // A failed creation is not logged.
  if (desktop_->fails("create_window")) return Error{"create_window failed"};
  desktop_->record("create_window(" + config.label + ")");
  auto window = std::make_shared<HeadlessWindow>(desktop_, config, std::move(sink));
  // Stored as weak references: a later window with the same label replaces the entry, and lookups
  // return null once no owner holds the window.
  windows_[config.label] = window;
  return std::shared_ptr<WindowBackend>(window);
}

Result<std::shared_ptr<TrayBackend>> HeadlessBackend::create_tray(const TrayConfig& config) {
  if (desktop_->fails("create_tray")) return Error{"create_tray failed"};
  desktop_->record("create_tray(" + config.id + ")");
  auto tray = std::make_shared<HeadlessTray>(desktop_, config);
  trays_[config.id] = tray;
  return std::shared_ptr<TrayBackend>(tray);
}

Status HeadlessBackend::set_activation_policy(ActivationPolicy policy) {
  // Logged before the lock is taken, because record() locks the same mutex.
  desktop_->record("set_activation_policy(" + std::to_string(static_cast<int>(policy)) + ")");
  std::lock_guard lock(desktop_->mutex);
  desktop_->activation_policy = policy;
  return {};
}

std::shared_ptr<HeadlessWindow> HeadlessBackend::window(const std::string& label) const {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.lock();
}

std::shared_ptr<HeadlessTray> HeadlessBackend::tray(const std::string& id) const {
  auto found = trays_.find(id);
  return found == trays_.end() ? nullptr : found->second.lock();
}

}  // namespace quillet::backends::headless
