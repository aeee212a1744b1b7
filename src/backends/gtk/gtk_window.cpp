/*
 * Wraps a top-level GtkWindow that holds a single web view from the `WebEngine`, and answers the
 * shell's window queries and operations in physical pixels. `build` applies the config, realises
 * the window so geometry can be read while it is still hidden, and connects the GTK and WebKit
 * signals. Handlers turn these signals into `WindowEvent`s and pass them to `emit`, which keeps
 * the window alive while the sink runs. The destroy signal sets `destroyed_`; after that,
 * `alive()` makes every query and operation fail. Frame extents are cached in `last_frame_` so a
 * hidden window can still report its outer geometry. The drag handlers share `dragging_`,
 * `drag_entered_`, `drag_paths_` and a deferred leave source.
 */
#include "backends/gtk/gtk_window.hpp"

#include <cmath>

#include "backends/gtk/c_edge.hpp"
#include "backends/gtk/monitors.hpp"
#include "backends/gtk/pixbuf.hpp"

namespace quillet::backends::gtk {

namespace {
// X11 sizes are 16-bit anyway; this keeps "no limit" clear of integer overflow
// when GDK multiplies hints by the scale factor.
constexpr int kUnlimited = G_MAXINT / 16;

// Divides and rounds down. At scale 2, 301 becomes 150 and -3 becomes -2. `to_size` multiplies and
// clamps below 0, so 100 at scale 2 becomes 200.
int to_logical(double physical, int scale) { return static_cast<int>(std::floor(physical / scale)); }
uint32_t to_size(int logical, int scale) { return static_cast<uint32_t>(std::max(0, logical * scale)); }
}  // namespace

// `build` has no failure path, so the window is returned as built. The constructor is private,
// hence `new`.
std::shared_ptr<GtkWebWindow> GtkWebWindow::create(const shell::WindowConfig& config, shell::WindowEventSink sink,
                                                   WebEngine& engine) {
  std::shared_ptr<GtkWebWindow> window(new GtkWebWindow(config, std::move(sink), engine));
  window->build();
  return window;
}

GtkWebWindow::GtkWebWindow(const shell::WindowConfig& config, shell::WindowEventSink sink, WebEngine& engine)
    : config_(config), sink_(std::move(sink)), engine_(engine) {}

void GtkWebWindow::build() {
  window_ = retain(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  GtkWindow* window = window_.get();
  gtk_window_set_title(window, config_.title.c_str());
  // The logical size is rounded to whole points, so 799.6 × 600.2 becomes 800 × 600.
  gtk_window_set_default_size(window, static_cast<int>(std::lround(config_.inner_size.width)),
                              static_cast<int>(std::lround(config_.inner_size.height)));
  gtk_window_set_resizable(window, config_.resizable);
  gtk_window_set_decorated(window, config_.decorations);
  gtk_window_set_accept_focus(window, TRUE);
  gtk_window_set_focus_on_map(window, config_.focus);
  // Called while `destroyed_` is false and `window_` is set, so its guard passes and both the
  // taskbar and pager hints are applied.
  set_skip_taskbar(config_.skip_taskbar);
  if (config_.always_on_top) {
    gtk_window_set_keep_above(window, TRUE);
    // `is_always_on_top` reads this flag. It is kept up to date here, in `set_always_on_top`, and
    // from window-state events.
    always_on_top_ = true;
  }
  if (config_.visible_on_all_workspaces) gtk_window_stick(window);
  if (config_.icon) {
    // If the image cannot be converted, the window keeps its default icon and creation does not
    // fail.
    if (auto icon = pixbuf_from_image(*config_.icon)) gtk_window_set_icon(window, icon.get());
  }
  // The limits are stored because `apply_geometry_hints` always rebuilds the full set of hints
  // from these three fields.
  min_size_ = config_.min_inner_size;
  max_width_ = config_.max_inner_width;
  max_height_ = config_.max_inner_height;
  apply_geometry_hints();

  // The web view is added before the window is realised, so both are realised together.
  view_ = engine_.create_web_view(config_);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_.get()));
  gtk_widget_show(GTK_WIDGET(view_.get()));
  // Realised now so that size and position queries work while the window is hidden.
  gtk_widget_realize(GTK_WIDGET(window));
  // Ask for the frame now, so the first placement counts it in (it places the outer
  // corner and needs the outer width before the window was ever shown).
  request_frame_extents(gtk_widget_get_window(GTK_WIDGET(window)));
  // If there are no default settings, `theme()` answers "light" and the theme-change signals are
  // not connected.
  settings_ = gtk_settings_get_default();
  // These baselines mean the change handlers emit only on a real change, not on every notify.
  reported_scale_ = scale();
  reported_theme_ = theme();
  connect_signals();

