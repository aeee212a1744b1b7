// The window-state service in a whole application lifetime on the headless backend,
// wrapped so that moving or resizing the window reports Moved / Resized back the way a
// windowing system does. Each test has its own configuration directory and identifier.

#include <gtest/gtest.h>

#include "support/dispatch.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/services/window_state/state_file.hpp"
#include "app/services/window_state/window_state.hpp"
#include "backends/headless/headless.hpp"
#include "shell/app.hpp"

namespace fs = std::filesystem;
namespace ws = quillet::app::services::window_state;
namespace shell = quillet::shell;
using quillet::Result;
using quillet::Status;
using quillet::backends::headless::HeadlessBackend;
using quillet::backends::headless::HeadlessWindow;

namespace {

// Builds an event with only its kind set; moved and resized add the position or size it reports.
shell::WindowEvent event_of(shell::WindowEventKind kind) {
  shell::WindowEvent event;
  event.kind = kind;
  return event;
}
shell::WindowEvent moved(shell::PhysicalPosition position) {
  auto event = event_of(shell::WindowEventKind::Moved);
  event.position = position;
  return event;
}
shell::WindowEvent resized(shell::PhysicalSize size) {
  auto event = event_of(shell::WindowEventKind::Resized);
  event.size = size;
  return event;
}

// Forwards to the headless window, and reports the geometry changes it makes as events.
class EchoingWindow final : public shell::WindowBackend {
 public:
  // The sink is a copy of the callback the headless window received, so echoed events reach the
  // same receiver as the window's own.
  EchoingWindow(std::shared_ptr<shell::WindowBackend> inner, std::shared_ptr<shell::WindowEventSink> sink)
      : inner_(std::move(inner)), sink_(std::move(sink)) {}
  const std::string& label() const override { return inner_->label(); }
  Result<std::optional<shell::Monitor>> primary_monitor() override { return inner_->primary_monitor(); }
  Result<std::vector<shell::Monitor>> available_monitors() override { return inner_->available_monitors(); }
  Result<std::optional<shell::Monitor>> current_monitor() override { return inner_->current_monitor(); }
  Result<double> scale_factor() override { return inner_->scale_factor(); }
  Result<shell::PhysicalSize> outer_size() override { return inner_->outer_size(); }
  Result<shell::PhysicalSize> inner_size() override { return inner_->inner_size(); }
  Result<shell::PhysicalPosition> outer_position() override { return inner_->outer_position(); }
  Result<shell::PhysicalPosition> inner_position() override { return inner_->inner_position(); }
  Result<bool> is_visible() override { return inner_->is_visible(); }
  Result<bool> is_minimized() override { return inner_->is_minimized(); }
  Result<bool> is_maximized() override { return inner_->is_maximized(); }
  Result<bool> is_decorated() override { return inner_->is_decorated(); }
  Result<bool> is_resizable() override { return inner_->is_resizable(); }
  Result<bool> is_focused() override { return inner_->is_focused(); }
  Result<bool> is_always_on_top() override { return inner_->is_always_on_top(); }
  Result<std::string> title() override { return inner_->title(); }
  // Only a successful setter echoes an event, so a call that fails reports no move, as a real
  // windowing system would not.
  Status set_outer_position(shell::PhysicalPosition p) override {
    auto status = inner_->set_outer_position(p);
    if (status) echo(moved(p));
    return status;
  }
  Status set_inner_size(shell::LogicalSize s) override {
    auto status = inner_->set_inner_size(s);
    // The logical size is turned into pixels by the headless window, so the echo reports the
    // physical inner size it now has, or 0 x 0 if that cannot be read.
    if (status) echo(resized(inner_->inner_size().value_or(shell::PhysicalSize{})));
    return status;
  }
  Status set_inner_size_physical(shell::PhysicalSize s) override {
    auto status = inner_->set_inner_size_physical(s);
    if (status) echo(resized(s));
    return status;
  }
  Status set_min_inner_size(std::optional<shell::LogicalSize> s) override { return inner_->set_min_inner_size(s); }
  Status show() override { return inner_->show(); }
  Status hide() override { return inner_->hide(); }
  Status set_focus() override { return inner_->set_focus(); }
  Status set_always_on_top(bool on) override { return inner_->set_always_on_top(on); }
  Status set_visible_on_all_workspaces(bool on) override { return inner_->set_visible_on_all_workspaces(on); }
  Status toggle_maximize() override { return inner_->toggle_maximize(); }
  Status navigate(const std::string& url) override { return inner_->navigate(url); }
  Status load_html(const std::string& html) override { return inner_->load_html(html); }
  Result<std::string> current_url() override { return inner_->current_url(); }
  Status eval(const std::string& script) override { return inner_->eval(script); }

