// Launch at login: the launch agent property list byte for byte (and as Python's
// plistlib reads it), the desktop entry's Exec quoting as GLib reads it back, and the
// commands against a temporary home folder.

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "app/services/autostart/autostart.hpp"
#include "platform/autostart/autostart.hpp"
#include "support/command_output.hpp"
#include "support/service_calls.hpp"

namespace quillet::app::services::autostart {
namespace {

using namespace quillet::testing;

// The umask can only be read by setting it, so 022 is set briefly and the old mask restored at
// once.
mode_t current_umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// Runs `command` through the shell and returns what it printed.
std::string output_of(const std::string& command) { return quillet::testing::command_output(command); }

TEST(LaunchAgentTest, PropertyListIsByteExact) {
  // The whole text is compared, indentation and the single-line array included.
  EXPECT_EQ(platform::launch_agent_plist("Quillet", {"/Applications/Quillet.app/Contents/MacOS/Quillet"}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "  <dict>\n"
            "  <key>Label</key>\n"
            "  <string>Quillet</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array><string>/Applications/Quillet.app/Contents/MacOS/Quillet</string></array>\n"
            "  <key>RunAtLoad</key>\n"
            "  <true/>\n"
            "  </dict>\n"
            "</plist>");
}

TEST(LaunchAgentTest, SpecialCharactersStayWellFormed) {
  TempDir dir;
  const std::string label = "Q&A <beta>";
  // Label and arguments carry XML-special characters and quotes that must be escaped or kept
  // literal.
  const std::vector<std::string> arguments = {"/Apps/R&D <x>/Quillet.app/Contents/MacOS/Quillet", "--a=\"b\"", "'c'"};
  const auto plist = platform::launch_agent_plist(label, arguments);
  // &, < and > become entities inside string elements.
  EXPECT_NE(plist.find("<string>Q&amp;A &lt;beta&gt;</string>"), std::string::npos);
  write_file(dir / "agent.plist", plist);
  // An independent property-list reader must get the values back unchanged.
  const auto read = output_of(
      "python3 -c 'import json, plistlib, sys; "
      "print(json.dumps(plistlib.load(open(sys.argv[1], \"rb\")), sort_keys=True))' " +
      (dir / "agent.plist").string());
  // Empty output means the reader printed nothing, for example on a parse error.
  ASSERT_FALSE(read.empty()) << "python3 plistlib could not read the file";
  // The JSON form of what plistlib read must equal the inputs, the boolean included.
  EXPECT_EQ(Json::parse(read), (Json{{"Label", label}, {"ProgramArguments", arguments}, {"RunAtLoad", true}}));
}

TEST(LaunchAgentTest, FolderIsCreatedOneLevelOnly) {
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  auto entry = platform::launch_agent_file("Quillet", {"/bin/true"});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->file, home / "Library/LaunchAgents/Quillet.plist");

  // Only the last folder level is created: with Library missing, the write fails with the system's
  // ENOENT text.
  auto without_library = platform::write_autostart_file(*entry);
  ASSERT_FALSE(without_library);
  EXPECT_EQ(without_library.error().message, "No such file or directory");

  std::filesystem::create_directory(home / "Library");
  ASSERT_TRUE(platform::write_autostart_file(*entry));
  EXPECT_EQ(read_file(entry->file), platform::launch_agent_plist("Quillet", {"/bin/true"}));
  struct stat folder {};
  struct stat file {};
  ASSERT_EQ(::stat(entry->folder.c_str(), &folder), 0);
  ASSERT_EQ(::stat(entry->file.c_str(), &file), 0);
  // The folder gets 0777 and the file 0666, each less the umask; under umask 022 that is 0755 and
  // 0644.
  EXPECT_EQ(folder.st_mode & 07777, 0777 & ~current_umask());
  EXPECT_EQ(file.st_mode & 07777, 0666 & ~current_umask());
}

// What a desktop-entry reader gets back from Exec=: GLib's key-file string unescaping,
// the field-code pass for "%%", then its shell-style unquoting.
std::vector<std::string> read_back_exec(const std::string& entry) {
  // Returns an empty vector when the entry fails to load or Exec fails to parse.
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> argv;
  if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    std::string expanded;
    // Copies each character and skips the second % of a %% pair, so %%u becomes %u; the null check
    // covers a missing Exec key.
    for (const char* c = exec; c != nullptr && *c != '\0'; ++c) {
      expanded += *c;
      if (c[0] == '%' && c[1] == '%') ++c;
    }
    gchar** parsed = nullptr;
    // Shell-style parsing removes the quotes and backslash escapes the entry added.
    if (g_shell_parse_argv(expanded.c_str(), nullptr, &parsed, nullptr)) {
      for (gchar** arg = parsed; *arg != nullptr; ++arg) argv.emplace_back(*arg);
      g_strfreev(parsed);
    }
    g_free(exec);
  }
  g_key_file_free(file);
  return argv;
}

TEST(DesktopEntryTest, ExecQuotingRoundTrips) {
  struct Case {
    std::vector<std::string> argv;
    std::string exec;
  };
  // exec holds the Exec value before key-file unescaping: for the $ case the value has two
  // backslashes before $, the key-file pass turns them into one, and the shell pass then reads \$
  // inside double quotes as $. A plain path stays unquoted; a space, an empty argument or ; forces
  // quotes.
  const std::vector<Case> cases = {
      {{"/usr/bin/quillet"}, "/usr/bin/quillet"},
      {{"/opt/My App/quillet"}, "\"/opt/My App/quillet\""},
      {{"/opt/a$b/quillet"}, "\"/opt/a\\\\$b/quillet\""},
      {{"/opt/a\\b/quillet"}, "\"/opt/a\\\\\\\\b/quillet\""},
      {{"/opt/a`b\"c/quillet"}, "\"/opt/a\\\\`b\\\\\"c/quillet\""},
      {{"/opt/100%/quillet", "--x=%u"}, "/opt/100%%/quillet --x=%%u"},
      {{"/opt/it's/q", "", "a;b"}, "\"/opt/it's/q\" \"\" \"a;b\""},
      {{"/opt/new\nline/q"}, "\"/opt/new\\nline/q\""},
  };
  for (const auto& c : cases) {
    // Checks both the generated value and its round trip through a real reader.
    EXPECT_EQ(platform::desktop_exec_value(c.argv), c.exec);
    EXPECT_EQ(read_back_exec(platform::xdg_autostart_entry("Quillet", c.argv)), c.argv) << c.exec;
  }
}

class AutostartServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  std::unique_ptr<shell::App> app_with(std::optional<std::filesystem::path> program,
                                       std::string identifier = "io.quillet.test") {
    std::vector<std::unique_ptr<shell::Plugin>> plugins;
    // An empty program means the running executable is used, as the first service test shows.
    plugins.push_back(make_plugin(Settings{"Quillet", std::move(program), {}, std::move(identifier)}));
    return make_app(std::move(plugins)).app;
  }
  // Each build of the program has its own entry, named after its identifier.
  std::filesystem::path entry_file() const { return home_ / ".config/autostart/io.quillet.test.desktop"; }
  // What earlier versions wrote, a name every build shared.
  std::filesystem::path earlier_file() const { return home_ / ".config/autostart/Quillet.desktop"; }

