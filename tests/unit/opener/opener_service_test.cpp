// External links: the scope decisions, the opener's argument vectors, and the
// commands end to end with recording stand-ins for xdg-open and the file manager,
// with openers that fail, and with none at all.

#include <gtest/gtest.h>

#include "app/services/opener/opener.hpp"
#include "platform/reveal/reveal.hpp"
#include "platform/spawn/opener_command.hpp"
#include "support/service_calls.hpp"
#include "support/session_bus.hpp"

namespace quillet::app::services::opener {
namespace {

using namespace quillet::testing;

// Introspection data for a recording file manager: ShowItems with a list of URIs and a startup id.
constexpr const char* kFileManagerXml = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>)";

// Both are set once by Environment::SetUp and used by every test that reads recorded calls or the
// bus address.
TestSessionBus* bus = nullptr;
TempDir* tools = nullptr;

// One private session bus and one folder of recording tools, first on PATH, for the
// whole binary: the session bus connection and PATH are process-wide.
class Environment : public ::testing::Environment {
 public:
  // The xdg-open in tools records its calls; with tools first on PATH, the service finds it before
  // any other one.
  void SetUp() override {
    bus_ = std::make_unique<TestSessionBus>();
    bus_->make_default();
    bus = bus_.get();
    tools_ = std::make_unique<TempDir>();
    install_recording_tool(tools_->path(), "xdg-open");
    prepend_to_path(tools_->path());
    tools = tools_.get();
  }
  void TearDown() override {
    tools_.reset();
    bus_.reset();
  }

