// The access engine with Quillet's compiled-in table: every decision of a page call.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "app/bridge/access/access_table.hpp"
#include "support/program_access.hpp"
#include "shell/access/access.hpp"
#include "shell/access/invoke_key.hpp"

namespace quillet::shell::access {
namespace {

constexpr std::string_view kWebHost = "app.quillet.io";
constexpr std::string_view kPreviewHost = "preview.quillet.io";
// The query string plays no part in matching; the grant checks use the page's scheme, host and
// port.
constexpr std::string_view kHome = "https://app.quillet.io/app?compact=1&t=1700000000";
constexpr std::string_view kPreview = "https://preview.quillet.io/app?compact=1";

// Access control as the program assembles it for the release hosts, with the web host's HTTPS
// origin as front end and only the default served scheme ipc.
std::shared_ptr<AccessControl> release_control() {
  return testing::program_access_control(kWebHost, kPreviewHost, "https://app.quillet.io/").value();
}

// Generated once, on first use, and shared by every test in this binary.
const InvokeKey& process_key() {
  static const InvokeKey key = InvokeKey::generate().value();
  return key;
}

// Sends the same key it expects, so every call made through here passes the key check and only the
// grant rules decide. The third label is fixed to "main".
Decision call(const AccessControl& control, std::string_view page, std::string_view command,
              std::string_view window = "main") {
  return control.check({command, window, "main", page, process_key().text()}, process_key().text());
}

// Flattens the Decision variant into one comparable string. Anything that is not ToService, ToApp
// or Reject is printed as drop; for example ToService{updater, check} becomes "service updater /
// check".
std::string describe(const Decision& decision) {
  if (auto* service = std::get_if<ToService>(&decision))
    return "service " + service->service + " / " + service->command;
  if (std::holds_alternative<ToApp>(decision)) return "app";
  if (auto* reject = std::get_if<Reject>(&decision)) return "reject: " + reject->message;
  return "drop";
}

// --- The table ------------------------------------------------------------------

TEST(GrantedTable, ListsExactlyTheGrantedNamesPerService) {
  // Granted command names grouped by service. The sets hold 121 names in total
  // (8+3+1+4+5+22+16+2+8+2+1+12+4+4+29), the count the size checks below require.
  const std::map<std::string, std::set<std::string>> expected = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "shell_version", "version"}},
      {"autostart", {"disable", "enable", "is_enabled"}},
      {"deep-link", {"get_current"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_size", "theme", "title"}},
  };
  std::map<std::string, std::set<std::string>> actual;
  auto table = app::build_granted_table(kWebHost, kPreviewHost, testing::program_service_access()).value();
  for (const auto& [name, entries] : table) {
    // Every key must be a service command; the shell's own commands, such as set_tray_title, get
    // no grant and are admitted by locality instead.
    ASSERT_EQ(name.rfind("plugin:", 0), 0u) << name;
    auto bar = name.find('|');
    // The offset 7 is the length of "plugin:". For "plugin:updater|check" the bar sits at 14, so
    // the service is substr(7, 7) = "updater" and the command is "check".
    actual[name.substr(7, bar - 7)].insert(name.substr(bar + 1));
  }
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(table.size(), 121u);
  // The list of names must hold exactly as many names as the table has keys.
  EXPECT_EQ(app::granted_command_names(testing::program_service_access()).size(), 121u);
}

TEST(GrantedTable, EveryNameHasLocalWebAndPreviewEntriesForMainOnly) {
  // These four names carry two triples of entries instead of one, so they have 6 entries rather
  // than 3.
  const std::set<std::string> doubled = {"plugin:opener|open_url", "plugin:process|restart",
                                         "plugin:window|inner_size", "plugin:window|scale_factor"};
  auto table = app::build_granted_table(kWebHost, kPreviewHost, testing::program_service_access()).value();
  for (const auto& [name, entries] : table) {
    const size_t copies = doubled.count(name) != 0 ? 2 : 1;
    ASSERT_EQ(entries.size(), 3 * copies) << name;
    for (size_t copy = 0; copy < copies; ++copy) {
      // Within each triple, the order is fixed: the local entry first, then the web-host pattern,
      // then the preview-host pattern.
      const auto& local = entries[3 * copy];
      const auto& web = entries[3 * copy + 1];
      const auto& preview = entries[3 * copy + 2];
      EXPECT_EQ(local.origin, GrantEntry::OriginKind::local) << name;
      ASSERT_EQ(web.origin, GrantEntry::OriginKind::remote) << name;
      ASSERT_EQ(preview.origin, GrantEntry::OriginKind::remote) << name;
      EXPECT_EQ(web.remote->components().hostname, kWebHost);
      EXPECT_EQ(preview.remote->components().hostname, kPreviewHost);
      for (const auto* entry : {&local, &web, &preview}) {
        // Each entry is limited to the window labelled main, with no webview labels and no scope.
        // This is why the settings window is rejected in CheckTest.
        EXPECT_EQ(entry->windows, std::vector<std::string>{"main"}) << name;
        EXPECT_TRUE(entry->webviews.empty()) << name;
        EXPECT_FALSE(entry->scope_id.has_value()) << name;
      }
    }
  }
}

TEST(GrantedTable, RefusedNamesAreAbsent) {
  auto table = app::build_granted_table(kWebHost, kPreviewHost, testing::program_service_access()).value();
  // Leaving a name out of the table is what rejects it from every origin. set_tray_title is absent
  // because local pages reach it without a grant.
  for (const char* name :
       {"plugin:window|show", "plugin:window|hide", "plugin:window|close", "plugin:window|set_position",
        "plugin:window|start_dragging", "plugin:window|set_always_on_top", "plugin:window|set_title",
        "plugin:webview|print", "plugin:log|log", "plugin:deep-link|register", "plugin:deep-link|unregister",
        "plugin:deep-link|is_registered", "plugin:opener|open_path", "plugin:window-state|filename",
        "plugin:window-state|restore_state", "plugin:window-state|save_window_state", "set_tray_title"})
    EXPECT_EQ(table.count(name), 0u) << name;
}

// Only opener has its scope checked here. open_url may target mailto, tel, http and https URLs,
// and nothing is denied. updater has no scope, so service_scope returns null.
TEST(GrantedTable, OpenerScopeAllowsTheFourUrlFamilies) {
  auto control = release_control();
  const ServiceScope* opener = control->service_scope("opener");
  ASSERT_NE(opener, nullptr);
  EXPECT_EQ(Json(opener->allow), Json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_TRUE(opener->deny.empty());
  EXPECT_EQ(control->service_scope("updater"), nullptr);
}

// The hosts are turned into URL patterns. A space in the host, or port 99999 (above 65535), makes
// no pattern. A front-end origin that is not a URL makes make_access_control fail.
TEST(GrantedTable, RefusesHostsThatMakeNoPattern) {
  EXPECT_FALSE(app::build_granted_table("bad host", kPreviewHost, testing::program_service_access()).ok());
  EXPECT_FALSE(app::build_granted_table(kWebHost, "h:99999", testing::program_service_access()).ok());
  EXPECT_FALSE(app::make_access_control(kWebHost, kPreviewHost, "not an origin", {}, testing::program_service_access()).ok());
}

// --- Decisions -----------------------------------------------------------------

struct DecisionCase {
  const char* page;
  const char* command;
  const char* window;
  // The expected text must match describe() exactly, including the full reject message.
  const char* expected;  // as describe() prints it
};

class CheckTest : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(CheckTest, DecidesAsTheRulesSay) {
  // Static, so the control is built once and shared by every parameterised case.
  static const auto control = release_control();
  const auto& c = GetParam();
  EXPECT_EQ(describe(call(*control, c.page, c.command, c.window)), c.expected)
      << c.command << " from " << c.page << " in " << c.window;
}

// Each row gives the page URL, the command, the window label and the expected describe() text.
// Every rejection has the form "Command <name> not allowed by ACL", whether the name is unknown,
// refused, has no bar (plugin:updater), comes from the wrong window or comes from a foreign
// origin.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckTest,
    ::testing::Values(
        // The page on the web host over HTTPS is local: own commands pass without a grant.
        DecisionCase{kHome.data(), "set_tray_title", "main", "app"},
        DecisionCase{kHome.data(), "no_such_command", "main", "app"},  // the handler answers "not found"
        DecisionCase{kHome.data(), "plugin:updater|check", "main", "service updater / check"},
        DecisionCase{kHome.data(), "plugin:window|set_size", "main", "service window / set_size"},
        DecisionCase{kHome.data(), "plugin:opener|open_url", "main", "service opener / open_url"},
        DecisionCase{kHome.data(), "plugin:window|show", "main", "reject: Command plugin:window|show not allowed by ACL"},
        DecisionCase{kHome.data(), "plugin:webview|print", "main", "reject: Command plugin:webview|print not allowed by ACL"},
        DecisionCase{kHome.data(), "plugin:log|log", "main", "reject: Command plugin:log|log not allowed by ACL"},
        DecisionCase{kHome.data(), "plugin:deep-link|register", "main",
                     "reject: Command plugin:deep-link|register not allowed by ACL"},
        DecisionCase{kHome.data(), "plugin:opener|open_path", "main",
                     "reject: Command plugin:opener|open_path not allowed by ACL"},
        DecisionCase{kHome.data(), "plugin:window-state|save_window_state", "main",
                     "reject: Command plugin:window-state|save_window_state not allowed by ACL"},
        DecisionCase{kHome.data(), "plugin:updater|no_such_command", "main",
                     "reject: Command plugin:updater|no_such_command not allowed by ACL"},
        DecisionCase{kHome.data(), "plugin:updater", "main", "reject: Command plugin:updater not allowed by ACL"},
        DecisionCase{"https://APP.quillet.io:443/other/path#x", "set_micro_mode", "main", "app"},
        // A window that is not `main` gets no service command; own commands stay local.
        DecisionCase{kHome.data(), "plugin:updater|check", "settings",
                     "reject: Command plugin:updater|check not allowed by ACL"},
        DecisionCase{kHome.data(), "set_tray_title", "settings", "app"},
        // The preview host is remote but granted the service commands.
        DecisionCase{kPreview.data(), "set_tray_title", "main", "reject: Command set_tray_title not allowed by ACL"},
        DecisionCase{kPreview.data(), "plugin:updater|check", "main", "service updater / check"},
        DecisionCase{kPreview.data(), "plugin:process|restart", "main", "service process / restart"},
        DecisionCase{kPreview.data(), "plugin:window|show", "main", "reject: Command plugin:window|show not allowed by ACL"},
        // Any other host, plain HTTP on the web host, another port: refused everything.
        DecisionCase{"https://evil.example/", "plugin:updater|check", "main",
                     "reject: Command plugin:updater|check not allowed by ACL"},
        DecisionCase{"https://evil.example/", "set_tray_title", "main", "reject: Command set_tray_title not allowed by ACL"},
        DecisionCase{"http://app.quillet.io/app", "plugin:updater|check", "main",
                     "reject: Command plugin:updater|check not allowed by ACL"},
        DecisionCase{"http://app.quillet.io/app", "set_tray_title", "main",
                     "reject: Command set_tray_title not allowed by ACL"},
        DecisionCase{"https://app.quillet.io:8443/", "set_tray_title", "main",
                     "reject: Command set_tray_title not allowed by ACL"},
        DecisionCase{"https://app.quillet.io.evil.example/", "plugin:event|listen", "main",
                     "reject: Command plugin:event|listen not allowed by ACL"},
        DecisionCase{"not a url", "plugin:event|listen", "main", "reject: Command plugin:event|listen not allowed by ACL"},
        DecisionCase{"", "set_tray_title", "main", "reject: Command set_tray_title not allowed by ACL"},
        // The channel fetch always passes the grant check.
        DecisionCase{"https://evil.example/", "plugin:__SHELL_CHANNEL__|fetch", "other",
                     "service __SHELL_CHANNEL__ / fetch"},
        // Shell-served pages are local.
        DecisionCase{"shell://localhost/index.html", "set_tray_title", "main", "app"},
        DecisionCase{"shell://localhost:9/", "plugin:updater|check", "main", "service updater / check"},
        DecisionCase{"ipc://localhost/plugin%3Aupdater%7Ccheck", "set_tray_title", "main", "app"},
        DecisionCase{"shell://elsewhere/", "set_tray_title", "main", "reject: Command set_tray_title not allowed by ACL"},
        DecisionCase{"quillet://open", "set_tray_title", "main", "reject: Command set_tray_title not allowed by ACL"}));

TEST(Locality, FollowsTheFrontEndOrigin) {
  auto development = app::make_access_control(kWebHost, kPreviewHost, "http://127.0.0.1:3100/", {"ipc"}, testing::program_service_access()).value();
  EXPECT_TRUE(development->origin_of("http://127.0.0.1:3100/app?compact=1").local);
  EXPECT_FALSE(development->origin_of("http://localhost:3100/").local);
  EXPECT_FALSE(development->origin_of("http://127.0.0.1:3101/").local);
  EXPECT_FALSE(development->origin_of("https://app.quillet.io/").local);

  // A test build's web host carries a port; its pages are local and also match the
  // remote web-host entries.
  auto local_test = app::make_access_control("127.0.0.1:47831", kPreviewHost, "https://127.0.0.1:47831/", {}, testing::program_service_access()).value();
  EXPECT_TRUE(local_test->origin_of("https://127.0.0.1:47831/app").local);
  auto table = app::build_granted_table("127.0.0.1:47831", kPreviewHost, testing::program_service_access()).value();
  // Index 1 is the web-host entry of the first triple. Because the web host here includes port
  // 47831, its pattern requires that port, so the same address without it fails.
  const auto& web_entry = table.at("plugin:updater|check")[1];
  EXPECT_TRUE(web_entry.remote->test(std::string_view("https://127.0.0.1:47831/app?compact=1")));
  EXPECT_FALSE(web_entry.remote->test(std::string_view("https://127.0.0.1/app")));
}

// A hand-made table tests resolve directly. local_entry's first list holds window-label globs and
// its second holds webview-label globs; a call passes when either label matches.
TEST(Resolve, DeniedNamesAndLabelGlobs) {
  GrantTable granted;
  granted["plugin:x|a"] = {GrantEntry::local_entry({"ma*"})};
  granted["plugin:x|b"] = {GrantEntry::local_entry({}, {"panel-*"})};
  granted["plugin:x|c"] = {GrantEntry::local_entry({"main"})};
  // The DenyTable entry overrides the grant: plugin:x|c matches window main and is still refused.
  AccessControl control(granted, DenyTable{"plugin:x|c"}, {}, Locality{});
  // A local call with no remote URL. The default CallOrigin is treated as remote, and only remote
  // entries could admit it, which this table lacks.
  CallOrigin local{true, std::nullopt};
  EXPECT_TRUE(control.resolve("plugin:x|a", "main", "", local));
  EXPECT_TRUE(control.resolve("plugin:x|a", "mast", "", local));
  EXPECT_FALSE(control.resolve("plugin:x|a", "other", "main", local));
  EXPECT_TRUE(control.resolve("plugin:x|b", "other", "panel-1", local));  // a webview glob suffices
  EXPECT_FALSE(control.resolve("plugin:x|c", "main", "main", local));     // denied wins
  EXPECT_FALSE(control.resolve("plugin:x|a", "main", "", CallOrigin{}));  // a remote call, no remote entry
}

// --- The invoke key --------------------------------------------------------------

TEST(InvokeKeyCheck, AWrongKeyIsDroppedAndTheRealKeyNeverLogged) {
  auto control = release_control();
  const std::string& key = process_key().text();
  // The wrong keys are: unrelated, empty, one character short, one character extra, and one
  // containing a newline. Each must be dropped and logged.
  for (std::string received : {std::string("wrong-key"), std::string(), key.substr(0, key.size() - 1),
                               key + "0", std::string("line\nbreak")}) {
    ::testing::internal::CaptureStderr();
    Decision decision = control->check({"set_tray_title", "main", "main", kHome, received}, key);
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::holds_alternative<Drop>(decision)) << received;
    EXPECT_EQ(logged.rfind("__SHELL_INVOKE_KEY__ expected ", 0), 0u) << logged;
    EXPECT_NE(logged.find("but received "), std::string::npos) << logged;
    // Checking every 8-character slice of the 64-character key (57 slices) catches a partial leak
    // as well as a whole one.
    for (size_t i = 0; i + 8 <= key.size(); ++i)
      ASSERT_EQ(logged.find(key.substr(i, 8)), std::string::npos) << "part of the process's key was logged: " << logged;
    // The newline inside "line\nbreak" must be escaped; otherwise this one log line would split in
    // two.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << "one line per dropped call: " << logged;
  }
  ::testing::internal::CaptureStderr();
  // The channel fetch skips the grant check but still goes through the key check, so a wrong key
  // still produces the mismatch line.
  control->check({"plugin:__SHELL_CHANNEL__|fetch", "main", "main", kHome, "nope"}, key);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("but received nope"), std::string::npos);
  // Control characters and the backslash are written as \xNN: newline becomes \x0a and backslash
  // becomes \x5c. This keeps the received text on one line and unambiguous.
  EXPECT_EQ(key_mismatch_line(key, "line\nbreak\\"),
            "__SHELL_INVOKE_KEY__ expected (this process's key, withheld from the log) but received line\\x0abreak\\x5c");
}