  if (config_.load_url_on_create && !config_.url.empty()) webkit_web_view_load_uri(view_.get(), config_.url.c_str());
  // Showing comes last, so the events caused by mapping reach the sink through handlers that are
  // already connected.
  if (config_.visible) (void)show();
}

GtkWebWindow::~GtkWebWindow() {
  // A pending deferred drag leave is removed first, so `on_drag_left` cannot run on a destroyed
  // window. If the destroy signal has already run, the window is not destroyed a second time.
  if (drag_leave_source_ != 0) g_source_remove(drag_leave_source_);
  if (settings_ != nullptr) g_signal_handlers_disconnect_by_data(settings_, this);
  if (view_) g_signal_handlers_disconnect_by_data(view_.get(), this);
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_.get(), this);
    if (!destroyed_) gtk_widget_destroy(GTK_WIDGET(window_.get()));
  }
  engine_.forget_web_view(config_.label);
}

void GtkWebWindow::connect_signals() {
  GtkWidget* widget = GTK_WIDGET(window_.get());
  g_signal_connect(widget, "delete-event", G_CALLBACK((c_edge<&on_delete, TRUE>)), this);
  g_signal_connect(widget, "destroy", G_CALLBACK((c_edge<&on_destroy>)), this);
  g_signal_connect(widget, "configure-event", G_CALLBACK((c_edge<&on_configure>)), this);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK((c_edge<&on_focus_in>)), this);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK((c_edge<&on_focus_out>)), this);
  g_signal_connect(widget, "window-state-event", G_CALLBACK((c_edge<&on_window_state>)), this);
  g_signal_connect(widget, "notify::scale-factor", G_CALLBACK((c_edge<&on_scale_changed>)), this);
  if (settings_ != nullptr) {
    g_signal_connect(settings_, "notify::gtk-application-prefer-dark-theme", G_CALLBACK((c_edge<&on_theme_changed>)),
                     this);
    g_signal_connect(settings_, "notify::gtk-theme-name", G_CALLBACK((c_edge<&on_theme_changed>)), this);
  }
  g_signal_connect(view_.get(), "load-changed", G_CALLBACK((c_edge<&on_load_changed>)), this);
  g_signal_connect(view_.get(), "load-failed", G_CALLBACK((c_edge<&on_load_failed>)), this);
  g_signal_connect(view_.get(), "web-process-terminated", G_CALLBACK((c_edge<&on_web_process_terminated>)), this);
  if (config_.drag_drop) {
    GtkWidget* view = GTK_WIDGET(view_.get());
    g_signal_connect(view, "drag-motion", G_CALLBACK((c_edge<&on_drag_motion>)), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK((c_edge<&on_drag_leave>)), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK((c_edge<&on_drag_drop>)), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK((c_edge<&on_drag_data>)), this);
  }
}

