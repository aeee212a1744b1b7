/*
 * Unit tests for the home-page URL, the home trip, the tray icon and its click and menu handlers,
 * each run against a test harness. The harness keeps a log of window operations, and the tests
 * read it to check both the order of calls and the pixel positions. Click handling decides from
 * whether the window is visible and from the host of its current page: it shows the window under
 * the icon, hides it, or sends it home.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/tray/tray.hpp"
#include "app/window/home.hpp"
#include "support/program_harness.hpp"

namespace quillet::app {
namespace {

using namespace std::chrono;
using testing::Harness;

// Seconds are truncated and never negative: 1700000000900 ms gives t=1700000000, and a time before
// the epoch gives t=0. The separator is '&' when the home URL already has a query and '?' when it
// does not.
TEST(FreshHomeUrl, AppendsWholeSecondsWithTheRightSeparator) {
  const auto epoch = system_clock::time_point{};
  struct Case {
    std::string home;
    system_clock::time_point now;
    std::string expected;
  };
  const Case cases[] = {
      {"https://h/app?compact=1", epoch + milliseconds(1700000000900), "https://h/app?compact=1&t=1700000000"},
      {"https://h/app", epoch + seconds(5), "https://h/app?t=5"},
      {"https://h/app?compact=1", epoch - seconds(10), "https://h/app?compact=1&t=0"},
      {"https://h/app?compact=1", epoch, "https://h/app?compact=1&t=0"},
  };
  for (const auto& c : cases) EXPECT_EQ(fresh_home_url_for(c.home, c.now), c.expected);
}

TEST(HomeUrl, IsTheWebHostsCompactAppAndItsHostIsLowerCase) {
  // build_app_config returns a result type, and .value() assumes it succeeded for this deployment.
  auto config = build_app_config(deployment()).value();
  EXPECT_EQ(config.home_url, "https://app.quillet.io/app?compact=1");
  EXPECT_EQ(host_of(config.home_url), "app.quillet.io");
  // host_of drops the user info and the port, and lowercases the host. Inputs with no host give
  // nullopt rather than an empty string.
  EXPECT_EQ(host_of("https://User:pw@EXAMPLE.com:8080/x"), "example.com");
  EXPECT_EQ(host_of("about:blank"), std::nullopt);
  EXPECT_EQ(host_of("not a url"), std::nullopt);
}

// The navigation comes first and carries a fresh t= stamp. The window is then placed at 730,30,
// which is what show_top_right_sized gives a 700-wide window on a 1440-wide scale-1 monitor in
// placement_test.
TEST(GoHome, NavigatesOnceThenShowsTopRight) {
  Harness h;
  h.window()->state().visible = true;
  go_home(*h.app, h.config.home_url);
  auto log = h.log();
  // Only entries 0, 1, 3 and 4 are checked; the other four are still counted by this size check.
  ASSERT_EQ(log.size(), 8u);
  EXPECT_TRUE(log[0].starts_with("main.navigate(https://app.quillet.io/app?compact=1&t=")) << log[0];
  EXPECT_EQ(log[1], "main.primary_monitor");
  EXPECT_EQ(log[3], "main.set_outer_position(730,30)");
  EXPECT_EQ(log[4], "main.show");
}

// Without a "main" window, go_home returns without logging a single operation.
TEST(GoHome, WithoutTheMainWindowDoesNothing) {
  Harness h(/*with_window=*/false);
  go_home(*h.app, h.config.home_url);
  EXPECT_TRUE(h.log().empty());
}

TEST(BuildTray, CreatesTheIconWithItsMenuTooltipAndHandlers) {
  Harness h(true, false);
  ASSERT_TRUE(build_tray(*h.app, h.config).ok());
  auto tray = h.tray();
  ASSERT_TRUE(tray);
  const auto& config = tray->config();
  EXPECT_EQ(config.id, "main");
  EXPECT_EQ(config.tooltip, "Quillet");
  EXPECT_FALSE(config.icon_is_template);
  EXPECT_FALSE(config.menu_on_left_click);
  EXPECT_FALSE(config.title.has_value());
  ASSERT_TRUE(config.icon.has_value());
  // The decoded size of the built-in icon image is checked, not a size from the config.
  EXPECT_EQ(config.icon->width, 44u);
  EXPECT_EQ(config.icon->height, 42u);
  ASSERT_TRUE(config.menu.has_value());
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& item : config.menu->items) {
    EXPECT_TRUE(item.enabled);
    EXPECT_TRUE(item.accelerator.empty());
    items.emplace_back(item.id, item.label);
  }
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{{"open", "Open Quillet"},
                                                                     {"reload", "\xE2\x86\xBB Reload"},
                                                                     {"check_updates", "Check for Updates\xE2\x80\xA6"},
                                                                     {"quit", "Quit"}}));
}