 private:
  void echo(shell::WindowEvent event) {
    // An empty sink is skipped rather than called.
    if (*sink_) (*sink_)(event);
  }
  std::shared_ptr<shell::WindowBackend> inner_;
  std::shared_ptr<shell::WindowEventSink> sink_;
};

class EchoingBackend final : public shell::Backend {
 public:
  EchoingBackend() = default;
  shell::EventLoop& loop() override { return inner_.loop(); }
  Result<std::shared_ptr<shell::WindowBackend>> create_window(const shell::WindowConfig& config,
                                                              shell::WindowEventSink sink) override {
    // The copy is taken before the original sink is moved into the headless backend, which leaves
    // the parameter unusable.
    auto shared_sink = std::make_shared<shell::WindowEventSink>(sink);
    auto created = inner_.create_window(config, std::move(sink));
    // On failure the error is passed on as is and nothing is wrapped.
    if (!created) return created.error();
    std::shared_ptr<shell::WindowBackend> echoing = std::make_shared<EchoingWindow>(*created, shared_sink);
    // The inner windows are held for the backend's lifetime as well as by their wrappers.
    keep_alive_.push_back(*created);
    return echoing;
  }
  Result<std::shared_ptr<shell::TrayBackend>> create_tray(const shell::TrayConfig& config) override {
    return inner_.create_tray(config);
  }
  Status set_activation_policy(shell::ActivationPolicy policy) override { return inner_.set_activation_policy(policy); }
  void set_ipc_handler(shell::IpcHandler handler) override { inner_.set_ipc_handler(std::move(handler)); }

  // Gives tests direct access to the headless windows, the desktop log and the loop behind the
  // wrapper.
  HeadlessBackend& headless() { return inner_; }

 private:
  HeadlessBackend inner_;
  std::vector<std::shared_ptr<shell::WindowBackend>> keep_alive_;
};

// Collects the one answer of a command call.
class Answer final : public shell::Responder {
 public:
  void resolve(shell::Json value) override { settle({true, std::move(value)}); }
  // Byte answers are recorded only as the text "bytes", not their content.
  void resolve_bytes(shell::Bytes) override { settle({true, "bytes"}); }
  void reject(shell::Json error) override { settle({false, std::move(error)}); }
  // Lets the caller poll while it pumps the loop, instead of blocking on the future.
  bool ready() const { return ready_.load(); }
  std::pair<bool, shell::Json> get() { return future_.get(); }

