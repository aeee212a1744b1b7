// The watch over trips to the home page, on the headless backend with its own clock:
// failed or stalled trips show our unreachable page, retries back off, a tray click
// or Reload tries at once, and a page that arrives ends the watch.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/window/home_watch.hpp"
#include "support/program_harness.hpp"

namespace quillet::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class HomeWatch : public ::testing::Test {
 protected:
  testing::Harness h;

  backends::headless::HeadlessLoop& loop() { return h.backend->headless_loop(); }
  void pass(milliseconds time) {
    loop().advance(time);
    loop().drain();
  }
  shell::WindowEvent page(shell::WindowEventKind kind, std::string url) {
    shell::WindowEvent event;
    event.kind = kind;
    event.url = std::move(url);
    event.error = "Could not connect: Connection refused";
    return h.window()->send(event);
  }
  shell::WindowEvent fail(std::string url = "https://app.quillet.io/app?compact=1&t=1") {
    return page(shell::WindowEventKind::PageLoadFailed, std::move(url));
  }
  shell::WindowEvent commit(std::string url = "https://app.quillet.io/app?compact=1&t=1") {
    return page(shell::WindowEventKind::PageCommitted, std::move(url));
  }
  void go() { navigate_home(*h.app, *h.app->get_window("main"), h.config.home_url); }
  // Operations on the window since the last call, by name only.
  std::vector<std::string> ops() {
    std::vector<std::string> names;
    for (const auto& entry : h.log()) {
      if (entry.starts_with("main.navigate(https://app.quillet.io/app?compact=1&t=")) {
        names.push_back("navigate home");
      } else {
        names.push_back(entry);
      }
    }
    return names;
  }
};

TEST_F(HomeWatch, AFailedTripShowsOurPageInsteadOfTheEnginesAndRetriesWithGrowingPauses) {
  go();
  EXPECT_EQ(ops(), std::vector<std::string>{"navigate home"});
  for (int seconds_to_wait : {2, 4, 8, 16, 32, 60, 60}) {
    auto event = fail();
    EXPECT_TRUE(event.error_page_replaced);
    EXPECT_TRUE(home_unreachable());
    EXPECT_EQ(ops(), std::vector<std::string>{"main.load_html"});
    EXPECT_EQ(h.window()->state().url, "about:blank");
    EXPECT_NE(h.window()->state().html.find("can&rsquo;t reach the service"), std::string::npos);
    EXPECT_NE(h.window()->state().html.find("let left = " + std::to_string(seconds_to_wait) + ";"), std::string::npos);
    pass(seconds(seconds_to_wait) - milliseconds(1));
    EXPECT_TRUE(ops().empty()) << "retried early, before " << seconds_to_wait << " s";
    pass(milliseconds(1));
    EXPECT_EQ(ops(), std::vector<std::string>{"navigate home"}) << "after " << seconds_to_wait << " s";
  }
  commit();
  EXPECT_FALSE(home_unreachable());
  pass(seconds(120));
  EXPECT_TRUE(ops().empty());
}

TEST_F(HomeWatch, ATripThatCommitsNothingInTimeEndsOnOurPageAndLaterTripsGetMoreTime) {
  go();
  (void)ops();
  pass(seconds(5) - milliseconds(1));
  EXPECT_TRUE(ops().empty());
  pass(milliseconds(1));
  EXPECT_EQ(ops(), std::vector<std::string>{"main.load_html"});
  pass(seconds(2));
  EXPECT_EQ(ops(), std::vector<std::string>{"navigate home"});
  pass(seconds(10) - milliseconds(1));  // the second try may take twice as long
  EXPECT_TRUE(ops().empty());
  pass(milliseconds(1));
  EXPECT_EQ(ops(), std::vector<std::string>{"main.load_html"});
}

TEST_F(HomeWatch, APageThatArrivesInTimeIsLeftAlone) {
  for (const char* url : {"https://app.quillet.io/app?compact=1&t=1", "https://signin.example/login"}) {
    go();
    commit(url);
    pass(seconds(60));
    EXPECT_EQ(ops(), std::vector<std::string>{"navigate home"}) << url;
    EXPECT_FALSE(home_unreachable());
  }
}

