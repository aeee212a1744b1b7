/*
 * Checks the application's startup path on the headless backend: building the configuration from
 * deployment values, assembling the services, the order of steps from ready through setup to quit,
 * and close and failure handling. Most tests read the backend desktop's call log, which records
 * each backend call as text, together with the plugin hooks, to assert that order. The Startup
 * fixture points HOME and XDG_CONFIG_HOME at a per-process temporary folder because run() and the
 * assembled services write files there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/window/home.hpp"
#include "support/program_harness.hpp"

namespace quillet::app {
namespace {

using backends::headless::HeadlessBackend;

// Records the service hooks the shell calls, in order.
class RecordingPlugin final : public shell::Plugin {
 public:
  // Keeps a reference, so the caller's vector must outlive this plugin and the App that owns it.
  explicit RecordingPlugin(std::vector<std::string>& log) : log_(log) {}
  std::string_view name() const override { return "recorder"; }
  Status initialize(shell::App&, const shell::Json&) override {
    log_.push_back("initialize");
    return {};
  }
  void on_window_created(shell::App&, shell::Window& window) override { log_.push_back("created " + window.label()); }
  void on_exit(shell::App&) override { log_.push_back("exit"); }

 private:
  std::vector<std::string>& log_;
};

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    // run() assembles the real services: keep their files away from the real home.
    home_ = std::filesystem::temp_directory_path() / ("quillet-startup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    // Overwrites any inherited value for the rest of the process; TearDown removes the folder but
    // does not restore the variables.
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::filesystem::path home_;
};

TEST_F(Startup, ReadyCreatesTheHiddenWindowThenSetupRunsInOrderAndQuitEndsWithZero) {
  std::vector<std::string> hooks;
  // deployment() returns this test binary's fixed values; value() assumes they are valid.
  auto config = build_app_config(deployment()).value();
  auto owned = std::make_unique<HeadlessBackend>();
  // A raw pointer is kept because the unique_ptr is moved into build(); the test uses it only
  // while app is alive.
  auto* backend = owned.get();
  shell::Builder builder;
  builder.plugin(std::make_unique<RecordingPlugin>(hooks));
  builder.on_window_event(handle_window_event);
  builder.setup([&config](shell::App& running) { return setup(running, config); });
  auto app = std::move(builder.build(to_context(config), std::move(owned)).value());
  // Only initialize runs during build; creating the window, setup and exit wait for run().
  EXPECT_EQ(hooks, std::vector<std::string>{"initialize"});

  // Posted before run(), so it executes inside the loop; choosing the tray's quit item is what
  // ends run(), and the log below shows ready and setup ran first.
  backend->loop().post([backend] { backend->tray("main")->choose("quit"); });
  EXPECT_EQ(app->run(), 0);

  auto log = backend->desktop()->take_log();
  // Exactly four calls: window, activation policy, first navigation, tray. No show call appears.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "create_window(main)");
  EXPECT_EQ(log[1], "set_activation_policy(1)");
  // The navigation appends a t= value to the configured address, so only the prefix is compared.
  EXPECT_TRUE(log[2].starts_with("main.navigate(https://app.quillet.io/app?compact=1&t=")) << log[2];
  EXPECT_EQ(log[3], "create_tray(main)");
  EXPECT_FALSE(backend->window("main")->state().visible);  // nothing on screen until asked
  EXPECT_EQ(hooks, (std::vector<std::string>{"initialize", "created main", "exit"}));
}

TEST_F(Startup, TheWindowIsDefinedAsConfigured) {
  auto config = build_app_config(deployment()).value();
  const auto& w = config.window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "https://app.quillet.io/app?compact=1");
  // The setup routine's navigation is the page's first load; the start address is
  // not loaded at creation as well.
  EXPECT_FALSE(w.load_url_on_create);
  EXPECT_EQ(w.title, "Quillet");
  EXPECT_EQ(w.inner_size, (shell::LogicalSize{700, 820}));
  EXPECT_EQ(w.min_inner_size, (shell::LogicalSize{560, 560}));
  EXPECT_EQ(w.max_inner_width, 1100);
  // Only the width has an upper bound.
  EXPECT_FALSE(w.max_inner_height.has_value());
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.skip_taskbar);
  EXPECT_TRUE(w.decorations);
  EXPECT_TRUE(w.resizable);
  ASSERT_TRUE(w.icon.has_value());
  // 4096 bytes of RGBA at four bytes per pixel is 1024 pixels.
  EXPECT_EQ(w.icon->rgba.size(), 4096u);
  EXPECT_EQ(config.updater["endpoints"], shell::Json::array({"https://app.quillet.io/updater/latest.json"}));
  // Comparing dump() output checks the exact serialised form, key order included.
  EXPECT_EQ(config.deep_link.dump(), R"({"desktop":{"schemes":["quillet"]}})");
  EXPECT_EQ(config.identifier, deployment().identifier);
}

TEST_F(Startup, TheVersionComesFromTheBuildAndMustBeSemantic) {
  auto config = build_app_config(deployment()).value();
  EXPECT_EQ(config.version, "2.3.4-test.1");  // this test binary's deployment values
  EXPECT_EQ(to_context(config).version, "2.3.4-test.1");

  // Refused in turn: empty, no patch number, a leading v, a leading zero, and a hyphen with no
  // pre-release text.
  for (const char* bad : {"", "1.0", "v1.0.0", "01.0.0", "1.0.0-"}) {
    Deployment values = deployment();
    values.version = bad;
    auto refused = build_app_config(values);
    // A failed result converts to false; streaming bad names the failing case in the report.
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, std::string("invalid version `") + bad + "`");
  }
}

// The words of the update manifest's platform keys are deployment values, checked like
// the others.
TEST_F(Startup, TheUpdatersPlatformWordsComeFromTheDeployment) {
  auto config = build_app_config(deployment()).value();
  // This test binary's deployment values.
  EXPECT_EQ(config.updater_os, "linux");
  EXPECT_EQ(config.updater_arch, "riscv64");
  EXPECT_EQ(config.updater_bundle_kind, "folder");
  // Refused: empty, an uppercase letter, a hyphen and a space; riscv64 above shows digits are
  // accepted.
  for (const char* bad : {"", "Linux", "x86-64", "a b"}) {
    Deployment values = deployment();
    values.updater_arch = bad;
    auto refused = build_app_config(values);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, std::string("invalid updater platform word `") + bad + "`");
  }
}

TEST_F(Startup, AssemblyRegistersTheEightServicesThenTheShellsOwnAndSetupNavigatesBeforeTheTray) {
  auto config = build_app_config(deployment()).value();
  std::vector<std::string> services;
  // make_services returns only the program's eight services, in registration order.
  for (const auto& service : make_services(config)) services.emplace_back(service->name());
  EXPECT_EQ(services, (std::vector<std::string>{"single-instance", "autostart", "notification", "opener", "deep-link",
                                                "updater", "process", "window-state"}));

  auto owned = std::make_unique<HeadlessBackend>();
  auto* backend = owned.get();
  auto context = to_context(config);
  // Its own single-instance socket, so no other run of this test hands over to it.
  context.identifier += "-assembly-" + std::to_string(::getpid());
  auto built = assemble(config).build(context, std::move(owned), {"quillet"});
  ASSERT_TRUE(built.ok()) << built.error().message;
  auto app = std::move(*built);
  std::vector<std::string> initialised;
  // The eight program services come first, then the shell's own, ending with the page channel.
  for (const auto& service : app->plugins()) initialised.emplace_back(service->name());
  EXPECT_EQ(initialised,
            (std::vector<std::string>{"single-instance", "autostart", "notification", "opener", "deep-link", "updater",
                                      "process", "window-state", "path", "event", "window", "webview", "app",
                                      "resources", "image", "menu", "tray", "__SHELL_CHANNEL__"}));

  std::vector<std::string> after_ready;
  // Runs inside the loop after ready and setup, so the log taken here holds only the startup
  // calls.
  backend->loop().post([&] {
    after_ready = backend->desktop()->take_log();
    // The page-command handler, then the close handler, are installed.
    shell::Invocation call;
    call.command = "set_tray_title";
    call.payload = shell::Json{{"title", "7"}};
    // true from dispatch shows the page-command handler is installed; its effect on the tray is
    // checked in the log below.
    EXPECT_TRUE(app->dispatch(call));
    backend->window("main")->state().visible = true;
    shell::WindowEvent close;
    close.kind = shell::WindowEventKind::CloseRequested;
    // The close handler must mark the close as prevented, which keeps the window alive.
    EXPECT_TRUE(backend->window("main")->send(close).close_prevented);
    // Quit comes last so run() returns only after the checks above.
    backend->tray("main")->choose("quit");
  });
  EXPECT_EQ(app->run(), 0);

  // Ready: the hidden window, then setup: accessory policy, the first navigation to a
  // fresh home address, the tray. The window is not shown.
  std::vector<std::string> steps;
  for (const auto& entry : after_ready) {
    if (entry.starts_with("create_") || entry.starts_with("set_activation") || entry.starts_with("main.navigate") ||
        entry.starts_with("main.show")) {
      // Cutting at &t= keeps the changing t value out of the comparison; entries without it stay
      // whole, since find returns npos.
      steps.push_back(entry.substr(0, entry.find("&t=")));
    }
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{"create_window(main)", "set_activation_policy(1)",
                                      "main.navigate(https://app.quillet.io/app?compact=1", "create_tray(main)"}));
  // Every page gets the transport and the core API, then the services' namespaces of
  // `__SHELL__` in their fixed order (`log` is the shell's own), then the link-click
  // handler and the web notification replacement, which add none.
  const auto& scripts = backend->window("main")->config().initialization_scripts;
  const char* in_order[] = {"const INVOKE_KEY", "defineProperty(window, '__SHELL__'",  "shell.autostart", "shell.deepLink",
                            "shell.log",          "shell.notification", "shell.opener", "shell.process",
                            "shell.updater",      "shell.windowState"};
  // Beyond the ten listed, at least two more follow: the link-click handler and the notification
  // replacement.
  ASSERT_GE(scripts.size(), std::size(in_order) + 2);
  for (std::size_t i = 0; i < std::size(in_order); ++i) {
    // Each script is identified by a substring, so position is checked, not the whole content.
    EXPECT_NE(scripts[i].find(in_order[i]), std::string::npos) << in_order[i] << " in script " << i;
  }
  auto log = backend->desktop()->take_log();
  // The page's set_tray_title call reached the tray with the title written as a JSON string.
  EXPECT_NE(std::find(log.begin(), log.end(), "tray:main.set_title(\"7\")"), log.end());
  // The close request hid the window instead of destroying it.
  EXPECT_NE(std::find(log.begin(), log.end(), "main.hide"), log.end());
  EXPECT_TRUE(backend->window("main")) << "a close request must not destroy the window";
}

TEST(HomeAddress, ComesFromTheFrontEndOriginSoADevelopmentBuildStaysOnItsServer) {
  Deployment release = deployment();
  release.release_origin = true;
  Deployment development = release;
  development.release_origin = false;
  // release_origin chooses the public origin or the local development server; the path and
  // compact=1 stay the same.
  EXPECT_EQ(home_url_of(release), "https://app.quillet.io/app?compact=1");
  EXPECT_EQ(home_url_of(development), "http://127.0.0.1:3100/app?compact=1");
  auto config = build_app_config(development).value();
  EXPECT_EQ(config.frontend_origin, "http://127.0.0.1:3100/");
  EXPECT_EQ(config.home_url, "http://127.0.0.1:3100/app?compact=1");
  EXPECT_EQ(config.window.url, config.home_url);
  // host_of drops the scheme and the port.
  EXPECT_EQ(host_of(config.home_url), "127.0.0.1");
  EXPECT_EQ(host_of(build_app_config(release).value().home_url), "app.quillet.io");
}

TEST(JoinToOrigin, ResolvesAppRelativeAddressesOnly) {
  EXPECT_EQ(join_to_origin("https://app.quillet.io/", "/app?compact=1"), "https://app.quillet.io/app?compact=1");
  EXPECT_EQ(join_to_origin("http://127.0.0.1:3100/", "/app?compact=1"), "http://127.0.0.1:3100/app?compact=1");
  // An absolute address is returned unchanged instead of being joined to the origin.
  EXPECT_EQ(join_to_origin("https://app.quillet.io/", "https://other.test/x"), "https://other.test/x");
}

TEST_F(Startup, ACloseRequestHidesTheWindowAndKeepsItAlive) {
  // The default Harness supplies a main window, which h.window() returns.
  testing::Harness h;
  h.window()->state().visible = true;
  shell::WindowEvent close;
  close.kind = shell::WindowEventKind::CloseRequested;
  auto event = h.window()->send(close);
  EXPECT_TRUE(event.close_prevented);
  EXPECT_FALSE(h.window()->state().visible);
  EXPECT_TRUE(h.app->get_window("main"));
  // Any other event kind passes through without preventing a close.
  shell::WindowEvent focus;
  focus.kind = shell::WindowEventKind::Focused;
  auto other = h.window()->send(focus);
  EXPECT_FALSE(other.close_prevented);
}

TEST_F(Startup, SetupWithoutTheMainWindowStillBuildsTheTray) {
  // With no window, setup skips the navigation but still sets the policy and creates the tray.
  testing::Harness h(/*with_window=*/false, /*with_tray=*/false);
  ASSERT_TRUE(setup(*h.app, h.config).ok());
  EXPECT_EQ(h.log(), (std::vector<std::string>{"set_activation_policy(1)", "create_tray(main)"}));
}