// EXPECT_EXIT runs the block in a child process. The child must exit with code 101 and print text
// that matches "valid tray icon png".
TEST(BuildTray, AnUndecodableImageIsFatal) {
  // These bytes carry a GIF signature, so they cannot be decoded as PNG.
  const uint8_t not_png[] = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0};
  EXPECT_EXIT(
      {
        Harness h(true, false);
        (void)build_tray(*h.app, h.config, not_png);
      },
      ::testing::ExitedWithCode(101), "valid tray icon png");
}

TEST(BuildTray, AFailedIconCreationIsTheSetupError) {
  Harness h(true, false);
  // Naming an operation in the desktop's failing set makes the headless backend fail it.
  // build_tray must then pass that error out as its status instead of aborting.
  h.backend->desktop()->failing.insert("create_tray");
  auto status = build_tray(*h.app, h.config);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "create_tray failed");
}

// Builds a tray event at x 1300.7, y 12, which is a left click by default. The fractional x checks
// that the handler truncates before placing the window.
shell::TrayEvent click(shell::ButtonState state, shell::MouseButton button = shell::MouseButton::Left,
                       shell::TrayEventKind kind = shell::TrayEventKind::Click) {
  shell::TrayEvent event;
  event.kind = kind;
  event.button = button;
  event.state = state;
  event.x = 1300.7;
  event.y = 12;
  return event;
}

// A hidden window is always shown under the icon, whatever its page. A visible one is hidden when
// it is on the home host and sent home otherwise. A failed URL query, or a URL with no host,
// counts as on host. A failed visibility query counts as hidden.
TEST(TrayHandler, DecidesFromVisibilityAndThePagesHost) {
  enum class Outcome { ShownUnderTray, Hidden, SentHome };
  struct Case {
    const char* name;
    bool visible;
    std::string url;
    std::string failing;  // an injected query failure
    Outcome expected;
  };
  const Case cases[] = {
      {"hidden on host", false, "https://app.quillet.io/app", "", Outcome::ShownUnderTray},
      {"hidden off host keeps its page", false, "https://accounts.example.com/", "", Outcome::ShownUnderTray},
      {"visible on host", true, "https://app.quillet.io/app?compact=1", "", Outcome::Hidden},
      {"visible off host", true, "https://accounts.example.com/login", "", Outcome::SentHome},
      {"host compared byte for byte", true, "https://app.quillet.io.evil.test/", "", Outcome::SentHome},
      {"unreadable url counts as on host", true, "https://elsewhere.test/", "current_url", Outcome::Hidden},
      {"url without host counts as on host", true, "about:blank", "", Outcome::Hidden},
      {"failed visibility query counts as hidden", true, "https://app.quillet.io/", "is_visible",
       Outcome::ShownUnderTray},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.window()->state().visible = c.visible;
    h.window()->state().url = c.url;
    // With a 400-wide window on the harness monitor, showing under a click at 1300.7 clamps to
    // 1034,28, and showing top right gives 1030,30.
    h.window()->state().outer_size = {400, 500};
    // An empty name means no query is made to fail.
    if (!c.failing.empty()) h.backend->desktop()->failing.insert(c.failing);
    h.tray()->click(click(shell::ButtonState::Released));
    auto log = h.log();
    auto has = [&](const std::string& prefix) {
      return std::any_of(log.begin(), log.end(), [&](const std::string& e) { return e.starts_with(prefix); });
    };
    switch (c.expected) {
      case Outcome::ShownUnderTray:
        EXPECT_TRUE(has("main.set_outer_position(1034,28)"));
        EXPECT_FALSE(has("main.navigate"));
        EXPECT_TRUE(h.window()->state().visible);
        break;
      case Outcome::Hidden:
        EXPECT_TRUE(has("main.hide"));
        EXPECT_FALSE(has("main.show"));
        break;
      case Outcome::SentHome:
        EXPECT_TRUE(has("main.navigate(https://app.quillet.io/app?compact=1&t="));
        EXPECT_TRUE(has("main.set_outer_position(1030,30)"));
        EXPECT_FALSE(has("main.hide"));
        break;
    }
  }
}

