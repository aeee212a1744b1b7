// The GTK backend against the real thing: GTK 3 and WebKitGTK on a private Xvfb
// display, pages served over HTTPS by the local file server, geometry read back with
// xwininfo and xprop, and the tray clicked through a real XEmbed tray host.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "backends/gtk/gtk_backend.hpp"
#include "backends/gtk/gtk_tray.hpp"
#include "backends/gtk/gtk_window.hpp"
#include "backends/gtk/tray_selector.hpp"
#include "shell/invoke.hpp"
#include "support/desktop.hpp"

namespace fs = std::filesystem;
using namespace quillet;
using namespace quillet::shell;
namespace qgtk = quillet::backends::gtk;
using quillet::testing::Child;
using quillet::testing::run_output;

namespace {

// Global gtest environment that every test here shares: one temporary home with its XDG folders,
// one virtual display, one test certificate and one HTTPS file server. The environment variables
// are process-wide and are set before any backend exists, so each backend reads them as it starts.
struct Desktop : ::testing::Environment {
  void SetUp() override {
    home = quillet::testing::make_temp_dir("quillet-gtk-test");
    // GTK and WebKit write their settings, data and caches under these folders, so they all land
    // inside the temporary home that TearDown deletes.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    // The web processes run in their bubblewrap sandbox as shipped, unless this
    // machine cannot create its namespaces (unprivileged containers).
    if (std::system("bwrap --ro-bind / / --unshare-all --die-with-parent true >/dev/null 2>&1") != 0) {
      // The final 0 keeps any value that is already in the environment, so whoever launches the
      // tests can still force the sandbox setting either way.
      setenv("QUILLET_TEST_DISABLE_WEB_SANDBOX", "1", 0);
    }
    display = std::make_unique<quillet::testing::VirtualDisplay>();
    // Writes the test certificate into the home; make_backend(true) names home/cert.pem as the
    // trusted certificate for 127.0.0.1.
    quillet::testing::make_certificate(home);
    server = std::make_unique<quillet::testing::FileServer>(QUILLET_DEVSERVER, fs::path(QUILLET_TEST_PAGES), home);
  }
  // Tears down in the reverse order of SetUp: the server first, then the display. The home is
  // removed through the error_code overload, so a failed delete does not throw during teardown.
  void TearDown() override {
    server.reset();
    display.reset();
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }
  fs::path home;
  std::unique_ptr<quillet::testing::VirtualDisplay> display;
  std::unique_ptr<quillet::testing::FileServer> server;
};

// Registered during static initialisation, so gtest owns the object and runs SetUp before the
// first test. The raw pointer lets the helpers and tests read home and server.
Desktop* desktop = static_cast<Desktop*>(::testing::AddGlobalTestEnvironment(new Desktop));

std::unique_ptr<Backend> make_backend(bool trust_local = false) {
  qgtk::GtkBackendOptions options;
  if (trust_local) {
    options.trusted_certificate_file = (desktop->home / "cert.pem").string();
    options.trusted_host = "127.0.0.1";
  }
  auto backend = qgtk::make_gtk_backend(options);
  if (!backend) throw std::runtime_error(backend.error().message);
  return std::move(*backend);
}

// Turns the GLib loop (outside EventLoop::run) until `done` holds or time runs out.
template <class Pred>
bool pump_until(Pred done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // Iterates without blocking and sleeps 5 ms only when no source was ready, so queued events run
  // back to back without spinning. The predicate is checked first, so a condition that already
  // holds returns true at once. Timing out returns false.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Ends a loop that a broken test would leave running, so the test fails instead of hanging.
void exit_after(EventLoop& loop, int seconds) {
  // One-shot timer on the default GLib context. Exit status 99 is one that no test expects, so a
  // stuck run ends with a failed status check. The loop must outlive the timer, because only its
  // address is passed.
  g_timeout_add_seconds(
      seconds,
      [](gpointer data) {
        static_cast<EventLoop*>(data)->request_exit(99);
        return G_SOURCE_REMOVE;
      },
      &loop);
}

// The pattern is anchored at both ends so only an exact title matches, and only the first id is
// kept. The result is empty when nothing matches. The title goes unescaped into the shell and the
// regex, so it must contain no single quote and no regex metacharacter.
std::string window_id(const std::string& title) {
  std::string out = run_output("xdotool search --name '^" + title + "$' 2>/dev/null");
  return out.substr(0, out.find('\n'));
}

// Reads the integer after "Field:" in xwininfo's output; a minus sign is allowed for off-screen
// positions. Returns -1 when the field is missing.
int xwininfo_field(const std::string& id, const std::string& field) {
  const std::string out = run_output("xwininfo -id " + id);
  std::smatch match;
  if (!std::regex_search(out, match, std::regex(field + ":\\s+(-?\\d+)"))) return -1;
  return std::stoi(match[1]);
}

// Shared config: hidden and off the taskbar. Its inner size of 700x820 lies inside the 560x560
// minimum and the 1100 maximum width, which the geometry test later reads back from
// WM_NORMAL_HINTS.
WindowConfig main_window_config(const std::string& title) {
  WindowConfig config;
  config.label = "main";
  config.title = title;
  config.inner_size = {700, 820};
  config.min_inner_size = LogicalSize{560, 560};
  config.max_inner_width = 1100;
  config.visible = false;
  config.skip_taskbar = true;
  return config;
}

}  // namespace

// A query from the worker blocks until the main thread has run it. Posts from one thread run in
// order, so by the time the answer returns, all 300 of the worker's earlier posts have run.
TEST(GtkLoop, RunsPostsInOrderFromEveryThreadAndAnswersQueries) {
  auto backend = make_backend();
  EventLoop& loop = backend->loop();
  std::vector<int> from_main, from_worker;
  bool worker_saw_main_thread = false;
  std::thread worker;
  exit_after(loop, 30);
  // The callback runs on the main thread once the loop is running; the worker started there asks
  // for exit status 7.
  const int status = loop.run([&] {
    EXPECT_TRUE(loop.is_main_thread());
    worker = std::thread([&] {
      EXPECT_FALSE(loop.is_main_thread());
      for (int i = 0; i < 300; ++i) loop.post([&, i] { from_worker.push_back(i); });
      auto answer = query(loop, [&]() -> Result<bool> { return loop.is_main_thread(); });
      worker_saw_main_thread = answer && *answer;
      loop.request_exit(7);
    });
    for (int i = 0; i < 300; ++i) loop.post([&, i] { from_main.push_back(i); });
  });
  // The worker captures locals by reference, so it is joined before they are read or go out of
  // scope.
  worker.join();
  EXPECT_EQ(status, 7);
  EXPECT_TRUE(worker_saw_main_thread);
  // Everything the worker posted before its query ran, in order.
  ASSERT_EQ(from_worker.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(from_worker[i], i);
  // Only order is checked for the main thread's posts: the worker may end the loop before all 300
  // of them have run.
  for (std::size_t i = 0; i < from_main.size(); ++i) EXPECT_EQ(from_main[i], static_cast<int>(i));
  EXPECT_FALSE(loop.post([] {})) << "posting after the loop ended must be refused";
}

TEST(GtkWindow, StartsHiddenWithItsSizeLimitsAndPlacesItsOuterCorner) {
  auto backend = make_backend();
  const std::string title = "Quillet geometry test";
  auto created = backend->create_window(main_window_config(title), [](WindowEvent&) {});
  ASSERT_TRUE(created) << created.error().message;
  auto window = *created;

  // A freshly created window is expected to be hidden and to report exactly its configured size
  // and title. The primary monitor must be 1440x900 at scale 1.
  EXPECT_EQ(window->is_visible().value_or(true), false);
  EXPECT_EQ(window->inner_size().value_or(PhysicalSize{}), (PhysicalSize{700, 820}));
  EXPECT_EQ(window->title().value_or(""), title);
  auto primary = window->primary_monitor();
  ASSERT_TRUE(primary && primary->has_value());
  EXPECT_EQ((*primary)->size, (PhysicalSize{1440, 900}));
  EXPECT_EQ((*primary)->scale_factor, 1.0);

  const std::string id = window_id(title);
  ASSERT_FALSE(id.empty());
  // The title lookup works on an unmapped window, and IsUnMapped confirms at the X level that the
  // window is hidden.
  EXPECT_NE(run_output("xwininfo -id " + id).find("IsUnMapped"), std::string::npos);

  // The position is set while hidden and applied on show; placement reaches the backend
  // asynchronously, so the test pumps until the backend reports it.
  ASSERT_TRUE(window->set_outer_position({123, 45}));
  ASSERT_TRUE(window->show());
  ASSERT_TRUE(pump_until([&] {
    return window->outer_position().value_or(PhysicalPosition{}) == PhysicalPosition{123, 45};
  }));
  EXPECT_TRUE(window->is_visible().value_or(false));
  EXPECT_EQ(xwininfo_field(id, "Absolute upper-left X"), 123);
  EXPECT_EQ(xwininfo_field(id, "Absolute upper-left Y"), 45);
  auto outer = window->outer_size();
  ASSERT_TRUE(outer);
  EXPECT_EQ(static_cast<int>(outer->width), xwininfo_field(id, "Width"));
  EXPECT_EQ(static_cast<int>(outer->height), xwininfo_field(id, "Height"));

  // What a window manager reads: size limits and the taskbar/pager opt-out.
  const std::string props = run_output("xprop -id " + id + " WM_NORMAL_HINTS _NET_WM_STATE");
  EXPECT_NE(props.find("minimum size: 560 by 560"), std::string::npos) << props;
  EXPECT_NE(props.find("maximum size: 1100 by"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << props;

  // Moving a shown window, then hiding it.
  ASSERT_TRUE(window->set_outer_position({700, 30}));
  // Waits until X itself shows the move, then checks that the backend's reading agrees.
  ASSERT_TRUE(pump_until([&] { return xwininfo_field(id, "Absolute upper-left X") == 700; }));
  EXPECT_EQ(window->outer_position().value_or(PhysicalPosition{}), (PhysicalPosition{700, 30}));
  ASSERT_TRUE(window->hide());
  ASSERT_TRUE(pump_until([&] { return run_output("xwininfo -id " + id).find("IsUnMapped") != std::string::npos; }));
  EXPECT_EQ(window->is_visible().value_or(true), false);
}

TEST(GtkWindow, CloseRequestDestroysOnlyWhenNoHandlerPreventsIt) {
  struct Case {
    bool prevent;
    bool destroyed;
  };
  // Each case uses a fresh backend, so a window destroyed in one case cannot affect the other.
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.prevent ? "prevented" : "not prevented");
    auto backend = make_backend();
    std::vector<WindowEventKind> seen;
    auto created = backend->create_window(main_window_config("Quillet close test"), [&](WindowEvent& event) {
      seen.push_back(event.kind);
      if (event.kind == WindowEventKind::CloseRequested && c.prevent) event.prevent_close();
    });
    ASSERT_TRUE(created);
    auto window = *created;
    ASSERT_TRUE(window->show());
    // The cast gives access to the underlying GtkWindow; this works only because the backend is
    // the GTK one.
    auto* gtk_window = std::dynamic_pointer_cast<qgtk::GtkWebWindow>(window)->gtk_window();
    gtk_window_close(gtk_window);  // what the window manager's close button sends
    // The first pump waits for the request. The second runs one more second, so a late Destroyed
    // event or a second CloseRequested would still be counted.
    pump_until([&] { return std::count(seen.begin(), seen.end(), WindowEventKind::CloseRequested) > 0; });
    pump_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), WindowEventKind::CloseRequested), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), WindowEventKind::Destroyed), c.destroyed ? 1 : 0);
    // Once the window is destroyed, its methods return errors; when the close is prevented, they
    // still succeed.
    EXPECT_EQ(window->is_visible().ok(), !c.destroyed);
    EXPECT_EQ(window->show().ok(), !c.destroyed);
  }
}

