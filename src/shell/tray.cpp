/*
 * Each setter wraps its backend call in an operation that run executes on the main thread, holding
 * the backend only weakly.
 */
#include "shell/tray.hpp"

namespace quillet::shell {

Tray::Tray(EventLoop& loop, std::string id, std::weak_ptr<TrayBackend> backend)
    : loop_(loop), id_(std::move(id)), backend_(std::move(backend)) {}

// On the main thread the operation runs now and its status is returned; on any other thread it is
// posted, and success only means it was queued.
Status Tray::run(std::function<Status(TrayBackend&)> op) {
  if (loop_.is_main_thread()) {
    auto tray = backend_.lock();
    if (!tray) return Error{"tray icon not found"};
    return op(*tray);
  }
  // The backend's own error is discarded here, and if the backend is gone before the task runs,
  // the task is skipped silently.
  bool posted = loop_.post([weak = backend_, op = std::move(op)] {
    if (auto tray = weak.lock()) (void)op(*tray);
  });
  if (!posted) return Error{"the event loop is not running"};
  return {};
}

Status Tray::set_icon(std::optional<Image> icon) {
  // The arguments are moved into the operation because it may run later on another thread.
  return run([icon = std::move(icon)](TrayBackend& t) { return t.set_icon(icon); });
}
Status Tray::set_icon_as_template(bool v) {
  return run([v](TrayBackend& t) { return t.set_icon_as_template(v); });
}
Status Tray::set_title(std::optional<std::string> title) {
  return run([title = std::move(title)](TrayBackend& t) { return t.set_title(title); });
}
Status Tray::set_tooltip(std::optional<std::string> tooltip) {
  return run([tooltip = std::move(tooltip)](TrayBackend& t) { return t.set_tooltip(tooltip); });
}
Status Tray::set_menu(std::optional<Menu> menu) {
  return run([menu = std::move(menu)](TrayBackend& t) { return t.set_menu(menu); });
}
Status Tray::set_show_menu_on_left_click(bool v) {
  return run([v](TrayBackend& t) { return t.set_show_menu_on_left_click(v); });
}
Status Tray::set_visible(bool v) {
  return run([v](TrayBackend& t) { return t.set_visible(v); });
}

}  // namespace quillet::shell
