// The watch over trips to the home page, on the headless backend with its own clock:
// failed or stalled trips show our unreachable page, retries back off, a tray click
// or Reload tries at once, and a page that arrives ends the watch.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/core/run.hpp"
#include "app/window/crash_page.hpp"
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
  shell::WindowEvent die(std::string reason = "the page's process crashed") {
    shell::WindowEvent event;
    event.kind = shell::WindowEventKind::WebProcessTerminated;
    event.error = std::move(reason);
    return h.window()->send(event);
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

TEST_F(HomeWatch, WhenThePagesProcessDiesThePageIsLoadedAgainAfterAPauseThatGrows) {
  go();
  commit();
  (void)ops();
  for (int pause : {1, 2}) {
    die();
    pass(seconds(pause) - milliseconds(1));
    EXPECT_TRUE(ops().empty()) << "reloaded before " << pause << " s";
    pass(milliseconds(1));
    EXPECT_EQ(ops(), std::vector<std::string>{"navigate home"}) << "after " << pause << " s";
    commit();
  }
  EXPECT_FALSE(page_keeps_crashing());
}

TEST_F(HomeWatch, TheThirdDeathWithinAMinuteShowsOurPageWithTheReasonAndStopsReloading) {
  go();
  commit();
  die();
  pass(seconds(1));
  commit();
  die();
  pass(seconds(2));
  commit();
  (void)ops();
  die("the page's process ran out of memory");
  EXPECT_EQ(ops(), std::vector<std::string>{"main.load_html"});
  EXPECT_TRUE(page_keeps_crashing());
  const std::string& html = h.window()->state().html;
  EXPECT_NE(html.find("keeps stopping"), std::string::npos);
  EXPECT_NE(html.find("the page&#39;s process ran out of memory"), std::string::npos);
  EXPECT_NE(html.find("<button id=\"retry\""), std::string::npos);
  pass(seconds(120));
  EXPECT_TRUE(ops().empty()) << "no more reloads by ourselves";

  // The process that shows our page dies too: our page again, after a pause.
  die();
  pass(seconds(2) - milliseconds(1));
  EXPECT_TRUE(ops().empty());
  pass(milliseconds(1));
  EXPECT_EQ(ops(), std::vector<std::string>{"main.load_html"});

  // Reload (or the page's own button) sends the user home; the page arriving ends it.
  h.tray()->choose("reload");
  loop().drain();
  auto after_reload = ops();
  EXPECT_EQ(std::count(after_reload.begin(), after_reload.end(), "navigate home"), 1);
  commit();
  EXPECT_FALSE(page_keeps_crashing());
}

TEST_F(HomeWatch, DeathsMoreThanAMinuteApartNeverGiveUp) {
  go();
  commit();
  (void)ops();
  for (int death = 0; death < 5; ++death) {
    die();
    pass(seconds(1));
    EXPECT_EQ(ops(), std::vector<std::string>{"navigate home"}) << "death " << death;
    commit();
    pass(seconds(60));
  }
  EXPECT_FALSE(page_keeps_crashing());
}

TEST_F(HomeWatch, ADeathWhileOurUnreachablePageWaitsRetriesOnceAfterThePause) {
  go();
  fail();
  (void)ops();
  die();
  pass(seconds(1));
  EXPECT_EQ(ops(), std::vector<std::string>{"navigate home"});
  pass(seconds(3));  // the unreachable page's own retry was void
  EXPECT_TRUE(ops().empty());
}

// Connectivity as a test drives it.
class FakeConnectivity final : public platform::ConnectivitySource {
 public:
  void start(std::function<void()> on_back) override { on_back_ = std::move(on_back); }
  void back() const { on_back_(); }

 private:
  std::function<void()> on_back_;
};

TEST_F(HomeWatch, TheNetworkComingBackRetriesAWaitingTripAtOnce) {
  FakeConnectivity network;
  follow_connectivity(*h.app, network, h.config);
  go();
  fail();
  pass(seconds(2));
  fail();  // the next try would be in 4 s
  (void)ops();
  network.back();
  EXPECT_EQ(ops(), std::vector<std::string>{"navigate home"});
  network.back();  // the trip is under way with the pauses started afresh: no second one
  EXPECT_TRUE(ops().empty());
  fail();
  EXPECT_NE(h.window()->state().html.find("let left = 2;"), std::string::npos);
  (void)ops();

  // A retry stalled while the network was away is started again.
  pass(seconds(2));
  EXPECT_EQ(ops(), std::vector<std::string>{"navigate home"});
  network.back();
  EXPECT_EQ(ops(), std::vector<std::string>{"navigate home"});
  commit();

  // A page that arrived, or a first trip still under way, is left alone.
  network.back();
  go();
  (void)ops();
  network.back();
  EXPECT_TRUE(ops().empty());
}

TEST(CrashedPage, ReasonAndHomeCannotBreakOutOfTheirPlaces) {
  const std::string page = crashed_page("<b>&\"</b>", "https://h.test/app?x=\"</script><script>alert(1)//");
  EXPECT_NE(page.find("<span id=\"reason\">&lt;b&gt;&amp;&quot;&lt;/b&gt;</span>"), std::string::npos);
  EXPECT_EQ(page.find("</script><script>"), std::string::npos);
  EXPECT_NE(page.find("\"https://h.test/app?x=\\u0022\\u003c/script\\u003e"), std::string::npos);
  EXPECT_NE(page.find("\"&t=\""), std::string::npos) << "HOME_URL has a query";
  EXPECT_NE(crashed_page("r", "https://h.test/app").find("\"?t=\""), std::string::npos);
}

TEST(HomeWatchTiming, PausesAndDeadlinesDoubleUpToAMinute) {
  const std::vector<int> retry = {2, 4, 8, 16, 32, 60, 60};
  const std::vector<int> deadline = {5, 10, 20, 40, 60, 60, 60};
  for (int failures = 0; failures < 7; ++failures) {
    EXPECT_EQ(home_retry_delay(failures), seconds(retry[failures])) << failures;
    EXPECT_EQ(home_commit_deadline(failures), seconds(deadline[failures])) << failures;
  }
  EXPECT_EQ(home_retry_delay(1000), seconds(60));
  EXPECT_EQ(crash_reload_delay(1), seconds(1));
  EXPECT_EQ(crash_reload_delay(2), seconds(2));
}

}  // namespace
}  // namespace quillet::app
