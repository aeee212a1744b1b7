/*
 * Implements the thread-safe Window handle on top of a WindowBackend held only through a weak_ptr.
 * Queries go through ask, which hands a lambda to query on the event loop. Operations go through
 * run, which calls the backend directly on the main thread and posts to the loop from any other
 * thread. An expired backend yields "window not found" for queries and direct operations, while a
 * posted operation is skipped without a report. Setters capture their arguments by value, so a
 * posted task owns copies after the caller returns.
 */
#include "shell/window.hpp"

namespace quillet::shell {

namespace {
// The one error for an expired backend; it converts implicitly into any Result<T> and into Status.
Error window_gone() { return Error{"window not found"}; }
}  // namespace

Window::Window(EventLoop& loop, std::string label, std::weak_ptr<WindowBackend> backend)
    : loop_(loop), label_(std::move(label)), backend_(std::move(backend)) {}

// R is deduced from the member pointer, so each query below needs only its WindowOps member, e.g.
// &WindowOps::scale_factor gives R = Result<double>.
template <class R>
R Window::ask(R (WindowOps::*member)()) {
  // The lambda captures a copy of the weak_ptr and the member pointer, not this.
  return query(loop_, [weak = backend_, member]() -> R {
    // Liveness is checked when the lambda runs on the loop, not when the question is asked.
    auto window = weak.lock();
    if (!window) return window_gone();
    // A virtual call through the WindowOps member pointer, so it reaches the backend's override of
    // that member.
    return ((*window).*member)();
  });
}

Status Window::run(std::function<Status(WindowBackend&)> op) {
  // On the main thread the operation runs synchronously, so its own Status reaches the caller.
  if (loop_.is_main_thread()) {
    auto window = backend_.lock();
    if (!window) return window_gone();
    return op(*window);
  }
  // The result of a posted operation is not waited for: callers ignore it.
  bool posted = loop_.post([weak = backend_, op = std::move(op)] {
    // The weak_ptr is locked only when the task runs; if the window was dropped in between, the
    // operation is skipped.
    if (auto window = weak.lock()) (void)op(*window);
  });
  // The loop refused the task, so the operation will never run.
  if (!posted) return Error{"the event loop is not running"};
  // Success here means only that the operation was queued in order, not that the backend accepted
  // it.
  return {};
}

Result<std::optional<Monitor>> Window::primary_monitor() { return ask(&WindowOps::primary_monitor); }
Result<std::vector<Monitor>> Window::available_monitors() { return ask(&WindowOps::available_monitors); }
Result<std::optional<Monitor>> Window::current_monitor() { return ask(&WindowOps::current_monitor); }
Result<double> Window::scale_factor() { return ask(&WindowOps::scale_factor); }
Result<PhysicalSize> Window::outer_size() { return ask(&WindowOps::outer_size); }
Result<PhysicalSize> Window::inner_size() { return ask(&WindowOps::inner_size); }
Result<PhysicalPosition> Window::outer_position() { return ask(&WindowOps::outer_position); }
Result<PhysicalPosition> Window::inner_position() { return ask(&WindowOps::inner_position); }
Result<bool> Window::is_visible() { return ask(&WindowOps::is_visible); }
Result<bool> Window::is_minimized() { return ask(&WindowOps::is_minimized); }
Result<bool> Window::is_maximized() { return ask(&WindowOps::is_maximized); }
Result<bool> Window::is_decorated() { return ask(&WindowOps::is_decorated); }
Result<bool> Window::is_resizable() { return ask(&WindowOps::is_resizable); }
Result<bool> Window::is_focused() { return ask(&WindowOps::is_focused); }
Result<bool> Window::is_always_on_top() { return ask(&WindowOps::is_always_on_top); }
Result<std::string> Window::title() { return ask(&WindowOps::title); }
Result<std::string> Window::current_url() { return ask(&WindowOps::current_url); }

Status Window::set_outer_position(PhysicalPosition p) {
  return run([p](WindowBackend& w) { return w.set_outer_position(p); });
}
Status Window::set_inner_size(LogicalSize s) {
  return run([s](WindowBackend& w) { return w.set_inner_size(s); });
}
Status Window::set_inner_size_physical(PhysicalSize s) {
  return run([s](WindowBackend& w) { return w.set_inner_size_physical(s); });
}
Status Window::set_min_inner_size(std::optional<LogicalSize> s) {
  return run([s](WindowBackend& w) { return w.set_min_inner_size(s); });
}
Status Window::show() {
  return run([](WindowBackend& w) { return w.show(); });
}
Status Window::hide() {
  return run([](WindowBackend& w) { return w.hide(); });
}
Status Window::set_focus() {
  return run([](WindowBackend& w) { return w.set_focus(); });
}
Status Window::set_always_on_top(bool on) {
  return run([on](WindowBackend& w) { return w.set_always_on_top(on); });
}
Status Window::set_visible_on_all_workspaces(bool on) {
  return run([on](WindowBackend& w) { return w.set_visible_on_all_workspaces(on); });
}
Status Window::toggle_maximize() {
  return run([](WindowBackend& w) { return w.toggle_maximize(); });
}
// The url is captured by copy because the caller's reference may not outlive a posted task; the
// same holds for html and script below.
Status Window::navigate(const std::string& url) {
  return run([url](WindowBackend& w) { return w.navigate(url); });
}
Status Window::load_html(const std::string& html) {
  return run([html](WindowBackend& w) { return w.load_html(html); });
}
Status Window::eval(const std::string& script) {
  return run([script](WindowBackend& w) { return w.eval(script); });
}

}  // namespace quillet::shell