// For example, a maximum width of 800 with no maximum height gives max 800 × `kUnlimited`. With no
// limits set, `hints` is 0, which clears any hints applied earlier.
void GtkWebWindow::apply_geometry_hints() {
  GdkGeometry geometry{};
  int hints = 0;
  if (min_size_) {
    geometry.min_width = static_cast<int>(std::lround(min_size_->width));
    geometry.min_height = static_cast<int>(std::lround(min_size_->height));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (max_width_ || max_height_) {
    // GDK takes both maximums or none: the missing one becomes "unlimited".
    geometry.max_width = max_width_ ? static_cast<int>(std::lround(*max_width_)) : kUnlimited;
    geometry.max_height = max_height_ ? static_cast<int>(std::lround(*max_height_)) : kUnlimited;
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(window_.get(), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

void GtkWebWindow::set_skip_taskbar(bool skip) {
  if (destroyed_ || !window_) return;
  gtk_window_set_skip_taskbar_hint(window_.get(), skip);
  gtk_window_set_skip_pager_hint(window_.get(), skip);
}

Status GtkWebWindow::alive() const {
  if (destroyed_ || !window_) return Error{"the window was destroyed"};
  return {};
}

// Returns 1 when there is no window, and never less than 1.
int GtkWebWindow::scale() const {
  if (!window_) return 1;
  return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_.get())));
}

// When mapped, the frame is the gap between the frame rectangle and the client origin, scaled to
// physical pixels. For example, a frame at x = 100 and an origin at x = 104 give left = 4, which
// is 8 at scale 2. This branch does not store its result; callers put it into `last_frame_`.
GtkWebWindow::Frame GtkWebWindow::frame() {
  GtkWidget* widget = GTK_WIDGET(window_.get());
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window == nullptr || !gtk_widget_get_mapped(widget)) {
    // While the window is hidden or unrealised, the cached frame is returned. The announced
    // extents are consulted only until a frame has been learned once; after that they are no
    // longer read.
    if (!frame_known_) {
      if (auto announced = announced_frame_extents(gdk_window)) {
        last_frame_ = {announced->left, announced->right, announced->top, announced->bottom};
        frame_known_ = true;
      }
    }
    return last_frame_;
  }
  GdkRectangle outer{};
  gdk_window_get_frame_extents(gdk_window, &outer);
  int x = 0, y = 0;
  gdk_window_get_origin(gdk_window, &x, &y);
  const int width = gdk_window_get_width(gdk_window);
  const int height = gdk_window_get_height(gdk_window);
  const int s = scale();
  Frame frame;
  frame.left = std::max(0, x - outer.x) * s;
  frame.top = std::max(0, y - outer.y) * s;
  frame.right = std::max(0, outer.x + outer.width - (x + width)) * s;
  frame.bottom = std::max(0, outer.y + outer.height - (y + height)) * s;
  frame_known_ = true;
  return frame;
}

std::string GtkWebWindow::theme() const {
  if (settings_ == nullptr) return "light";
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings_, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  GCharPtr owned(name);
  const std::string theme_name = text_or_empty(name);
  // For example, a theme named "Adwaita-dark" counts as dark even when the prefer-dark setting is
  // off.
  const bool dark =
      prefer_dark || theme_name.find("dark") != std::string::npos || theme_name.find("Dark") != std::string::npos;
  return dark ? "dark" : "light";
}

// ---- queries --------------------------------------------------------------------

Result<std::optional<shell::Monitor>> GtkWebWindow::primary_monitor() {
  return gtk::primary_monitor(gdk_display_get_default());
}

Result<std::vector<shell::Monitor>> GtkWebWindow::available_monitors() {
  return all_monitors(gdk_display_get_default());
}

Result<std::optional<shell::Monitor>> GtkWebWindow::current_monitor() {
  if (auto status = alive(); !status) return status.error();
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_.get()));
  GdkDisplay* display = gdk_display_get_default();
  if (gdk_window != nullptr && display != nullptr) {
    // If there is no GDK window or display, or no monitor is found for the window, the primary
    // monitor is returned instead.
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window)) {
      return std::optional<shell::Monitor>(describe_monitor(monitor));
    }
  }
  return gtk::primary_monitor(display);
}

Result<double> GtkWebWindow::scale_factor() {
  if (auto status = alive(); !status) return status.error();
  return static_cast<double>(scale());
}

Result<shell::PhysicalSize> GtkWebWindow::inner_size() {
  if (auto status = alive(); !status) return status.error();
  int width = 0, height = 0;
  // GTK gives logical pixels, so 800 × 600 at scale 2 is reported as 1600 × 1200.
  gtk_window_get_size(window_.get(), &width, &height);
  return shell::PhysicalSize{to_size(width, scale()), to_size(height, scale())};
}

Result<shell::PhysicalSize> GtkWebWindow::outer_size() {
  if (auto status = alive(); !status) return status.error();
  GtkWidget* widget = GTK_WIDGET(window_.get());
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window != nullptr && gtk_widget_get_mapped(widget)) {
    GdkRectangle outer{};
    gdk_window_get_frame_extents(gdk_window, &outer);
    return shell::PhysicalSize{to_size(outer.width, scale()), to_size(outer.height, scale())};
  }
  // A hidden window has no frame rectangle to read, so the outer size is the inner size plus the
  // cached frame.
  int width = 0, height = 0;
  gtk_window_get_size(window_.get(), &width, &height);
  const Frame f = frame();
  return shell::PhysicalSize{to_size(width, scale()) + static_cast<uint32_t>(f.left + f.right),
                             to_size(height, scale()) + static_cast<uint32_t>(f.top + f.bottom)};
}