TEST(GtkWebView, PageCallsReachTheHandlerAndTheirAnswersReachThePage) {
  auto backend = make_backend(/*trust_local=*/true);
  EventLoop& loop = backend->loop();
  std::vector<IpcRequest> requests;
  Json report;
  std::thread answering;
  std::shared_ptr<WindowBackend> window;
  // Commands arrive in the order echo, note, report, evaluated. Only "evaluated" ends the loop
  // with status 0, so a status of 0 means all four calls arrived.
  backend->set_ipc_handler([&](IpcRequest request, IpcReply reply) {
    EXPECT_TRUE(loop.is_main_thread());
    requests.push_back(request);
    const std::string command = request.headers["shell-command"];
    if (command == "echo") {
      // Answered later from another thread, as services do.
      answering = std::thread([reply, body = request.body] {
        IpcResponse response;
        response.content_type = "application/octet-stream";
        response.body.assign(body.rbegin(), body.rend());
        response.headers["X-Echo"] = "yes";
        reply(response);
      });
    } else if (command == "note") {
      IpcResponse response;
      response.status = 201;
      response.content_type = "text/plain";
      response.headers["X-Note"] = "seen";
      response.body = {'n', 'o', 't', 'e', 'd'};
      reply(response);
    } else if (command == "report") {
      // Parsed without exceptions, so a malformed report yields a discarded value instead of
      // throwing inside the handler.
      report = Json::parse(request.body.begin(), request.body.end(), nullptr, false);
      reply(IpcResponse{});
      // A script evaluated in the page makes one more call.
      (void)window->eval(
          "fetch('ipc://localhost/x', {method: 'POST', headers: {'Shell-Command': 'evaluated'},"
          " body: location.href})");
    } else if (command == "evaluated") {
      reply(IpcResponse{});
      loop.request_exit(0);
    }
  });

  WindowConfig config = main_window_config("Quillet transport test");
  const std::string page = desktop->server->origin() + "/index.html";
  config.url = page;
  // Initialisation scripts run in the listed order before the page's own script, which
  // report["order"] expects as first, second, page.
  config.initialization_scripts = {"window.__order = ['first'];", "window.__order.push('second');"};
  // Runs in the shell's separate script world. On the page's test-message event it posts through
  // the message handler and hands the reply back as the detail of an event. messageInPageWorld
  // false shows that the page itself cannot reach the handler.
  config.shell_world_scripts = {
      "document.addEventListener('test-message', () => window.webkit.messageHandlers.ipc"
      "  .postMessage({headers: {'Shell-Command': 'note', origin: location.origin}, body: 'over message'})"
      "  .then((reply) => document.dispatchEvent(new CustomEvent('test-message-reply',"
      "                                                          {detail: JSON.stringify(reply)}))));"};
  exit_after(loop, 60);
  const int status = loop.run([&] {
    auto created = backend->create_window(config, [](WindowEvent&) {});
    ASSERT_TRUE(created) << created.error().message;
    window = *created;
  });
  // The answering thread must be joined before the std::thread is destroyed; destroying a joinable
  // thread terminates the program.
  if (answering.joinable()) answering.join();
  ASSERT_EQ(status, 0) << "the page did not finish its calls";

  ASSERT_FALSE(report.contains("error")) << report.dump();
  EXPECT_EQ(report["status"], 200);
  EXPECT_EQ(report["body"], Json::array({255, 254, 2, 1, 0}));
  EXPECT_EQ(report["echoHeader"], "yes");
  EXPECT_EQ(report["order"], Json::array({"first", "second", "page"}));
  EXPECT_EQ(report["messageInPageWorld"], false);
  EXPECT_EQ(report["messageStatus"], 201);
  EXPECT_EQ(report["messageHeader"], "seen");
  EXPECT_EQ(report["messageBody"], "noted");

  ASSERT_EQ(requests.size(), 4u);
  const IpcRequest& echo = requests[0];
  EXPECT_EQ(echo.window_label, "main");
  // page_url holds only the origin of the page, not its full URL.
  EXPECT_EQ(echo.page_url, desktop->server->origin());
  EXPECT_EQ(echo.headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(echo.body, (std::vector<uint8_t>{0, 1, 2, 254, 255}));
  const IpcRequest& note = requests[1];
  EXPECT_EQ(note.headers.at("shell-transport"), "message");
  EXPECT_EQ(note.headers.at("shell-command"), "note");
  EXPECT_EQ(note.page_url, desktop->server->origin()) << "the origin the shell's script names";
  // The origin the script put in its headers is dropped, and page_url comes from the shell's side
  // instead.
  EXPECT_FALSE(note.headers.contains("origin"));
  EXPECT_EQ(std::string(note.body.begin(), note.body.end()), "over message");
  // requests[3] is the evaluated call, whose body is the page's location.href.
  EXPECT_EQ(std::string(requests[3].body.begin(), requests[3].body.end()), page);
  EXPECT_EQ(window->current_url().value_or(""), page);
}

namespace {

Image solid_image(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
  Image image{{}, width, height};
  // Four RGBA bytes per pixel with full alpha; for example, 44x42 gives 7392 bytes.
  for (uint32_t i = 0; i < width * height; ++i) image.rgba.insert(image.rgba.end(), {r, g, b, 255});
  return image;
}

// Pixels in the lower half of `pixbuf` that are dark and opaque (the title's band).
int dark_pixels_in_lower_half(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  int count = 0;
  // Scans rows from height/2 to the last row; a height of 24 gives rows 12 to 23. Rows are
  // addressed through the rowstride because it can exceed width*channels.
  for (int y = height / 2; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      // A pixbuf without an alpha channel counts every pixel as opaque.
      const bool opaque = channels < 4 || p[3] > 128;
      if (opaque && p[0] < 60 && p[1] < 60 && p[2] < 60) ++count;
    }
  }
  return count;
}

// Pixels in the lower half of `pixbuf` that are close to white.
int white_pixels_in_lower_half(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  int count = 0;
  for (int y = height / 2; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      // Alpha is ignored here; only the three colour channels must be above 230.
      if (p[0] > 230 && p[1] > 230 && p[2] > 230) ++count;
    }
  }
  return count;
}

}  // namespace