 private:
  void settle(std::pair<bool, shell::Json> value) {
    // Only the first answer counts: a second set_value on a std::promise would throw.
    if (ready_.exchange(true)) return;
    promise_.set_value(std::move(value));
  }
  std::promise<std::pair<bool, shell::Json>> promise_;
  // Declared after promise_ because members initialise in declaration order.
  std::future<std::pair<bool, shell::Json>> future_ = promise_.get_future();
  std::atomic<bool> ready_{false};
};

// Two monitors side by side: the right one starts at x 1440, where the laptop's width ends, and
// spans to 3360.
const shell::Monitor kLaptop{"laptop", {0, 0}, {1440, 900}, 1.0};
const shell::Monitor kRightScreen{"right", {1440, 0}, {1920, 1080}, 1.0};

class WindowStateTest : public ::testing::Test {
 protected:
  // Each test gets a fresh directory named by process id and a counter, with XDG_CONFIG_HOME
  // pointed at it, so the service's file lands under file() and separate runs cannot see each
  // other's files.
  void SetUp() override {
    static int counter = 0;
    root_ = fs::temp_directory_path() / ("quillet-ws-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::create_directories(root_);
    // The previous value is kept so TearDown can put it back, or unset the variable if there was
    // none.
    saved_xdg_ =
        std::getenv("XDG_CONFIG_HOME") ? std::optional<std::string>(std::getenv("XDG_CONFIG_HOME")) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    identifier_ = "io.quillet.test-window-state";
  }
  void TearDown() override {
    saved_xdg_ ? ::setenv("XDG_CONFIG_HOME", saved_xdg_->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }

  // Configuration directory, then the application identifier, then the same file name the filename
  // command answers with.
  fs::path file() const { return root_ / identifier_ / ".window-state.json"; }
  void write_file(const std::string& text) {
    fs::create_directories(file().parent_path());
    // Binary mode writes the text unchanged, so byte-for-byte comparisons with read_file hold.
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read_file() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // If the file does not parse, the test fails and a default state is returned in its place.
  ws::WindowState saved_main() const {
    auto parsed = ws::parse_state_file(read_file());
    EXPECT_TRUE(parsed.ok()) << read_file();
    return parsed ? parsed->at("main") : ws::WindowState{};
  }

  struct Session {
    shell::App& app;
    EchoingBackend& backend;
    HeadlessWindow& window() { return *backend.headless().window("main"); }
    // Log entries look like main.set_outer_position(100,200); the tests match them as exact
    // strings or by prefix.
    std::vector<std::string> log() { return backend.headless().desktop()->take_log(); }
    // Both are sent through the headless window's event path, as the windowing system would, not
    // through the setters, so the service sees them as the user's changes.
    void move(int32_t x, int32_t y) { window().send(moved({x, y})); }
    void resize(uint32_t w, uint32_t h) { window().send(resized({w, h})); }
    // Calls a service command and pumps the main loop until it is answered.
    std::pair<bool, shell::Json> command(const std::string& name, shell::Json args) {
      auto answer = std::make_shared<Answer>();
      shell::Invocation call;
      call.command = "plugin:window-state|" + name;
      call.plugin = "window-state";
      call.plugin_command = name;
      call.payload = std::move(args);
      call.responder = answer;
      // If the command is not admitted, no answer will ever come, so the call returns at once
      // instead of waiting forever.
      if (!quillet::testing::dispatch_admitted(app, call)) return {false, "unknown command"};
      // Queued work is drained repeatedly, with 1 ms between passes, until the responder settles;
      // there is no time limit.
      while (!answer->ready()) {
        backend.headless().headless_loop().drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return answer->get();
    }
  };

  // One run of the program: the main window is created (and restored), `scenario` runs
  // as the setup routine, then the application quits and the exit hooks save the file.
  void run(const std::function<void(Session&)>& scenario, std::vector<shell::Monitor> monitors = {kLaptop}) {
    // A reference is kept because build takes ownership of the backend; it stays valid while the
    // app built here lives.
    auto backend = std::make_unique<EchoingBackend>();
    EchoingBackend& backend_ref = *backend;
    {
      // The desktop is set up under its mutex before the app starts. The first monitor becomes
      // primary, and failing_ lists the queries the desktop should fail, as in "outer_position".
      auto desktop = backend->headless().desktop();
      std::lock_guard lock(desktop->mutex);
      desktop->monitors = monitors;
      if (!monitors.empty()) desktop->primary = monitors.front();
      desktop->failing = failing_;
    }
    shell::Context context;
    context.identifier = identifier_;
    shell::WindowConfig main_window;
    main_window.visible = false;
    context.windows.push_back(main_window);
    shell::Builder builder;
    builder.plugin(ws::make_plugin());
    // The scenario runs inside setup, after the main window exists and any restore has been
    // issued. exit(0) then ends run, and the save happens on the way out.
    builder.setup([&](shell::App& app) -> Status {
      Session session{app, backend_ref};
      scenario(session);
      app.exit(0);
      return {};
    });
    auto app = builder.build(std::move(context), std::move(backend));
    ASSERT_TRUE(app.ok()) << app.error().message;
    // The exit code given by app.exit(0) comes back from run.
    EXPECT_EQ((*app)->run(), 0);
  }

  fs::path root_;
  std::optional<std::string> saved_xdg_;
  std::string identifier_;
  std::set<std::string> failing_;
};

bool contains(const std::vector<std::string>& log, const std::string& entry) {
  return std::find(log.begin(), log.end(), entry) != log.end();
}

const char* kSaved = R"({
  "main": {
    "width": 640,
    "height": 480,
    "x": 100,
    "y": 200,
    "prev_x": 7,
    "prev_y": 8,
    "maximized": false,
    "visible": true,
    "decorated": true,
    "fullscreen": false
  }
})";

}  // namespace

// With no file yet, the window keeps its created 700 x 820, and the file written at quit holds the
// last reported move (50, 60) and resize (720 x 500).
TEST_F(WindowStateTest, FirstStartWritesTheLastGeometryAtQuit) {
  run([](Session& s) {
    EXPECT_EQ(s.window().state().inner_size, (shell::PhysicalSize{700, 820}));  // as created
    s.move(50, 60);
    s.resize(720, 500);
  });
  EXPECT_EQ(read_file(), R"({
  "main": {
    "width": 720,
    "height": 500,
    "x": 50,
    "y": 60,
    "prev_x": 0,
    "prev_y": 0,
    "maximized": false,
    "visible": true,
    "decorated": true,
    "fullscreen": false
  }
})");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

// The restore's own set_outer_position and set_inner_size_physical are echoed back as Moved and
// Resized. They must not be recorded, so the file written at quit is byte-identical to kSaved.
TEST_F(WindowStateTest, RestoresSizeAndPositionWithoutRecordingTheRestoreAsMoves) {
  write_file(kSaved);
  run([](Session& s) {
    auto log = s.log();
    EXPECT_TRUE(contains(log, "main.set_outer_position(100,200)"));
    EXPECT_TRUE(contains(log, "main.set_inner_size_physical(640,480)"));
    EXPECT_EQ(s.window().state().outer_position, (shell::PhysicalPosition{100, 200}));
  });
  // prev_x / prev_y keep their loaded values: the restore's own moves are not the user's.
  EXPECT_EQ(read_file(), kSaved);
}

// x 2000 lies past the laptop's 1440 width, so with only the laptop the position is skipped while
// the size is still applied. The second run adds the right screen, which spans 1440 to 3360.
TEST_F(WindowStateTest, PositionOnAMonitorThatIsGoneIsLeftToTheSystem) {
  const std::string on_right_screen =
      R"({"main": {"width": 640, "height": 480, "x": 2000, "y": 100, "prev_x": 0, "prev_y": 0,
      "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})";
  write_file(on_right_screen);
  run([](Session& s) {
    auto log = s.log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& e) { return e.starts_with("main.set_outer_position"); }),
              0);
    EXPECT_TRUE(contains(log, "main.set_inner_size_physical(640,480)"));
  });
  // With the right-hand screen connected the same record is placed.
  write_file(on_right_screen);
  run([](Session& s) { EXPECT_TRUE(contains(s.log(), "main.set_outer_position(2000,100)")); }, {kLaptop, kRightScreen});
}