Result<shell::PhysicalPosition> GtkWebWindow::outer_position() {
  if (auto status = alive(); !status) return status.error();
  GtkWidget* widget = GTK_WIDGET(window_.get());
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  const int s = scale();
  if (gdk_window != nullptr && gtk_widget_get_mapped(widget)) {
    GdkRectangle outer{};
    gdk_window_get_frame_extents(gdk_window, &outer);
    return shell::PhysicalPosition{outer.x * s, outer.y * s};
  }
  // Hidden: the position the window will take when shown (frame corner, north-west gravity).
  int x = 0, y = 0;
  gtk_window_get_position(window_.get(), &x, &y);
  return shell::PhysicalPosition{x * s, y * s};
}

Result<shell::PhysicalPosition> GtkWebWindow::inner_position() {
  if (auto status = alive(); !status) return status.error();
  GtkWidget* widget = GTK_WIDGET(window_.get());
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  const int s = scale();
  if (gdk_window != nullptr && gtk_widget_get_mapped(widget)) {
    // While mapped, the client origin is read directly. While hidden, the outer position is
    // shifted by the cached left and top frame.
    int x = 0, y = 0;
    gdk_window_get_origin(gdk_window, &x, &y);
    return shell::PhysicalPosition{x * s, y * s};
  }
  auto outer = outer_position();
  if (!outer) return outer.error();
  const Frame f = frame();
  return shell::PhysicalPosition{outer->x + f.left, outer->y + f.top};
}

Result<bool> GtkWebWindow::is_visible() {
  if (auto status = alive(); !status) return status.error();
  // A minimised window is not on screen: a tray click must bring it back, not hide it.
  return gtk_widget_get_visible(GTK_WIDGET(window_.get())) && !minimized_;
}
Result<bool> GtkWebWindow::is_minimized() {
  if (auto status = alive(); !status) return status.error();
  return minimized_;
}
Result<bool> GtkWebWindow::is_maximized() {
  if (auto status = alive(); !status) return status.error();
  return static_cast<bool>(gtk_window_is_maximized(window_.get()));
}
Result<bool> GtkWebWindow::is_decorated() {
  if (auto status = alive(); !status) return status.error();
  return static_cast<bool>(gtk_window_get_decorated(window_.get()));
}
Result<bool> GtkWebWindow::is_resizable() {
  if (auto status = alive(); !status) return status.error();
  return static_cast<bool>(gtk_window_get_resizable(window_.get()));
}
Result<bool> GtkWebWindow::is_focused() {
  if (auto status = alive(); !status) return status.error();
  return static_cast<bool>(gtk_window_is_active(window_.get()));
}
Result<bool> GtkWebWindow::is_always_on_top() {
  if (auto status = alive(); !status) return status.error();
  return always_on_top_;
}
Result<std::string> GtkWebWindow::title() {
  if (auto status = alive(); !status) return status.error();
  return text_or_empty(gtk_window_get_title(window_.get()));
}

// ---- operations -----------------------------------------------------------------

Status GtkWebWindow::set_outer_position(shell::PhysicalPosition position) {
  if (auto status = alive(); !status) return status;
  // With the default north-west gravity X11 window managers place the frame's
  // top-left corner at the given point, which is the outer position we mean.
  const int s = scale();
  // Physical coordinates are rounded down to logical ones, so (301, -5) at scale 2 becomes (150,
  // -3).
  const int x = to_logical(position.x, s), y = to_logical(position.y, s);
  gtk_window_move(window_.get(), x, y);
  // A hidden window: GTK applies the position at the next show only when it differs
  // from the last one GTK itself asked for, and moves made while the window was
  // shown (ours or the user's drag) do not update that record. Moving the X window
  // as well makes the window appear where it was placed.
  GtkWidget* widget = GTK_WIDGET(window_.get());
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window != nullptr && !gtk_widget_get_mapped(widget)) gdk_window_move(gdk_window, x, y);
  return {};
}

Status GtkWebWindow::set_inner_size(shell::LogicalSize size) {
  if (auto status = alive(); !status) return status;
  // Written as a negated test so that NaN sizes are rejected too.
  if (!(size.width >= 1 && size.height >= 1)) return Error{"the window size must be at least one point"};
  // Clamped before the cast: a page may ask for sizes no int can hold.
  gtk_window_resize(window_.get(), static_cast<int>(std::lround(std::min(size.width, double{kUnlimited}))),
                    static_cast<int>(std::lround(std::min(size.height, double{kUnlimited}))));
  return {};
}