TEST(GtkBackend, RunsOnX11WhereverTheSessionOffersIt) {
  struct Case {
    const char* wayland_display;
    const char* x11_display;
    const char* session_type;
    std::string backends;
    bool placement;
  };
  // The expectations: X11 is chosen whenever an X display name is non-empty. Wayland is chosen
  // only when there is no X display and either a Wayland display or the session type says wayland.
  // With nothing set at all, X11 is chosen. Window placement is available only on X11.
  const Case cases[] = {
      {nullptr, ":0", "x11", "x11", true},          {"wayland-0", ":0", "wayland", "x11", true},  // XWayland
      {nullptr, ":1", "wayland", "x11", true},      {"wayland-0", nullptr, "wayland", "wayland", false},
      {"wayland-0", "", nullptr, "wayland", false}, {nullptr, nullptr, "wayland", "wayland", false},
      {nullptr, nullptr, nullptr, "x11", true},  // no display at all: X11's error says so
  };
  for (const auto& c : cases) {
    const auto choice = qgtk::choose_display(c.wayland_display, c.x11_display, c.session_type);
    EXPECT_EQ(choice.gdk_backends, c.backends)
        << (c.wayland_display ? c.wayland_display : "-") << " " << (c.x11_display ? c.x11_display : "-");
    EXPECT_EQ(choice.placement_available, c.placement);
  }
}