// Generated keys are 64 lowercase hex characters, and two calls give different keys. matches()
// needs the full text, so a 32-character prefix fails. keys_equal rejects two empty strings.
TEST(InvokeKeyCheck, KeysAreFreshHexAndCompareExactly) {
  auto first = InvokeKey::generate().value();
  auto second = InvokeKey::generate().value();
  EXPECT_EQ(first.text().size(), 64u);
  EXPECT_EQ(first.text().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first.text(), second.text());
  EXPECT_TRUE(first.matches(first.text()));
  EXPECT_FALSE(first.matches(second.text()));
  EXPECT_FALSE(first.matches(first.text().substr(0, 32)));
  EXPECT_FALSE(keys_equal("", ""));
}

TEST(Concurrency, ParallelChecksSeeTheSameTable) {
  auto control = release_control();
  std::vector<std::thread> threads;
  // Atomic, because all four threads increment it at the same time.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // The results must not change under concurrency: the preview updater call must always
        // reach the service, and set_tray_title from preview must always be rejected, across 4 ×
        // 500 pairs of checks on one shared control.
        if (!std::holds_alternative<ToService>(call(*control, kPreview, "plugin:updater|check"))) ++wrong;
        if (!std::holds_alternative<Reject>(call(*control, kPreview, "set_tray_title"))) ++wrong;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quillet::shell::access
