// Process control: exit through the normal exit path (exit hooks first), restart
// relaunching the bundle's current executable with the same arguments, and the
// Info.plist rules.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/services/process/process.hpp"
#include "app/services/window_state/window_state.hpp"
#include "platform/spawn/spawn.hpp"
#include "support/service_calls.hpp"

namespace quillet::app::services::process {
namespace {

using namespace quillet::testing;

// Writes a state file when the app exits, so a relaunched script can tell whether the
// exit hooks ran before it started.
class StateFileWriter final : public shell::Plugin {
 public:
  explicit StateFileWriter(std::filesystem::path file) : file_(std::move(file)) {}
  std::string_view name() const override { return "window-state"; }
  // The bundle script only checks that this file exists, so finding it when the relaunched child
  // starts shows the exit hooks had already run.
  void on_exit(shell::App&) override { write_file(file_, "{\"main\":{}}"); }

 private:
  std::filesystem::path file_;
};

// Registers the process plugin built from settings ahead of the state writer, and passes args as
// the app's command line.
TestApp app_with(Settings settings, const std::filesystem::path& state_file, std::vector<std::string> args) {
  std::vector<std::unique_ptr<shell::Plugin>> plugins;
  plugins.push_back(make_plugin(std::move(settings)));
  plugins.push_back(std::make_unique<StateFileWriter>(state_file));
  return make_app(std::move(plugins), std::move(args));
}

// Posting the call onto the loop delays it until run() is going. The absence check there therefore
// shows nothing was written at build time, and the file found afterwards was written during the
// exit itself.
TEST(ProcessExitTest, ExitEndsTheLoopWithTheCodeAfterTheStateIsWritten) {
  // The real window-state service, writing under a temporary configuration folder.
  TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  // Expected location: the configuration folder set through the environment above, then an app
  // folder, then the window-state file.
  const auto state_file = config / "io.quillet.app/.window-state.json";
  auto context = test_context();
  // A single window with default settings; the final assertion expects its saved state under
  // "main".
  context.windows.push_back(shell::WindowConfig{});  // "main"
  std::vector<std::unique_ptr<shell::Plugin>> plugins;
  plugins.push_back(make_plugin());
  plugins.push_back(window_state::make_plugin());
  auto test = make_app(std::move(plugins), {"quillet"}, std::move(context));
  ASSERT_TRUE(test.app);

  auto responder = std::make_shared<RecordingResponder>();
  test.app->loop().post([&] {
    EXPECT_FALSE(std::filesystem::exists(state_file));
    quillet::testing::dispatch_admitted(*test.app, plugin_call("process", "exit", {{"code", 3}}, responder));
  });
  EXPECT_EQ(test.app->run(), 3);
  // The exit call is still answered, with null, although the loop ends.
  EXPECT_EQ(responder->current(), resolved(nullptr));
  ASSERT_TRUE(std::filesystem::exists(state_file));
  EXPECT_TRUE(Json::parse(read_file(state_file)).contains("main"));
}

// Accepted codes are the signed 32-bit range, and one past either end is an invalid value. Null
// counts as a missing key, while strings, fractions and booleans are type errors.
TEST(ProcessExitTest, CodeMustBeAnI32) {
  struct Case {
    Json args;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{{"code", 0}}, ""},
      {{{"code", -2147483648LL}}, ""},
      {{{"code", 2147483647}}, ""},
      {Json::object(), "invalid args `code` for command `exit`: command exit missing required key code"},
      {{{"code", nullptr}}, "invalid args `code` for command `exit`: command exit missing required key code"},
      {{{"code", "3"}}, "invalid args `code` for command `exit`: invalid type: string \"3\", expected i32"},
      {{{"code", 3.5}}, "invalid args `code` for command `exit`: invalid type: floating point `3.5`, expected i32"},
      {{{"code", true}}, "invalid args `code` for command `exit`: invalid type: boolean `true`, expected i32"},
      {{{"code", 2147483648LL}},
       "invalid args `code` for command `exit`: invalid value: integer `2147483648`, expected i32"},
      {{{"code", -2147483649LL}},
       "invalid args `code` for command `exit`: invalid value: integer `-2147483649`, expected i32"},
  };
  // A fresh app per case keeps an accepted case's exit request from showing up in a later case's
  // check.
  for (const auto& c : cases) {
    TempDir dir;
    auto test = app_with({}, dir / "state.json", {"quillet"});
    auto answer = call_plugin(*test.app, "process", "exit", c.args);
    EXPECT_EQ(answer, c.error.empty() ? resolved(nullptr) : rejected(c.error)) << c.args.dump();
    // Only an accepted code may leave the headless loop with an exit request.
    EXPECT_EQ(test.backend->headless_loop().exit_requested(), c.error.empty()) << c.args.dump();
  }
}

// An application bundle whose Info.plist names `executable`, with that executable a
// script recording its arguments and whether the state file was already written.
std::filesystem::path make_bundle(const TempDir& dir, const std::string& plist_name, const std::string& file_name) {
  const auto macos = dir / "Quillet.app/Contents/MacOS";
  std::filesystem::create_directories(macos);
  // The executable name is inserted into the XML as written, so entity text such as &amp; reaches
  // the plist reader undecoded.
  write_file(dir / "Quillet.app/Contents/Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
             "  <key>CFBundleName</key>\n  <string>Quillet</string>\n"
             "  <key>CFBundleExecutable</key>\n  <string>" +
                 plist_name + "</string>\n</dict>\n</plist>\n");
  // The script writes to a .tmp file and then renames it, so a poller never reads partial output.
  // Its first line is "state-saved" only if the state file existed when it started, then one line
  // per argument. Mode 0755 makes it runnable.
  write_file(macos / file_name,
             "#!/bin/sh\n"
             "out=\"" +
                 (dir / "relaunched").string() +
                 "\"\n"
                 "{ [ -f \"" +
                 (dir / "state.json").string() +
                 "\" ] && echo state-saved; "
                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$out.tmp\"\n"
                 "mv \"$out.tmp\" \"$out\"\n",
             0755);
  return macos;
}

// The configured executable Quillet does not exist. The plist names Quillet Next &amp; Co, which
// decodes to the file actually present, so a relaunch that succeeds must have gone through the
// plist.
TEST(ProcessRestartTest, RelaunchesTheRenamedExecutableAfterTheExitHooks) {
  TempDir dir;
  const auto macos = make_bundle(dir, "Quillet Next &amp; Co", "Quillet Next & Co");
  // The first argument stands in the program path position and is not passed on. The rest,
  // including one with a space and an empty one, must arrive unchanged.
  auto test = app_with(Settings{macos / "Quillet"}, dir / "state.json", {"/old/path", "--flag", "two words", ""});
  ASSERT_TRUE(test.app);
  auto responder = std::make_shared<RecordingResponder>();
  test.app->loop().post(
      [&] { quillet::testing::dispatch_admitted(*test.app, plugin_call("process", "restart", Json::object(), responder)); });
  EXPECT_EQ(test.app->run(), 0);
  // The relaunched child is detached and may finish after run() returns, so its output is polled
  // for.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "relaunched"); }));
  EXPECT_EQ(lines_of(read_file(dir / "relaunched")),
            (std::vector<std::string>{"state-saved", "--flag", "two words", ""}));
  EXPECT_FALSE(responder->current().has_value());  // restart never answers
}

TEST(ProcessRestartTest, RelaunchProgramRules) {
  TempDir dir;
  const auto macos = make_bundle(dir, "quillet-2", "quillet-2");
  // Inside Contents/MacOS with an Info.plist, the plist's executable name replaces the file name,
  // even though quillet-1 itself does not exist.
  EXPECT_EQ(relaunch_program(macos / "quillet-1"), macos / "quillet-2");
  // A path outside any bundle comes back as given.
  EXPECT_EQ(relaunch_program("/usr/bin/quillet"), "/usr/bin/quillet");
  EXPECT_EQ(relaunch_program(dir / "Other/MacOS/q"), dir / "Other/MacOS/q");  // not under Contents

  TempDir no_plist;
  std::filesystem::create_directories(no_plist / "A.app/Contents/MacOS");
  // A bundle folder without an Info.plist also falls back to the given path.
  EXPECT_EQ(relaunch_program(no_plist / "A.app/Contents/MacOS/a"), no_plist / "A.app/Contents/MacOS/a");
}

// Only a non-empty string value of CFBundleExecutable counts. Named entities and decimal and hex
// character references are decoded, numeric ones into UTF-8, and whitespace between key and value
// is allowed. No name results when the value is not a string, is empty or unterminated, is ..
// alone or contains ../ parts.
TEST(ProcessRestartTest, BundleExecutableName) {
  struct Case {
    std::string plist;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"<dict><key>CFBundleExecutable</key><string>Quillet</string></dict>", "Quillet"},
      {"<key>CFBundleExecutable</key>\n\t  <string>R&amp;D &lt;1&gt; &#x51;&#117;&quot;&apos;</string>",
       "R&D <1> Qu\"'"},
      {"<key>CFBundleExecutable</key><string>caf&#233;</string>", "caf\xC3\xA9"},
      {"<key>CFBundleName</key><string>Quillet</string>", std::nullopt},
      {"<key>CFBundleExecutable</key><integer>3</integer>", std::nullopt},
      {"<key>CFBundleExecutable</key><string>../../../bin/sh</string>", std::nullopt},
      {"<key>CFBundleExecutable</key><string>..</string>", std::nullopt},
      {"<key>CFBundleExecutable</key><string></string>", std::nullopt},
      {"<key>CFBundleExecutable</key><string>unterminated", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bundle_executable_name(c.plist), c.name) << c.plist;
}

TEST(SpawnTest, DetachedChildrenGetOnlyTheStandardDescriptors) {
  TempDir dir;
  // Descriptors made by dup2 lack close-on-exec, so descriptor 50 passes through exec unless the
  // spawn closes it.
  const int leaked = ::dup2(::open("/dev/null", O_RDONLY), 50);  // no close-on-exec
  ASSERT_EQ(leaked, 50);
  const auto out = dir / "fds";
  // With sh -c, the argument after the script becomes $0, so $0 is the output path. /proc/$$/fd
  // lists the shell's own open descriptors.
  ASSERT_TRUE(platform::spawn_detached(
      {"/bin/sh", "-c", "{ [ -e /proc/$$/fd/50 ] && echo leaked || echo clean; } > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"",
       out.string()}));
  ::close(leaked);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }));
  EXPECT_EQ(read_file(out), "clean\n");
}

// A failed start reports the program as given, then the system's error text. A bare name that is
// not found also ends as No such file or directory, and an empty argument list fails too.
TEST(SpawnTest, StartFailuresCarryTheSystemsText) {
  auto missing = platform::spawn_detached({"/nonexistent/quillet"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "/nonexistent/quillet: No such file or directory");
  TempDir dir;
  write_file(dir / "not-executable", "#!/bin/sh\n", 0644);
  auto denied = platform::spawn_detached({(dir / "not-executable").string()});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message, (dir / "not-executable").string() + ": Permission denied");
  auto unknown = platform::spawn_detached({"quillet-no-such-tool"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "quillet-no-such-tool: No such file or directory");
  EXPECT_FALSE(platform::spawn_detached({}));
}

}  // namespace
}  // namespace quillet::app::services::process