TEST(GtkTray, ReportsPointerEventsAndOpensItsMenuOnRightPressOnly) {
  // trayer is the XEmbed tray host that the icon is embedded into.
  Child tray_host({"trayer", "--edge", "top", "--align", "center", "--widthtype", "request", "--height", "24",
                   "--SetDockType", "true", "--expand", "false"});
  // No session bus, so no StatusNotifier watcher: the XEmbed status icon is the tray.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillet-test-bus", 1);
  auto backend = make_backend();
  std::vector<TrayEvent> events;
  std::vector<std::string> chosen;
  TrayConfig config;
  config.id = "main";
  // A 44x42 red icon; its channels are far from both the dark and the white thresholds used below.
  config.icon = solid_image(44, 42, 200, 30, 30);
  config.menu =
      Menu{{{"open", "Open Quillet", true, ""}, {"reload", "↻ Reload", true, ""}, {"quit", "Quit", true, ""}}};
  // With this off, only a right press opens the menu, which the test checks for both buttons.
  config.menu_on_left_click = false;
  config.tooltip = "Quillet tray test";
  config.on_tray_event = [&](const TrayEvent& event) { events.push_back(event); };
  config.on_menu_event = [&](const std::string& id) { chosen.push_back(id); };
  auto created = backend->create_tray(config);
  ASSERT_TRUE(created) << created.error().message;
  auto selector = std::dynamic_pointer_cast<qgtk::TraySelector>(*created);
  ASSERT_TRUE(selector);
  // The form is chosen once the bus has answered (here: refused) the connection.
  ASSERT_TRUE(pump_until([&] { return selector->status_icon() != nullptr; }));
  ASSERT_FALSE(selector->uses_status_notifier());
  qgtk::GtkTray* tray = selector->status_icon();

  std::string icon;
  // Looks up the embedded icon's window by the tooltip text as its name. It is usable once it is
  // viewable, meaning it is embedded and mapped.
  ASSERT_TRUE(pump_until([&] {
    icon = window_id("Quillet tray test");
    return !icon.empty() && run_output("xwininfo -id " + icon).find("IsViewable") != std::string::npos;
  })) << "the tray host did not embed the icon";
  const int left = xwininfo_field(icon, "Absolute upper-left X"), top = xwininfo_field(icon, "Absolute upper-left Y");
  // The click target is the centre of the icon; for example, left 708 and width 24 give cx 720.
  const int cx = left + xwininfo_field(icon, "Width") / 2, cy = top + xwininfo_field(icon, "Height") / 2;
  auto clicked = [&](MouseButton button, ButtonState state) {
    return std::any_of(events.begin(), events.end(), [&](const TrayEvent& e) {
      return e.kind == TrayEventKind::Click && e.button == button && e.state == state;
    });
  };

  // --sync waits until the pointer has arrived before clicking, so the press lands on the icon.
  run_output("xdotool mousemove --sync " + std::to_string(cx) + " " + std::to_string(cy) + " click 1");
  ASSERT_TRUE(pump_until([&] { return clicked(MouseButton::Left, ButtonState::Released); }));
  pump_until([] { return false; }, std::chrono::seconds(1));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(tray->gtk_menu()))) << "a left click must not open the menu";
  // Move events are filtered out because their number varies; what remains must start Enter,
  // Press, Release.
  std::vector<std::pair<TrayEventKind, ButtonState>> sequence;
  for (const auto& e : events) {
    if (e.kind != TrayEventKind::Move) sequence.emplace_back(e.kind, e.state);
  }
  ASSERT_GE(sequence.size(), 3u);
  EXPECT_EQ(sequence[0].first, TrayEventKind::Enter);
  EXPECT_EQ(sequence[1], std::make_pair(TrayEventKind::Click, ButtonState::Pressed));
  EXPECT_EQ(sequence[2], std::make_pair(TrayEventKind::Click, ButtonState::Released));
  // The first Click is the press. It must carry the pointer's screen position and the icon's
  // top-left as its rectangle.
  const TrayEvent& press =
      *std::find_if(events.begin(), events.end(), [](const TrayEvent& e) { return e.kind == TrayEventKind::Click; });
  EXPECT_EQ(press.x, cx);
  EXPECT_EQ(press.y, cy);
  EXPECT_EQ(press.icon_rect.x, left);
  EXPECT_EQ(press.icon_rect.y, top);

  // The menu opens on the press and takes the pointer, so the release is the menu's.
  run_output("xdotool click 3");
  ASSERT_TRUE(pump_until([&] { return clicked(MouseButton::Right, ButtonState::Pressed); }));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(tray->gtk_menu())); }))
      << "a right press must open the menu";
  // Two Downs select the second item, "reload". The delay lets the menu handle each key before the
  // next one.
  run_output("xdotool key --delay 80 Down Down Return");
  ASSERT_TRUE(pump_until([&] { return !chosen.empty(); }));
  EXPECT_EQ(chosen, std::vector<std::string>{"reload"});

  // The side buttons are reported as what they are, never as the primary button.
  const auto left_releases = [&] {
    return std::count_if(events.begin(), events.end(), [](const TrayEvent& e) {
      return e.kind == TrayEventKind::Click && e.button == MouseButton::Left && e.state == ButtonState::Released;
    });
  };
  // Buttons 8 and 9 must be reported as Back and Forward; an unchanged count of left releases
  // shows that neither was reported as the primary button.
  const auto lefts_before = left_releases();
  // The pointer rests on the icon already: no --sync, which would poll some 16 s for a
  // move that never comes.
  run_output("xdotool click 8 click 9");
  ASSERT_TRUE(pump_until([&] { return clicked(MouseButton::Forward, ButtonState::Released); }));
  EXPECT_TRUE(clicked(MouseButton::Back, ButtonState::Released));
  EXPECT_EQ(left_releases(), lefts_before);

  run_output("xdotool mousemove --sync 700 600");
  // With the pointer moved well away from the icon, the last event must be Leave.
  EXPECT_TRUE(pump_until([&] { return events.back().kind == TrayEventKind::Leave; }));

  // The title is drawn into the picture: a light text on a dark band below.
  EXPECT_EQ(white_pixels_in_lower_half(tray->shown_pixbuf()), 0);
  ASSERT_TRUE(tray->set_title("42"));
  EXPECT_GT(white_pixels_in_lower_half(tray->shown_pixbuf()), 0);
  ASSERT_TRUE(tray->set_title(std::nullopt));
  EXPECT_EQ(white_pixels_in_lower_half(tray->shown_pixbuf()), 0);

  // A title of blanks (spaces, a tab, a no-break space) draws no band: the picture
  // stays the plain icon. Surrounding blanks are not drawn either.
  const int icon_dark = dark_pixels_in_lower_half(tray->shown_pixbuf());
  ASSERT_TRUE(tray->set_title("   \t\u00a0 "));
  EXPECT_EQ(dark_pixels_in_lower_half(tray->shown_pixbuf()), icon_dark);
  // Leading and trailing blanks, including an ideographic space, are trimmed; inner spaces are
  // kept.
  EXPECT_EQ(qgtk::title_for_drawing("  42 \u3000"), "42");
  EXPECT_EQ(qgtk::title_for_drawing("4 2"), "4 2");
  // Composes without a base icon at size 24: a blank title gives no dark band, and surrounding
  // spaces add no white pixels.
  auto blank = qgtk::compose_tray_picture(nullptr, " \n ", 24);
  auto spaced = qgtk::compose_tray_picture(nullptr, "  42  ", 24);
  auto plain = qgtk::compose_tray_picture(nullptr, "42", 24);
  EXPECT_EQ(dark_pixels_in_lower_half(blank.get()), 0);
  EXPECT_EQ(white_pixels_in_lower_half(spaced.get()), white_pixels_in_lower_half(plain.get()));
}