 private:
  std::unique_ptr<TestSessionBus> bus_;
  std::unique_ptr<TempDir> tools_;
};
// Registers the environment during static initialization; googletest takes ownership of it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Makes PATH hold only `dir` (no xdg-open unless the test puts one there) until the
// end of the scope.
class OnlyOnPath {
 public:
  // Saves PATH and replaces it with dir alone, so only openers installed there can be found.
  explicit OnlyOnPath(const std::filesystem::path& dir) : saved_(std::getenv("PATH")) {
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~OnlyOnPath() { ::setenv("PATH", saved_.c_str(), 1); }
  // Copying is deleted, so the saved PATH is restored exactly once.
  OnlyOnPath(const OnlyOnPath&) = delete;
  OnlyOnPath& operator=(const OnlyOnPath&) = delete;

 private:
  std::string saved_;
};

// An xdg-open that runs `body` (a shell script's lines).
void install_opener(const std::filesystem::path& dir, const std::string& body) {
  // Mode 0755 makes the script executable; the URL the service passes arrives as $1.
  write_file(dir / "xdg-open", "#!/bin/sh\n" + body + "\n", 0755);
}

// Deletes every .args file in the shared tools folder, so a test sees only the calls it made
// itself.
void forget_recorded_calls() {
  for (const auto& entry : std::filesystem::directory_iterator(tools->path())) {
    if (entry.path().extension() == ".args") std::filesystem::remove(entry.path());
  }
}

// A URL, the application asked for, and the exact refusal text, or empty when the URL is allowed.
struct ScopeCase {
  std::string url;
  std::optional<std::string> application;
  std::string error;  // empty: allowed
};

// The service scope admits only http, https, mailto and tel, with a case-sensitive scheme, and
// refuses any named application, inAppBrowser included; the refusal appends ' with' and the
// application when one was asked for, and an empty URL still gets the message, ending in a space.
TEST(OpenerScopeTest, ServiceScopeAllowsWebMailAndPhoneWithoutApplication) {
  const std::vector<ScopeCase> cases = {
      {"https://example.com/a?b#c", std::nullopt, ""},
      {"http://127.0.0.1:8080/", std::nullopt, ""},
      {"mailto:someone@example.com", std::nullopt, ""},
      {"tel:+15551234", std::nullopt, ""},
      {"file:///etc/passwd", std::nullopt, "Not allowed to open url file:///etc/passwd"},
      {"ftp://example.com/f", std::nullopt, "Not allowed to open url ftp://example.com/f"},
      {"javascript:alert(1)", std::nullopt, "Not allowed to open url javascript:alert(1)"},
      {"HTTPS://example.com/", std::nullopt, "Not allowed to open url HTTPS://example.com/"},
      {"https://example.com/", "firefox", "Not allowed to open url https://example.com/ with firefox"},
      {"https://example.com/", "inAppBrowser", "Not allowed to open url https://example.com/ with inAppBrowser"},
      {"", std::nullopt, "Not allowed to open url "},
  };
  for (const auto& c : cases) {
    auto status = check_open_url(service_scope(), c.url, c.application);
    EXPECT_EQ(status ? std::string() : status.error().message, c.error) << c.url;
  }
}

TEST(OpenerScopeTest, DenyWinsAndApplicationRulesApply) {
  Scope scope;
  scope.allow = {{"https://*", std::monostate{}},
                 {"https://any.example/*", true},
                 {"https://never.example/*", false},
                 {"https://named.example/*", std::string("Safari")}};
  scope.deny = {{"https://evil.example/*", std::monostate{}}, {"*", std::string("Terminal")}};
  const std::vector<ScopeCase> cases = {
      {"https://ok.example/", std::nullopt, ""},
      {"https://evil.example/x", std::nullopt, "Not allowed to open url https://evil.example/x"},
      {"https://any.example/x", "Firefox", ""},
      {"https://any.example/x", std::nullopt, ""},
      {"https://never.example/x", "Firefox", "Not allowed to open url https://never.example/x with Firefox"},
      {"https://named.example/x", "Safari", ""},
      {"https://named.example/x", "safari", "Not allowed to open url https://named.example/x with safari"},
      {"https://any.example/x", "Terminal", "Not allowed to open url https://any.example/x with Terminal"},
  };
  for (const auto& c : cases) {
    auto status = check_open_url(scope, c.url, c.application);
    EXPECT_EQ(status ? std::string() : status.error().message, c.error) << c.url << " " << c.application.value_or("-");
  }
}

// On macOS inAppBrowser is dropped and plain open is used, while any other name is passed with -a;
// on Linux the URL is the only argument after xdg-open.
TEST(OpenerCommandTest, MacosOpenArguments) {
  using Argv = std::vector<std::string>;
  EXPECT_EQ(platform::macos_open_argv("https://a/", std::nullopt), (Argv{"/usr/bin/open", "https://a/"}));
  EXPECT_EQ(platform::macos_open_argv("https://a/", "inAppBrowser"), (Argv{"/usr/bin/open", "https://a/"}));
  EXPECT_EQ(platform::macos_open_argv("https://a/", "Google Chrome"),
            (Argv{"/usr/bin/open", "-a", "Google Chrome", "https://a/"}));
  EXPECT_EQ(platform::linux_open_argv("mailto:x@y"), (Argv{"xdg-open", "mailto:x@y"}));
}

// Space, '#', '%' and each byte of a non-ASCII UTF-8 character become uppercase %XX; letters,
// digits, '/', '-', '_', '.' and '~' stay as they are.
TEST(OpenerCommandTest, FileUris) {
  EXPECT_EQ(platform::file_uri("/tmp/a b/c#d%e.txt"), "file:///tmp/a%20b/c%23d%25e.txt");
  EXPECT_EQ(platform::file_uri("/home/u/r\xC3\xA9sum\xC3\xA9.pdf"), "file:///home/u/r%C3%A9sum%C3%A9.pdf");
  EXPECT_EQ(platform::file_uri("/a-b_c.d~e"), "file:///a-b_c.d~e");
}

// Each test gets a new app with the opener plugin, after the recorded calls of earlier tests are
// forgotten.
class OpenerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_recorded_calls();
    std::vector<std::unique_ptr<shell::Plugin>> plugins;
    plugins.push_back(make_plugin());
    test_ = make_app(std::move(plugins));
    ASSERT_TRUE(test_.app);
  }
  Answer call(const std::string& command, Json args) { return call_plugin(*test_.app, "opener", command, args); }

