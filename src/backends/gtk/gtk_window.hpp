#pragma once
// One top-level GTK window holding a WebKitGTK web view. Every member runs on the
// main thread (the shell's Window handle carries calls there).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "backends/gtk/compat.hpp"
#include "backends/gtk/network_process_watch.hpp"
#include "backends/gtk/web_engine.hpp"
#include "backends/gtk/x11_frame.hpp"
#include "shell/window.hpp"

namespace quillet::backends::gtk {

class GtkWebWindow final : public shell::WindowBackend, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  static std::shared_ptr<GtkWebWindow> create(const shell::WindowConfig& config, shell::WindowEventSink sink,
                                              WebEngine& engine);
  ~GtkWebWindow() override;
  GtkWebWindow(const GtkWebWindow&) = delete;
  GtkWebWindow& operator=(const GtkWebWindow&) = delete;

  const std::string& label() const override { return config_.label; }
  Result<std::optional<shell::Monitor>> primary_monitor() override;
  Result<std::vector<shell::Monitor>> available_monitors() override;
  Result<std::optional<shell::Monitor>> current_monitor() override;
  Result<double> scale_factor() override;
  Result<shell::PhysicalSize> outer_size() override;
  Result<shell::PhysicalSize> inner_size() override;
  Result<shell::PhysicalPosition> outer_position() override;
  Result<shell::PhysicalPosition> inner_position() override;
  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;
  Result<bool> is_maximized() override;
  Result<bool> is_decorated() override;
  Result<bool> is_resizable() override;
  Result<bool> is_focused() override;
  Result<bool> is_always_on_top() override;
  Result<std::string> title() override;

  Status set_outer_position(shell::PhysicalPosition position) override;
  Status set_inner_size(shell::LogicalSize size) override;
  Status set_inner_size_physical(shell::PhysicalSize size) override;
  Status set_min_inner_size(std::optional<shell::LogicalSize> size) override;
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

  // Keeps the window out of the taskbar and pager (the accessory policy).
  void set_skip_taskbar(bool skip);
  GtkWindow* gtk_window() const { return window_.get(); }
  WebKitWebView* web_view() const { return view_.get(); }

 private:
  GtkWebWindow(const shell::WindowConfig& config, shell::WindowEventSink sink, WebEngine& engine);
  void build();
  void connect_signals();
  void apply_geometry_hints();
  Status alive() const;
  int scale() const;
  // Frame sizes around the client area, in physical pixels.
  using Frame = FrameExtents;
  // The frame now, or the last one known while the window is not on screen (before
  // the first show: the one the window manager announced, else none).
  Frame frame();
  void emit(shell::WindowEvent& event);
  void report_geometry();
  std::string theme() const;

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent load_event, gchar* failing_uri, GError* error,
                                 gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  void network_process_ended();
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static void on_scale_changed(GObject*, GParamSpec*, gpointer self);
  static void on_theme_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData*, guint info, guint time,
                           gpointer self);
  static gboolean on_drag_left(gpointer self);

  shell::WindowConfig config_;
  shell::WindowEventSink sink_;
  WebEngine& engine_;
  GObjectPtr<GtkWindow> window_;
  GObjectPtr<WebKitWebView> view_;
  GtkSettings* settings_ = nullptr;  // process-wide, not owned
  bool destroyed_ = false;

  std::optional<shell::LogicalSize> min_size_;
  std::optional<double> max_width_;
  std::optional<double> max_height_;
  bool always_on_top_ = false;
  bool minimized_ = false;
  Frame last_frame_;          // kept from the last time the window was on screen
  bool frame_known_ = false;  // last_frame_ came from the screen or the window manager

  std::optional<shell::PhysicalPosition> reported_position_;
  std::optional<shell::PhysicalSize> reported_size_;
  int reported_scale_ = 1;
  std::string reported_theme_;

  // A file drag in progress over the web view.
  bool dragging_ = false;
  bool drag_entered_ = false;
  std::vector<std::string> drag_paths_;
  shell::PhysicalPosition drag_position_;
  guint drag_leave_source_ = 0;

  // The engine's network process, found once a page starts loading (again after a
  // death): its end is reported like the death of the page's process.
  NetworkProcessWatch network_watch_{[this] { network_process_ended(); }};
};

}  // namespace quillet::backends::gtk
