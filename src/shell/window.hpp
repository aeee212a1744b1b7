#pragma once
// The window and its web view. WindowOps is the one operation set: backends implement
// it for the main thread (WindowBackend), and Window is the thread-safe handle that the
// program holds, which carries each operation to the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/event_loop.hpp"
#include "shell/geometry.hpp"
#include "shell/image.hpp"
#include "util/core/result.hpp"

namespace quillet::shell {

struct WindowConfig {
  std::string label = "main";
  std::string url;  // absolute start address
  // False when the program navigates the new web view itself right away: a second
  // load issued in the same turn as the first can leave the engine without a page.
  bool load_url_on_create = true;
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  std::optional<double> max_inner_width;   // nullopt: no limit
  std::optional<double> max_inner_height;  // nullopt: no limit
  bool visible = true;
  bool skip_taskbar = false;
  bool resizable = true;
  bool decorations = true;
  bool focus = true;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool drag_drop = true;
  std::optional<Image> icon;
  // Scripts run in every page of the window before the page's own, in this order.
  std::vector<std::string> initialization_scripts;
  // Scripts run in the top frame of every page in a script world of the shell's own,
  // which page scripts cannot reach; the raw message handler exists only there.
  std::vector<std::string> shell_world_scripts;
  // The name of the message handler the transport script uses in the page's own world
  // (one string in, one string back). Random per run and known only to that script;
  // empty: none.
  std::string page_message_handler;
};

enum class WindowEventKind {
  Resized,  // size: new inner size
  Moved,    // position: new outer position
  CloseRequested,
  Destroyed,
  Focused,
  Blurred,
  ScaleFactorChanged,  // scale_factor, size
  ThemeChanged,        // theme
  DragEnter,           // paths, position
  DragOver,            // position
  DragDrop,            // paths, position
  DragLeave,
  // The web view committed a new page load: the previous document, and whatever it
  // registered with the shell, is gone. url: the top-level page now shown. Not
  // forwarded to pages.
  PageCommitted,
  PageLoadFailed,  // url, error: a top-level load failed before anything was shown
  // The process running the window's page ended (a crash, the out-of-memory killer):
  // the page, and whatever it registered with the shell, is gone and the view shows
  // nothing until it loads again. error: the engine's reason. Not forwarded to pages.
  WebProcessTerminated,
};

struct WindowEvent {
  WindowEventKind kind{};
  PhysicalSize size{};
  PhysicalPosition position{};
  double scale_factor = 1.0;
  std::string theme;
  std::vector<std::string> paths;
  std::string url;
  std::string error;
  // Set by a handler of CloseRequested to keep the window open.
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
  // Set by a handler of PageLoadFailed that shows a page of its own instead of the
  // engine's error page.
  bool error_page_replaced = false;
  void replace_error_page() { error_page_replaced = true; }
};

class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual const std::string& label() const = 0;

  // Queries.
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<double> scale_factor() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<PhysicalPosition> inner_position() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_decorated() = 0;
  virtual Result<bool> is_resizable() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<bool> is_always_on_top() = 0;
  virtual Result<std::string> title() = 0;

  // Operations.
  virtual Status set_outer_position(PhysicalPosition position) = 0;
  virtual Status set_inner_size(LogicalSize size) = 0;
  virtual Status set_inner_size_physical(PhysicalSize size) = 0;
  virtual Status set_min_inner_size(std::optional<LogicalSize> size) = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status set_always_on_top(bool on) = 0;
  virtual Status set_visible_on_all_workspaces(bool on) = 0;
  virtual Status toggle_maximize() = 0;

  // The web view inside the window.
  virtual Status navigate(const std::string& url) = 0;
  // Shows a document of the program's own (no address, no network).
  virtual Status load_html(const std::string& html) = 0;
  virtual Result<std::string> current_url() = 0;
  virtual Status eval(const std::string& script) = 0;
};

// Implemented by backends; every member is called on the main thread only.
class WindowBackend : public WindowOps {};

// Receives a window's events on the main thread.
using WindowEventSink = std::function<void(WindowEvent&)>;

// The handle the program uses from any thread: operations run at once on the main
// thread and are posted in order from other threads; queries block until answered.
// Once the shell has dropped the window, operations are dropped and queries fail.
class Window final : public WindowOps {
 public:
  Window(EventLoop& loop, std::string label, std::weak_ptr<WindowBackend> backend);

  const std::string& label() const override { return label_; }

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

  // The backend object, for shell code already on the main thread.
  std::shared_ptr<WindowBackend> backend() const { return backend_.lock(); }

 private:
  template <class R>
  R ask(R (WindowOps::*member)());
  Status run(std::function<Status(WindowBackend&)> op);

  EventLoop& loop_;
  std::string label_;
  std::weak_ptr<WindowBackend> backend_;
};

}  // namespace quillet::shell