TEST_F(HomeWatch, OurOwnPageAndOtherWindowsDoNotCount) {
  go();
  (void)ops();
  commit("about:blank");  // our page committing is no arrival
  auto event = fail("about:blank");
  EXPECT_FALSE(event.error_page_replaced);
  EXPECT_TRUE(ops().empty());
  pass(seconds(5));
  EXPECT_EQ(ops(), std::vector<std::string>{"main.load_html"});

  shell::WindowConfig other_config;
  other_config.label = "other";
  other_config.url = "https://x.test/";
  ASSERT_TRUE(h.app->create_window(other_config));
  (void)h.log();
  shell::WindowEvent failed;
  failed.kind = shell::WindowEventKind::PageLoadFailed;
  failed.url = "https://x.test/";
  EXPECT_FALSE(h.backend->window("other")->send(failed).error_page_replaced);
  EXPECT_TRUE(ops().empty());
}

TEST_F(HomeWatch, ATrayClickOrReloadTriesAtOnceAndStartsThePausesAfresh) {
  go();
  fail();
  pass(seconds(2));
  fail();  // the next pause would be 4 s
  (void)ops();

  shell::TrayEvent click;  // a left click, released
  click.x = 700;
  click.y = 10;
  h.tray()->click(click);
  loop().drain();
  auto after_click = ops();
  ASSERT_FALSE(after_click.empty());
  EXPECT_EQ(std::count(after_click.begin(), after_click.end(), "navigate home"), 1);
  fail();
  EXPECT_NE(h.window()->state().html.find("let left = 2;"), std::string::npos);

  // Reload during the pause: one trip now, and the pending retry is void.
  h.tray()->choose("reload");
  loop().drain();
  auto after_reload = ops();
  EXPECT_EQ(std::count(after_reload.begin(), after_reload.end(), "navigate home"), 1);
  commit();
  pass(seconds(60));
  EXPECT_TRUE(ops().empty());
}

TEST_F(HomeWatch, ATrayClickOnOurPageTriesAgainAndLeavesTheWindowUp) {
  // The try is for the user to see: a shown window stays where it is, a hidden one
  // comes up under the icon. Once the page has arrived, clicks toggle as usual.
  struct Case {
    const char* name;
    bool visible_before;
    bool placed_under_icon;
  };
  for (const Case& c : {Case{"shown", true, false}, Case{"hidden", false, true}}) {
    SCOPED_TRACE(c.name);
    go();
    fail();
    ASSERT_TRUE(home_unreachable());
    h.window()->state().visible = c.visible_before;
    h.window()->state().outer_size = {400, 500};
    (void)ops();

    shell::TrayEvent click;  // a left click, released
    click.x = 1300.7;
    click.y = 10;
    h.tray()->click(click);
    auto after_click = ops();
    auto has = [&](const std::string& op) { return std::count(after_click.begin(), after_click.end(), op); };
    EXPECT_EQ(has("navigate home"), 1);
    EXPECT_EQ(has("main.hide"), 0);
    EXPECT_EQ(has("main.set_outer_position(1034,28)"), c.placed_under_icon ? 1 : 0);
    EXPECT_TRUE(h.window()->state().visible);

    commit();
    h.tray()->click(click);
    EXPECT_FALSE(h.window()->state().visible) << "the arrived page toggles as usual";
  }
}

TEST_F(HomeWatch, ATrayClickWhileThePageIsFineDoesNotNavigate) {
  go();
  commit();
  (void)ops();
  EXPECT_FALSE(retry_home_now(*h.app, h.config.home_url));
  EXPECT_TRUE(ops().empty());
}

TEST(HomeWatchTiming, PausesAndDeadlinesDoubleUpToAMinute) {
  const std::vector<int> retry = {2, 4, 8, 16, 32, 60, 60};
  const std::vector<int> deadline = {5, 10, 20, 40, 60, 60, 60};
  for (int failures = 0; failures < 7; ++failures) {
    EXPECT_EQ(home_retry_delay(failures), seconds(retry[failures])) << failures;
    EXPECT_EQ(home_commit_deadline(failures), seconds(deadline[failures])) << failures;
  }
  EXPECT_EQ(home_retry_delay(1000), seconds(60));
}

}  // namespace
}  // namespace quillet::app