  TestApp test_;
};

// The URL holds a space, quotes and $(id); the recorded arguments must be exactly that one string,
// so nothing splits or expands it.
TEST_F(OpenerServiceTest, OpenUrlHandsTheUrlToXdgOpenAsOneArgument) {
  const std::string url = "https://example.com/a b?q=1&x=$(id)'\"";
  EXPECT_EQ(call("open_url", {{"url", url}}), resolved(nullptr));
  // The call may be recorded only after the answer comes back, so the recording is polled.
  ASSERT_TRUE(eventually([] { return recorded_calls(tools->path(), "xdg-open").size() == 1; }));
  EXPECT_EQ(recorded_calls(tools->path(), "xdg-open")[0], std::vector<std::string>{url});
}

TEST_F(OpenerServiceTest, RefusedUrlsStartNothing) {
  // Scope refusals and the missing url argument are answered before anything is started.
  EXPECT_EQ(call("open_url", {{"url", "file:///etc/passwd"}}), rejected("Not allowed to open url file:///etc/passwd"));
  EXPECT_EQ(call("open_url", {{"url", "https://example.com/"}, {"with", "firefox"}}),
            rejected("Not allowed to open url https://example.com/ with firefox"));
  EXPECT_EQ(call("open_url", Json::object()),
            rejected("invalid args `url` for command `open_url`: command open_url missing required key url"));
  EXPECT_TRUE(recorded_calls(tools->path(), "xdg-open").empty());
}

// With PATH holding only an empty folder, xdg-open cannot be found.
TEST_F(OpenerServiceTest, AMissingOpenerIsTheAnswer) {
  TempDir empty;
  OnlyOnPath only(empty.path());
  EXPECT_EQ(
      call("open_url", {{"url", "https://example.com/"}}),
      rejected("Could not open https://example.com/: xdg-open was not found (it is not installed, or not on PATH)"));
  // No file manager on the bus either: the folder cannot be shown.
  TempDir dir;
  write_file(dir / "a.txt", "a");
  // The error names the canonical folder, which reveal hands to xdg-open when no file manager is
  // on the bus.
  const auto folder = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(call("reveal_item_in_dir", {{"paths", {(dir / "a.txt").string()}}}),
            rejected("Could not open " + folder + ": xdg-open was not found (it is not installed, or not on PATH)"));
}

TEST_F(OpenerServiceTest, AnOpenerThatFailsIsTheAnswer) {
  struct Case {
    std::string script;
    Answer answer;
  };
  const std::string url = "https://example.com/";
  // Exit statuses 3 and 4 get their own texts, any other non-zero status is reported by number,
  // and death by a signal by the signal's number.
  const std::vector<Case> cases = {
      {"exit 0", resolved(nullptr)},
      // What xdg-open does on a desktop with no browser set up.
      {"echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3",
       rejected("Could not open " + url + ": xdg-open: no application is set up to open it (exit status 3)")},
      {"exit 4", rejected("Could not open " + url + ": xdg-open: the application failed to open it (exit status 4)")},
      {"exit 9", rejected("Could not open " + url + ": xdg-open ended with exit status 9")},
      {"kill -KILL $$", rejected("Could not open " + url + ": xdg-open was ended by signal 9")},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Each case gets its own folder, and PATH is restored at the end of each pass.
    install_opener(dir.path(), c.script);
    OnlyOnPath only(dir.path());
    EXPECT_EQ(call("open_url", {{"url", url}}), c.answer) << c.script;
  }
}