// Only a Click event with the left button released acts. Presses, other buttons and the other
// event kinds must leave the log empty.
TEST(TrayHandler, IgnoresEverythingButALeftRelease) {
  const shell::TrayEvent ignored[] = {
      click(shell::ButtonState::Pressed),
      click(shell::ButtonState::Released, shell::MouseButton::Right),
      click(shell::ButtonState::Pressed, shell::MouseButton::Right),
      click(shell::ButtonState::Released, shell::MouseButton::Middle),
      click(shell::ButtonState::Released, shell::MouseButton::Back),
      click(shell::ButtonState::Released, shell::MouseButton::Forward),
      click(shell::ButtonState::Released, shell::MouseButton::Other),
      click(shell::ButtonState::Released, shell::MouseButton::Left, shell::TrayEventKind::DoubleClick),
      click(shell::ButtonState::Released, shell::MouseButton::Left, shell::TrayEventKind::Enter),
      click(shell::ButtonState::Released, shell::MouseButton::Left, shell::TrayEventKind::Move),
      click(shell::ButtonState::Released, shell::MouseButton::Left, shell::TrayEventKind::Leave),
  };
  Harness h;
  for (const auto& event : ignored) h.tray()->click(event);
  EXPECT_TRUE(h.log().empty());
}

// Each left release flips visibility on its own, so a second click hides the window that the first
// one showed.
TEST(TrayHandler, EachReleaseTogglesOnItsOwn) {
  Harness h;
  h.window()->state().url = "https://app.quillet.io/app";
  h.tray()->click(click(shell::ButtonState::Released));
  EXPECT_TRUE(h.window()->state().visible);
  h.tray()->click(click(shell::ButtonState::Released));
  EXPECT_FALSE(h.window()->state().visible);
}

// With has_position false, the handler falls back to the top-right placement of 1030,30 instead of
// placing the window under a click at 0,0.
TEST(TrayHandler, AClickWithoutAPositionShowsTheWindowTopRight) {
  // Some status-bar hosts report their clicks at (0, 0).
  Harness h;
  h.window()->state().url = "https://app.quillet.io/app";
  h.window()->state().outer_size = {400, 500};
  auto event = click(shell::ButtonState::Released);
  event.x = 0;
  event.y = 0;
  event.has_position = false;
  h.tray()->click(event);
  auto log = h.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "main.set_outer_position(1030,30)"), log.end());
  EXPECT_TRUE(h.window()->state().visible);
  h.tray()->click(event);
  EXPECT_FALSE(h.window()->state().visible);
}

// Each block uses a fresh harness, so every log holds only the effects of one menu choice.
TEST(MenuHandler, ActsByItemId) {
  {
    Harness h;
    h.tray()->choose("open");
    auto log = h.log();
    // "open" shows the window top right at the same spot as go_home and gives it focus.
    EXPECT_NE(std::find(log.begin(), log.end(), "main.set_outer_position(730,30)"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "main.set_focus"), log.end());
  }
  {
    Harness h;
    h.tray()->choose("reload");
    auto log = h.log();
    ASSERT_FALSE(log.empty());
    // "reload" navigates before anything else is logged.
    EXPECT_TRUE(log[0].starts_with("main.navigate(https://app.quillet.io/app?compact=1&t="));
  }
  {
    Harness h;
    h.tray()->choose("check_updates");
    auto log = h.log();
    // "check_updates" shows the window before it runs the script, so the script call is the last
    // entry.
    EXPECT_EQ(log.back(), "main.eval(window.__quilletCheckUpdates?.())");
    EXPECT_NE(std::find(log.begin(), log.end(), "main.show"), log.end());
  }
  {
    Harness h;
    // "Quit" and the empty id match no item and change nothing. Only the exact "quit" asks the
    // loop to exit.
    h.tray()->choose("Quit");  // ids compare exactly
    h.tray()->choose("");
    EXPECT_TRUE(h.log().empty());
    EXPECT_FALSE(h.backend->headless_loop().exit_requested());
    h.tray()->choose("quit");
    EXPECT_TRUE(h.backend->headless_loop().exit_requested());
  }
}

}  // namespace
}  // namespace quillet::app