// A corner counts if it lies in [0, 1440) x [0, 900), with the far corner at x + 640 and y + 480.
// So x -640 puts the right corner at 0, which is inside, and x -641 puts it at -1, which is
// outside.
TEST_F(WindowStateTest, AnyCornerOnAMonitorCounts) {
  struct Case {
    int32_t x, y;
    bool placed;
  };
  // Saved window 640 x 480 against the 1440 x 900 monitor at (0, 0).
  const std::vector<Case> cases = {
      {-639, -479, true},  // only the bottom-right corner inside
      {-640, 100, true},   // right edge exactly on the left border: that corner is inside
      {-641, 100, false},  // fully left of the monitor
      {1439, 899, true},   // top-left corner on the last pixel
      {1440, 0, false},    // starts right of the monitor
      {100, -480, true},   // bottom edge on the top border
      {100, -481, false},
  };
  // Each case is a separate run with its own file; only whether that exact position was logged is
  // checked.
  for (const auto& c : cases) {
    write_file(
        R"({"main": {"width": 640, "height": 480, "x": )" + std::to_string(c.x) + R"(, "y": )" + std::to_string(c.y) +
        R"(, "prev_x": 0, "prev_y": 0, "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})");
    run([&](Session& s) {
      auto expected = "main.set_outer_position(" + std::to_string(c.x) + "," + std::to_string(c.y) + ")";
      EXPECT_EQ(contains(s.log(), expected), c.placed) << c.x << "," << c.y;
    });
  }
}