  TempDir home_;
};

TEST_F(AutostartServiceTest, EnableWritesTheEntryOnceAndDisableRemovesIt) {
  auto app = app_with(std::nullopt);  // the running executable, as the program does it
  ASSERT_TRUE(app);
  EXPECT_EQ(call_plugin(*app, "autostart", "is_enabled"), resolved(false));
  EXPECT_EQ(call_plugin(*app, "autostart", "enable"), resolved(nullptr));
  // A second enable succeeds and still leaves one entry.
  EXPECT_EQ(call_plugin(*app, "autostart", "enable"), resolved(nullptr));

  // The entry names the resolved executable path, with symlinks followed.
  const auto self = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(read_file(entry_file()), platform::xdg_autostart_entry("Quillet", {self.string()}));
  struct stat info {};
  ASSERT_EQ(::stat(entry_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666 & ~current_umask());
  EXPECT_EQ(call_plugin(*app, "autostart", "is_enabled"), resolved(true));

  EXPECT_EQ(call_plugin(*app, "autostart", "disable"), resolved(nullptr));
  // Disable removes the file; the later second disable, with no file left, still succeeds.
  EXPECT_FALSE(std::filesystem::exists(entry_file()));
  EXPECT_EQ(call_plugin(*app, "autostart", "is_enabled"), resolved(false));
  EXPECT_EQ(call_plugin(*app, "autostart", "disable"), resolved(nullptr));
  EXPECT_FALSE(std::filesystem::exists(entry_file()));
}

TEST_F(AutostartServiceTest, ThisProgramsEntryUnderTheEarlierNameIsFoundAndMovedAway) {
  auto app = app_with("/bin/sh");
  // This earlier entry counts as this program's because its Exec names the same program as the
  // app, /bin/sh.
  const auto earlier = platform::xdg_autostart_entry("Quillet", {"/bin/sh"});
  std::filesystem::create_directories(earlier_file().parent_path());

  write_file(earlier_file(), earlier);
  EXPECT_EQ(call_plugin(*app, "autostart", "is_enabled"), resolved(true));
  EXPECT_EQ(call_plugin(*app, "autostart", "disable"), resolved(nullptr));
  EXPECT_FALSE(std::filesystem::exists(earlier_file()));
  EXPECT_EQ(call_plugin(*app, "autostart", "is_enabled"), resolved(false));

  write_file(earlier_file(), earlier);
  // With an earlier entry present, enable moves it to the identifier's name instead of writing a
  // second file, so the new file equals the earlier one.
  EXPECT_EQ(call_plugin(*app, "autostart", "enable"), resolved(nullptr));
  EXPECT_FALSE(std::filesystem::exists(earlier_file()));  // one entry: no second start at login
  EXPECT_EQ(read_file(entry_file()), earlier);
  EXPECT_EQ(call_plugin(*app, "autostart", "is_enabled"), resolved(true));
}

TEST_F(AutostartServiceTest, AnotherProgramsEntryUnderTheEarlierNameIsLeftAlone) {
  // A real installation's entry, when this is a build with an identifier of its own.
  auto app = app_with("/bin/sh");
  const auto other = platform::xdg_autostart_entry("Quillet", {"/opt/Quillet/quillet-app"});
  std::filesystem::create_directories(earlier_file().parent_path());
  write_file(earlier_file(), other);
  // Its Exec names a different program, so it does not count as this build's entry and survives
  // both enable and disable.
  EXPECT_EQ(call_plugin(*app, "autostart", "is_enabled"), resolved(false));
  EXPECT_EQ(call_plugin(*app, "autostart", "enable"), resolved(nullptr));
  EXPECT_EQ(call_plugin(*app, "autostart", "disable"), resolved(nullptr));
  EXPECT_EQ(read_file(earlier_file()), other);
}

TEST_F(AutostartServiceTest, WithoutAnIdentifierTheAppNameNamesTheEntry) {
  // Empty, slash-containing and .. identifiers cannot name a file, so the app name is used
  // instead.
  for (const char* identifier : {"", "a/b", ".."}) {
    auto app = app_with("/bin/sh", identifier);
    EXPECT_EQ(call_plugin(*app, "autostart", "enable"), resolved(nullptr)) << identifier;
    EXPECT_TRUE(std::filesystem::exists(earlier_file())) << identifier;
    EXPECT_EQ(call_plugin(*app, "autostart", "disable"), resolved(nullptr)) << identifier;
    EXPECT_FALSE(std::filesystem::exists(earlier_file())) << identifier;
  }
}

TEST_F(AutostartServiceTest, AnyFileOfThatNameCountsAsEnabled) {
  auto app = app_with(std::nullopt);
  std::filesystem::create_directories(entry_file().parent_path());
  // Content is not checked: even an empty file counts.
  write_file(entry_file(), "");
  EXPECT_EQ(call_plugin(*app, "autostart", "is_enabled"), resolved(true));
}

TEST_F(AutostartServiceTest, ConfigHomeIsHonouredWhenAbsolute) {
  TempDir config;
  auto app = app_with("/bin/sh");
  ::setenv("XDG_CONFIG_HOME", (config / "nested").c_str(), 1);
  EXPECT_EQ(call_plugin(*app, "autostart", "enable"), resolved(nullptr));
  EXPECT_TRUE(std::filesystem::exists(config / "nested/autostart/io.quillet.test.desktop"));
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  EXPECT_EQ(call_plugin(*app, "autostart", "enable"), resolved(nullptr));
  EXPECT_TRUE(std::filesystem::exists(entry_file()));
}

TEST_F(AutostartServiceTest, FailuresAnswerWithTheirText) {
  // The program path must exist and be absolute; both are checked before anything is written, as
  // the next assertion shows.
  EXPECT_EQ(call_plugin(*app_with("/nonexistent/Quillet"), "autostart", "enable"),
            rejected("app path doesn't exist: /nonexistent/Quillet"));
  EXPECT_EQ(call_plugin(*app_with("."), "autostart", "enable"), rejected("app path is not absolute: ."));
  EXPECT_FALSE(std::filesystem::exists(entry_file()));

  // A folder at the entry's path makes both writing and removing fail with the system's error
  // text.
  std::filesystem::create_directories(entry_file());  // a folder where the file goes
  EXPECT_EQ(call_plugin(*app_with("/bin/sh"), "autostart", "enable"), rejected("Is a directory"));
  EXPECT_EQ(call_plugin(*app_with("/bin/sh"), "autostart", "disable"), rejected("Is a directory"));
}

}  // namespace
}  // namespace quillet::app::services::autostart