TEST(OpenerWatchTest, AnOpenerStillRunningWhenTheWatchEndsCountsAsOpened) {
  // Like xdg-open running a browser in the foreground: it is left running, detached.
  TempDir dir;
  install_opener(dir.path(), "exec /bin/sleep 3");
  OnlyOnPath only(dir.path());
  // A 100 ms watch: the sleeping opener is still running when the watch ends, which counts as
  // success.
  EXPECT_TRUE(platform::run_opener({"xdg-open", "https://example.com/"}, "https://example.com/",
                                   std::chrono::milliseconds(100)));
  // One that fails after the watch is over cannot be known.
  install_opener(dir.path(), "/bin/sleep 1; exit 3");
  // The script now exits 3 only after a second, past the 100 ms watch, so the failure goes unseen
  // and the result is still success.
  EXPECT_TRUE(platform::run_opener({"xdg-open", "https://example.com/"}, "https://example.com/",
                                   std::chrono::milliseconds(100)));
}

TEST_F(OpenerServiceTest, RevealFailsWithTheSystemsTextForAMissingPath) {
  TempDir dir;
  write_file(dir / "there.txt", "x");
  // Checking stops at the missing path with the system's error text, and nothing is opened for the
  // existing one.
  EXPECT_EQ(call("reveal_item_in_dir", {{"paths", {(dir / "there.txt").string(), (dir / "gone.txt").string()}}}),
            rejected((dir / "gone.txt").string() + ": No such file or directory"));
  EXPECT_EQ(call("reveal_item_in_dir", {{"paths", "/tmp"}}).ok, false);  // not an array
  EXPECT_TRUE(recorded_calls(tools->path(), "xdg-open").empty());
}

TEST_F(OpenerServiceTest, RevealShowsCanonicalItemsThroughTheFileManager) {
  // A file manager that records ShowItems calls; its handler returns nullptr for every call.
  RecordingBusService file_manager(bus->address(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                   kFileManagerXml, [](const std::string&) { return nullptr; });
  TempDir dir;
  std::filesystem::create_directory(dir / "real folder");
  write_file(dir / "real folder" / "a b.txt", "a");
  write_file(dir / "real folder" / "c.txt", "c");
  std::filesystem::create_directory_symlink(dir / "real folder", dir / "link");
  const auto real = std::filesystem::canonical(dir / "real folder");

  // One path goes through a symlink and one through '.', so the check below shows both were
  // resolved to the real folder.
  EXPECT_EQ(call("reveal_item_in_dir",
                 {{"paths", {(dir / "link" / "a b.txt").string(), (dir / "real folder" / "." / "c.txt").string()}}}),
            resolved(nullptr));

  auto calls = file_manager.wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "ShowItems");
  gchar* printed = g_variant_print(calls[0].parameters, FALSE);
  const std::string folder_uri = platform::file_uri(real);
  // Both items arrive in one ShowItems call as percent-encoded file URIs under the canonical
  // folder, with an empty startup id.
  EXPECT_EQ(std::string(printed), "(['" + folder_uri + "/a%20b.txt', '" + folder_uri + "/c.txt'], '')");
  g_free(printed);
  // The file manager took the request, so xdg-open was not run.
  EXPECT_TRUE(recorded_calls(tools->path(), "xdg-open").empty());
}

TEST_F(OpenerServiceTest, RevealWithoutFileManagerOpensTheFolder) {
  TempDir dir;
  write_file(dir / "a.txt", "a");
  write_file(dir / "b.txt", "b");
  EXPECT_EQ(call("reveal_item_in_dir", {{"paths", {(dir / "a.txt").string(), (dir / "b.txt").string()}}}),
            resolved(nullptr));
  // Two items in one folder give a single xdg-open call on their canonical parent folder.
  ASSERT_TRUE(eventually([] { return recorded_calls(tools->path(), "xdg-open").size() == 1; }));
  EXPECT_EQ(recorded_calls(tools->path(), "xdg-open")[0],
            std::vector<std::string>{std::filesystem::canonical(dir.path()).string()});
}

TEST_F(OpenerServiceTest, OpenPathIsNotACommandOfTheService) {
  // open_path is not offered by the service, so it is rejected as not found.
  EXPECT_EQ(call("open_path", {{"path", "/etc"}}), rejected("not found"));
}

}  // namespace
}  // namespace quillet::app::services::opener