TEST(GtkTray, PropertiesSetBeforeTheBusAnswersReachTheFormItChooses) {
  // The selector asks for the session bus without waiting; whatever the program sets
  // meanwhile must be in the form built from the answer (here: no bus, the status icon).
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillet-test-bus", 1);
  auto backend = make_backend();
  TrayConfig config;
  config.id = "early";
  config.icon = solid_image(44, 42, 200, 30, 30);
  config.menu = Menu{{{"open", "Open Quillet", true, ""}}};
  auto created = backend->create_tray(config);
  ASSERT_TRUE(created) << created.error().message;
  auto selector = std::dynamic_pointer_cast<qgtk::TraySelector>(*created);
  ASSERT_TRUE(selector);
  // Right after create_tray no form exists yet, so the set_* calls below must be held and applied
  // later.
  ASSERT_EQ(selector->status_icon(), nullptr) << "the form waits for the bus's answer";

  ASSERT_TRUE(selector->set_icon(solid_image(44, 42, 30, 30, 200)));
  ASSERT_TRUE(selector->set_menu(Menu{{{"open", "Open Quillet", true, ""}, {"quit", "Quit", true, ""}}}));
  ASSERT_TRUE(selector->set_visible(false));
  // Three bytes against the 44*42*4 expected are refused, and the refusal does not replace the
  // blue icon set just before.
  auto refused = selector->set_icon(Image{{1, 2, 3}, 44, 42});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the tray icon's pixels do not match its size");

  ASSERT_TRUE(pump_until([&] { return selector->status_icon() != nullptr; }));
  qgtk::GtkTray* tray = selector->status_icon();
  GdkPixbuf* shown = tray->shown_pixbuf();
  ASSERT_NE(shown, nullptr);
  // Blue above red in the first pixel shows that the later set_icon won.
  const guchar* pixel = gdk_pixbuf_get_pixels(shown);
  EXPECT_GT(pixel[2], pixel[0]) << "the icon set last (blue), not the first (red)";
  // gtk_container_get_children returns a new list, which the test frees.
  GList* items = gtk_container_get_children(GTK_CONTAINER(tray->gtk_menu()));
  EXPECT_EQ(g_list_length(items), 2u);
  g_list_free(items);
  // GtkStatusIcon is deprecated in GTK 3; the warning is suppressed around the getter only.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  EXPECT_FALSE(gtk_status_icon_get_visible(tray->gtk_status_icon()));
  G_GNUC_END_IGNORE_DEPRECATIONS
}