Status GtkWebWindow::set_inner_size_physical(shell::PhysicalSize size) {
  const double s = scale();
  // For example, 1601 physical pixels at scale 2 becomes 800.5, which `set_inner_size` rounds to
  // 801.
  return set_inner_size({size.width / s, size.height / s});
}

Status GtkWebWindow::set_min_inner_size(std::optional<shell::LogicalSize> size) {
  if (auto status = alive(); !status) return status;
  min_size_ = size;
  apply_geometry_hints();
  return {};
}

Status GtkWebWindow::show() {
  if (auto status = alive(); !status) return status;
  // A minimised window is deiconified first, because showing it alone would leave it iconified.
  // Presenting it then raises it and asks for focus.
  if (minimized_) gtk_window_deiconify(window_.get());
  gtk_widget_show(GTK_WIDGET(window_.get()));
  gtk_window_present(window_.get());
  return {};
}

Status GtkWebWindow::hide() {
  if (auto status = alive(); !status) return status;
  // The frame is captured while it can still be measured, so outer size and position stay right
  // while the window is hidden.
  if (gtk_widget_get_mapped(GTK_WIDGET(window_.get()))) last_frame_ = frame();
  gtk_widget_hide(GTK_WIDGET(window_.get()));
  return {};
}

Status GtkWebWindow::set_focus() {
  if (auto status = alive(); !status) return status;
  gtk_window_present(window_.get());
  // Focus goes to the web view, so key presses reach the page rather than the window.
  gtk_widget_grab_focus(GTK_WIDGET(view_.get()));
  return {};
}

Status GtkWebWindow::set_always_on_top(bool on) {
  if (auto status = alive(); !status) return status;
  gtk_window_set_keep_above(window_.get(), on);
  always_on_top_ = on;
  return {};
}

Status GtkWebWindow::set_visible_on_all_workspaces(bool on) {
  if (auto status = alive(); !status) return status;
  if (on) {
    gtk_window_stick(window_.get());
  } else {
    gtk_window_unstick(window_.get());
  }
  return {};
}

Status GtkWebWindow::toggle_maximize() {
  if (auto status = alive(); !status) return status;
  if (gtk_window_is_maximized(window_.get())) {
    gtk_window_unmaximize(window_.get());
  } else {
    gtk_window_maximize(window_.get());
  }
  return {};
}

Status GtkWebWindow::navigate(const std::string& url) {
  if (auto status = alive(); !status) return status;
  if (url.empty()) return Error{"no address to navigate to"};
  // The engine is told before the load starts.
  engine_.before_navigation();
  webkit_web_view_load_uri(view_.get(), url.c_str());
  return {};
}

Status GtkWebWindow::load_html(const std::string& html) {
  if (auto status = alive(); !status) return status;
  webkit_web_view_load_html(view_.get(), html.c_str(), nullptr);
  return {};
}

Result<std::string> GtkWebWindow::current_url() {
  if (auto status = alive(); !status) return status.error();
  return text_or_empty(webkit_web_view_get_uri(view_.get()));
}

Status GtkWebWindow::eval(const std::string& script) {
  if (auto status = alive(); !status) return status;
#if QUILLET_WEBKIT_AT_LEAST(2, 40)
  // The script runs without a callback, so its result and any error are discarded.
  webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
#else
  webkit_web_view_run_javascript(view_.get(), script.c_str(), nullptr, nullptr, nullptr);
#endif
  return {};
}

// ---- events ---------------------------------------------------------------------

void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  // By the time a load starts, or at the latest commits, the engine has its network process.
  if (load_event == WEBKIT_LOAD_STARTED || load_event == WEBKIT_LOAD_COMMITTED) window->network_watch_.look();
  // Committed: the new document has replaced the old one, so the old page is gone.
  if (load_event != WEBKIT_LOAD_COMMITTED) return;
  // The window is kept alive for the rest of this handler, whatever the sink does with its
  // reference.
  auto keep_alive = window->weak_from_this().lock();
  shell::WindowEvent event;
  event.kind = shell::WindowEventKind::PageCommitted;
  event.url = text_or_empty(webkit_web_view_get_uri(view));
  window->emit(event);
}