TEST_F(Startup, FatalFailuresExitWith101AndTheirMessage) {
  // EXPECT_EXIT runs run() in a child process; a failing backend factory must end it with code 101
  // and the message on stderr.
  EXPECT_EXIT(run(deployment(), {"quillet"}, [] { return Result<std::unique_ptr<shell::Backend>>(Error{"no display"}); }),
              ::testing::ExitedWithCode(101), "error while running application: no display");

  EXPECT_EXIT(run(deployment(), {"quillet"},
                  [] {
                    auto backend = std::make_unique<HeadlessBackend>();
                    // failing makes the named desktop call return an error, here creating the
                    // window during ready.
                    backend->desktop()->failing.insert("create_window");
                    return Result<std::unique_ptr<shell::Backend>>(std::move(backend));
                  }),
              ::testing::ExitedWithCode(101), "Failed to setup app: create_window failed");

  EXPECT_EXIT(run(deployment(), {"quillet"},
                  [] {
                    auto backend = std::make_unique<HeadlessBackend>();
                    // Here tray creation fails inside setup, which run() also treats as fatal.
                    backend->desktop()->failing.insert("create_tray");
                    return Result<std::unique_ptr<shell::Backend>>(std::move(backend));
                  }),
              ::testing::ExitedWithCode(101), "Failed to setup app: create_tray failed");
}

TEST(Builder, AServiceThatFailsToInitialiseFailsTheBuild) {
  class Failing final : public shell::Plugin {
   public:
    std::string_view name() const override { return "failing"; }
    // build() stops at this plugin and returns its message unchanged.
    Status initialize(shell::App&, const shell::Json&) override { return Error{"cannot start"}; }
  };
  shell::Builder builder;
  builder.plugin(std::make_unique<Failing>());
  auto app = builder.build(shell::Context{}, std::make_unique<HeadlessBackend>());
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error().message, "cannot start");
}

}  // namespace
}  // namespace quillet::app