// For a maximized record the window is placed at prev_x, prev_y (300, 40), not at x, y (0, 0).
TEST_F(WindowStateTest, MaximisedRecordIsPlacedAtThePositionBeforeIt) {
  write_file(R"({"main": {"width": 640, "height": 480, "x": 0, "y": 0, "prev_x": 300, "prev_y": 40,
      "maximized": true, "visible": true, "decorated": true, "fullscreen": false}})");
  run([](Session& s) { EXPECT_TRUE(contains(s.log(), "main.set_outer_position(300,40)")); });
  // That placement was the restore's, not the user's: the place before it is not (0, 0).
  auto saved = saved_main();
  EXPECT_EQ(std::make_pair(saved.prev_x, saved.prev_y), std::make_pair(300, 40));
}

// Broken files and an all-default record count as no saved state, so no size or position is
// restored. After one move the file is rewritten with all members: the created width 700 and x 10.
TEST_F(WindowStateTest, BrokenOrDefaultFilesCountAsNoneAndAreRewrittenComplete) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"corrupt", "{\"main\": {\"width\": 640,"},
      {"not JSON at all", "\x01\x02garbage"},
      {"missing prev_x", R"({"main": {"width": 640, "height": 480, "x": 100, "y": 200, "prev_y": 0,
          "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})"},
      {"member twice", R"({"main": {"width": 640, "width": 641, "height": 480, "x": 100, "y": 200, "prev_x": 0,
          "prev_y": 0, "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})"},
      {"default state", R"({"main": {"width": 0, "height": 0, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
          "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})"},
  };
  for (const auto& entry : cases) {
    // Plain names, not structured bindings: lambdas below capture them.
    const auto& name = entry.first;
    write_file(entry.second);
    run([&](Session& s) {
      auto log = s.log();
      EXPECT_FALSE(contains(log, "main.set_inner_size_physical(640,480)")) << name;
      EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& e) { return e.starts_with("main.set_outer_position"); }),
                0)
          << name;
      s.move(10, 20);
    });
    auto saved = saved_main();
    EXPECT_EQ(saved.width, 700u) << name;  // the window's own size, recorded at creation
    EXPECT_EQ(saved.x, 10) << name;
  }
}

// Each set_outer_position is echoed as a move, so the second placement makes the first (1030, 30)
// the previous place. The final Moved to (700, 28), the same place, must not shift prev again.
TEST_F(WindowStateTest, TwoPlacementsLeaveTheLastAndThePreviousPlace) {
  run([](Session& s) {
    auto window = s.app.get_window("main");
    (void)window->set_outer_position({1030, 30});  // e.g. top right
    (void)window->set_outer_position({700, 28});   // e.g. under the tray icon
    s.move(700, 28);                               // the window system repeats the same place: not a new move
  });
  auto saved = saved_main();
  EXPECT_EQ(std::make_pair(saved.x, saved.y), std::make_pair(700, 28));
  EXPECT_EQ(std::make_pair(saved.prev_x, saved.prev_y), std::make_pair(1030, 30));
}

// Once minimized, moves and resizes are ignored, like the parked (-32000, -32000) at 160 x 28. The
// save keeps 120, 130 at 600 x 400.
TEST_F(WindowStateTest, MinimisedAtQuitKeepsTheGeometryFromBefore) {
  run([](Session& s) {
    s.move(120, 130);
    s.resize(600, 400);
    s.window().state().minimized = true;
    s.move(-32000, -32000);  // where some systems park minimised windows
    s.resize(160, 28);
  });
  auto saved = saved_main();
  EXPECT_EQ(std::make_tuple(saved.x, saved.y, saved.width, saved.height), std::make_tuple(120, 130, 600u, 400u));
}

// Only when decorated, resizable and maximized are all true is the 999 x 777 resize dropped,
// leaving the created width 700. Each other row records 999.
TEST_F(WindowStateTest, ResizesOfAMaximisedWindowAreNotRecorded) {
  struct Case {
    bool decorated, resizable, maximized;
    uint32_t expected_width;
  };
  // Only a decorated, resizable window is asked whether it is maximised.
  const std::vector<Case> cases = {
      {true, true, true, 700},
      {true, true, false, 999},
      {false, true, true, 999},
      {true, false, true, 999},
  };
  for (const auto& c : cases) {
    run([&](Session& s) {
      auto& state = s.window().state();
      state.decorated = c.decorated;
      state.resizable = c.resizable;
      state.maximized = c.maximized;
      s.resize(999, 777);
      state.maximized = false;
      state.minimized = true;  // so the refresh at quit keeps what tracking recorded
    });
    EXPECT_EQ(saved_main().width, c.expected_width) << c.decorated << c.resizable << c.maximized;
  }
}