gboolean GtkWebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent load_event, gchar* failing_uri, GError* error,
                                      gpointer self) {
  // A load replaced by the next one, or turned into a download, is no failure; and
  // once a page has committed it is on screen, so there is nothing to replace.
  if (load_event != WEBKIT_LOAD_STARTED) return FALSE;
  // Cancelled loads, loads interrupted by a policy change, and loads taken over by a plugin are
  // ignored, with no event.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD)) {
    return FALSE;
  }
  shell::WindowEvent event;
  event.kind = shell::WindowEventKind::PageLoadFailed;
  event.url = text_or_empty(failing_uri);
  event.error = error_text(error);
  static_cast<GtkWebWindow*>(self)->emit(event);
  // If the sink set `error_page_replaced`, TRUE stops WebKit from handling the failure further,
  // which includes showing its own error page.
  return event.error_page_replaced ? TRUE : FALSE;
}

void GtkWebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  shell::WindowEvent event;
  event.kind = shell::WindowEventKind::WebProcessTerminated;
  // Crashes and memory-limit kills get their own messages. Every other reason is reported as the
  // process having been ended.
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: event.error = "the page's process crashed"; break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: event.error = "the page's process ran out of memory"; break;
    default: event.error = "the page's process was ended"; break;
  }
  static_cast<GtkWebWindow*>(self)->emit(event);
}

// This is reported to the shell as the same event kind as a dead page process, so both take one
// recovery path.
void GtkWebWindow::network_process_ended() {
  // The page lives on but reaches nothing over the network until it is loaded again:
  // for the shell it is as good as dead.
  engine_.network_process_ended();
  shell::WindowEvent event;
  event.kind = shell::WindowEventKind::WebProcessTerminated;
  event.error = "the network process ended";
  emit(event);
}

void GtkWebWindow::emit(shell::WindowEvent& event) {
  // With no sink set, events are dropped.
  if (!sink_) return;
  // A handler may drop the shell's last reference to this window.
  auto keep_alive = weak_from_this().lock();
  sink_(event);
}

void GtkWebWindow::report_geometry() {
  if (destroyed_) return;
  // The outer position and the inner size are reported separately, each only when it differs from
  // the last value reported. A move without a resize therefore emits only Moved.
  auto position = outer_position();
  if (position && reported_position_ != *position) {
    reported_position_ = *position;
    shell::WindowEvent moved;
    moved.kind = shell::WindowEventKind::Moved;
    moved.position = *position;
    emit(moved);
  }
  auto size = inner_size();
  if (size && reported_size_ != *size) {
    reported_size_ = *size;
    shell::WindowEvent resized;
    resized.kind = shell::WindowEventKind::Resized;
    resized.size = *size;
    emit(resized);
  }
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  auto keep_alive = window->weak_from_this().lock();
  shell::WindowEvent event;
  event.kind = shell::WindowEventKind::CloseRequested;
  window->emit(event);
  // Returning TRUE stops GTK from destroying the window.
  return event.close_prevented ? TRUE : FALSE;
}

// `destroyed_` is set before the event, so any query made from the Destroyed handler already fails
// through `alive()`.
void GtkWebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  auto keep_alive = window->weak_from_this().lock();
  window->destroyed_ = true;
  window->engine_.forget_web_view(window->config_.label);
  shell::WindowEvent event;
  event.kind = shell::WindowEventKind::Destroyed;
  window->emit(event);
}

gboolean GtkWebWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  // The frame may change with the configure; read geometry once GTK has handled it.
  window->last_frame_ = window->frame();
  window->report_geometry();
  // FALSE lets GTK carry on with its own handling of the configure event.
  return FALSE;
}

gboolean GtkWebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  shell::WindowEvent event;
  event.kind = shell::WindowEventKind::Focused;
  static_cast<GtkWebWindow*>(self)->emit(event);
  return FALSE;
}

gboolean GtkWebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  shell::WindowEvent event;
  event.kind = shell::WindowEventKind::Blurred;
  static_cast<GtkWebWindow*>(self)->emit(event);
  return FALSE;
}

gboolean GtkWebWindow::on_window_state(GtkWidget*, GdkEventWindowState* state, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  // Minimised is taken from every state event. Always-on-top changes only when the event reports
  // that bit as changed.
  window->minimized_ = (state->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if ((state->changed_mask & GDK_WINDOW_STATE_ABOVE) != 0) {
    window->always_on_top_ = (state->new_window_state & GDK_WINDOW_STATE_ABOVE) != 0;
  }
  return FALSE;
}

void GtkWebWindow::on_scale_changed(GObject*, GParamSpec*, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  const int now = window->scale();
  if (now == window->reported_scale_) return;
  window->reported_scale_ = now;
  shell::WindowEvent event;
  event.kind = shell::WindowEventKind::ScaleFactorChanged;
  event.scale_factor = now;
  // The event carries the inner size at the new scale, unless that size cannot be read.
  if (auto size = window->inner_size()) event.size = *size;
  window->emit(event);
}

void GtkWebWindow::on_theme_changed(GObject*, GParamSpec*, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  std::string now = window->theme();
  if (now == window->reported_theme_) return;
  window->reported_theme_ = now;
  shell::WindowEvent event;
  event.kind = shell::WindowEventKind::ThemeChanged;
  event.theme = std::move(now);
  window->emit(event);
}

// File drags over the web view. GTK sends "drag-leave" just before "drag-drop", so
// a leave is only reported when no drop follows on the same turn.

gboolean GtkWebWindow::on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  // A motion after a leave that has not run yet means the pointer came back, so the pending leave
  // is dropped and the drag continues.
  if (window->drag_leave_source_ != 0) {
    g_source_remove(window->drag_leave_source_);
    window->drag_leave_source_ = 0;
  }
  const int s = window->scale();
  window->drag_position_ = {x * s, y * s};
  // The first motion starts a drag but reports nothing yet. DragEnter waits for file data, and
  // DragOver is emitted only after DragEnter.
  if (!window->dragging_) {
    window->dragging_ = true;
    window->drag_entered_ = false;
    window->drag_paths_.clear();
  } else if (window->drag_entered_) {
    shell::WindowEvent event;
    event.kind = shell::WindowEventKind::DragOver;
    event.position = window->drag_position_;
    window->emit(event);
  }
  return FALSE;  // the web view still handles the drag itself
}

void GtkWebWindow::on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  if (!window->dragging_ || data == nullptr) return;
  gchar** uris = gtk_selection_data_get_uris(data);
  std::vector<std::string> paths;
  for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
    GCharPtr path(g_filename_from_uri(*uri, nullptr, nullptr));
    if (path) paths.emplace_back(path.get());
  }
  g_strfreev(uris);
  if (paths.empty()) return;
  window->drag_paths_ = std::move(paths);
  // DragEnter is emitted once per drag. Data that arrives later replaces the paths without sending
  // another enter.
  if (!window->drag_entered_) {
    window->drag_entered_ = true;
    shell::WindowEvent event;
    event.kind = shell::WindowEventKind::DragEnter;
    event.paths = window->drag_paths_;
    event.position = window->drag_position_;
    window->emit(event);
  }
}

void GtkWebWindow::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  // The leave is deferred to an idle callback, so a drop in the same turn can cancel it. At most
  // one leave is ever pending.
  if (window->drag_leave_source_ == 0) window->drag_leave_source_ = g_idle_add(c_edge<&on_drag_left>, window);
}

// Runs only when no motion or drop cancelled it. Leave is reported only for a drag that was
// reported as entered. `drag_entered_` is reset on the next drag's first motion.
gboolean GtkWebWindow::on_drag_left(gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  window->drag_leave_source_ = 0;
  if (window->dragging_ && window->drag_entered_) {
    shell::WindowEvent event;
    event.kind = shell::WindowEventKind::DragLeave;
    window->emit(event);
  }
  window->dragging_ = false;
  return G_SOURCE_REMOVE;
}

gboolean GtkWebWindow::on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  if (window->drag_leave_source_ != 0) {
    g_source_remove(window->drag_leave_source_);
    window->drag_leave_source_ = 0;
  }
  // Reported only for a drag that carried local files. The drop position is scaled to physical
  // pixels like the motion position.
  if (window->dragging_ && !window->drag_paths_.empty()) {
    const int s = window->scale();
    shell::WindowEvent event;
    event.kind = shell::WindowEventKind::DragDrop;
    event.paths = window->drag_paths_;
    event.position = {x * s, y * s};
    window->emit(event);
  }
  window->dragging_ = false;
  window->drag_entered_ = false;
  // FALSE leaves the drop to the web view as well, as with motion.
  return FALSE;
}

}  // namespace quillet::backends::gtk