// CloseRequested makes the service read position and size from the window itself, so it catches
// 333, 444 and 500 x 300 even though no event reported them.
TEST_F(WindowStateTest, CloseRequestRefreshesFromTheLiveWindow) {
  run([](Session& s) {
    auto& state = s.window().state();
    state.outer_position = {333, 444};  // moved without an event reaching the service
    state.inner_size = {500, 300};
    s.window().send(event_of(shell::WindowEventKind::CloseRequested));
    state.minimized = true;  // so the refresh at quit keeps what the close recorded
  });
  auto saved = saved_main();
  EXPECT_EQ(std::make_tuple(saved.x, saved.y, saved.width, saved.height), std::make_tuple(333, 444, 500u, 300u));
}

// With the outer_position query failing, the save does not go through, and the earlier file stays
// byte-identical rather than being replaced or emptied.
TEST_F(WindowStateTest, FailedSaveLeavesThePreviousFile) {
  write_file(kSaved);
  failing_ = {"outer_position"};
  run([](Session& s) { s.move(1, 2); });
  EXPECT_EQ(read_file(), kSaved);
}

// With a directory or a FIFO at the path, no main.set_ call is logged and the run ends normally.
// symlink_status, which does not follow links, then shows the same kind of entry at the path.
TEST_F(WindowStateTest, ADirectoryOrFifoAtThePathNeitherStopsNorHoldsTheProgram) {
  // Start and Quit run as usual: nothing restored, nothing thrown, no wait for a
  // writer, and what sits at the path is still there afterwards.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& entry : cases) {
    const auto& name = entry.first;
    std::error_code ignored;
    // Clears the last case's entry; the error_code overload keeps an absent path from throwing.
    fs::remove_all(file(), ignored);
    fs::create_directories(file().parent_path());
    entry.second(file());
    auto kind = fs::symlink_status(file()).type();
    run([&](Session& s) {
      auto log = s.log();
      EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& e) { return e.starts_with("main.set_"); }), 0) << name;
      s.move(10, 20);
    });
    EXPECT_EQ(fs::symlink_status(file()).type(), kind) << name;
  }
}

TEST_F(WindowStateTest, Commands) {
  run([&](Session& s) {
    // The answer is the bare file name, without any directory.
    EXPECT_EQ(s.command("filename", shell::Json::object()), std::make_pair(true, shell::Json(".window-state.json")));

    s.move(11, 22);
    // save_window_state writes the file at once, before quit, so saved_main already shows x 11.
    EXPECT_EQ(s.command("save_window_state", {{"flags", 63}}), std::make_pair(true, shell::Json(nullptr)));
    EXPECT_EQ(saved_main().x, 11);

    // Without flags the call is rejected with this exact message.
    auto missing = s.command("save_window_state", shell::Json::object());
    EXPECT_FALSE(missing.first);
    EXPECT_EQ(
        missing.second,
        "invalid args `flags` for command `save_window_state`: command save_window_state missing required key flags");

    // restore_state puts the window back where the record says, without recording that move.
    s.move(500, 500);                            // record: at (500, 500), before that (11, 22)
    s.window().state().outer_position = {1, 1};  // moved behind the service's back
    // restore_state moves the window back to the recorded (500, 500), and a label with no record
    // is rejected.
    EXPECT_EQ(s.command("restore_state", {{"label", "main"}, {"flags", 3}}),
              std::make_pair(true, shell::Json(nullptr)));
    EXPECT_EQ(s.window().state().outer_position, (shell::PhysicalPosition{500, 500}));
    EXPECT_FALSE(s.command("restore_state", {{"label", "nope"}, {"flags", 3}}).first);

    // A command the plugin does not offer is not admitted at all.
    shell::Invocation unknown;
    unknown.plugin = "window-state";
    unknown.plugin_command = "forget";
    EXPECT_FALSE(quillet::testing::dispatch_admitted(s.app, unknown));
  });
  // prev stays (11, 22) after restore_state's move and the quit, so that move was not recorded as
  // the user's.
  EXPECT_EQ(std::make_pair(saved_main().prev_x, saved_main().prev_y), std::make_pair(11, 22));
}
