// Deep links: hand-overs from the first copy's arguments and from later ones, the
// event with each hand-over's URLs, get_current, and the refused registration calls.

#include <gtest/gtest.h>

#include "app/services/deep_link/deep_link.hpp"
#include "support/service_calls.hpp"

namespace quillet::app::services::deep_link {
namespace {

using namespace quillet::testing;

// One emitter call; the defaulted == lets a whole event list be compared at once.
struct Emitted {
  std::string event;
  Json payload;
  bool operator==(const Emitted&) const = default;
};

class DeepLinkTest : public ::testing::Test {
 protected:
  // Gives the deep-link plugin the single scheme "quillet" under desktop.schemes and records every
  // emitted event. args are the program's arguments, the first being its path.
  void start(std::vector<std::string> args = {"/usr/bin/quillet"}) {
    auto context = test_context();
    context.plugin_config["deep-link"] = {{"desktop", {{"schemes", {"quillet"}}}}};
    std::vector<std::unique_ptr<shell::Plugin>> plugins;
    plugins.push_back(make_plugin());
    test_ = make_app(std::move(plugins), std::move(args), std::move(context));
    ASSERT_TRUE(test_.app);
    // The emitter is set after make_app, so events from the argument hand-over are recorded only
    // because they wait for the loop to run.
    test_.app->set_emitter([this](const std::string& event, const Json& payload) {
      emitted_.push_back({event, payload});
    });
  }
  Answer current() { return call_plugin(*test_.app, "deep-link", "get_current"); }
  void run_posted() { test_.backend->headless_loop().drain(); }

  TestApp test_;
  std::vector<Emitted> emitted_;  // main thread only
};

TEST_F(DeepLinkTest, FreshProcessHasNoCurrentUrls) {
  start();
  run_posted();
  EXPECT_EQ(current(), resolved(nullptr));
  EXPECT_TRUE(emitted_.empty());
}

TEST_F(DeepLinkTest, StartedToOpenUrlsHandsThemOverOnceTheLoopRuns) {
  start({"/usr/bin/quillet", "quillet://open/doc?id=1", "--verbose", "QUILLET:Note/x/../y", "https://example.com/"});
  EXPECT_EQ(current(), resolved(nullptr));  // nothing before the loop turns
  run_posted();
  // "QUILLET:" matches the scheme regardless of case and comes out lowercased. Its path is kept as
  // written because it has no // part. "--verbose" and the https URL are left out.
  const Json urls = {"quillet://open/doc?id=1", "quillet:Note/x/../y"};
  EXPECT_EQ(emitted_, (std::vector<Emitted>{{"deep-link://new-url", urls}}));
  EXPECT_EQ(current(), resolved(urls));
  EXPECT_EQ(current(), resolved(urls));  // reading does not clear
}

TEST_F(DeepLinkTest, EachHandOverIsOneEventAndReplacesTheCurrentUrls) {
  start();
  // Hand-overs through handle_open_urls emit at once, so no drain is needed before checking.
  handle_open_urls(*test_.app, {"quillet://a", "quillet://b/./c/../d"});
  handle_open_urls(*test_.app, {"quillet://e"});
  // In URLs with a // part, ./ and ../ are resolved: b/./c/../d becomes b/d.
  EXPECT_EQ(emitted_, (std::vector<Emitted>{{"deep-link://new-url", {"quillet://a", "quillet://b/d"}},
                                            {"deep-link://new-url", {"quillet://e"}}}));
  EXPECT_EQ(current(), resolved({"quillet://e"}));
}

TEST_F(DeepLinkTest, UrlsThatDoNotParseAreLeftOut) {
  start();
  // Neither string parses, so there is no event and current stays null.
  handle_open_urls(*test_.app, {"not a url", ""});
  EXPECT_TRUE(emitted_.empty());
  EXPECT_EQ(current(), resolved(nullptr));
  // Bad entries are dropped while the rest still go out as one event.
  handle_open_urls(*test_.app, {"quillet://ok", "::bad", "quillet://also-ok"});
  EXPECT_EQ(emitted_, (std::vector<Emitted>{{"deep-link://new-url", {"quillet://ok", "quillet://also-ok"}}}));
}

TEST_F(DeepLinkTest, RegistrationIsUnsupported) {
  start();
  for (const char* command : {"register", "unregister", "is_registered"}) {
    EXPECT_EQ(call_plugin(*test_.app, "deep-link", command, {{"protocol", "quillet"}}),
              rejected("unsupported platform"))
        << command;
    // Without protocol, the missing-argument rejection comes instead of the unsupported answer, so
    // argument checking runs first.
    EXPECT_EQ(call_plugin(*test_.app, "deep-link", command, Json::object()),
              rejected(std::string("invalid args `protocol` for command `") + command + "`: command " + command +
                       " missing required key protocol"));
  }
}

TEST(DeepLinkArgsTest, OnlyTheConfiguredSchemesAfterTheProgramName) {
  using Args = std::vector<std::string>;
  const Args schemes = {"quillet"};
  EXPECT_EQ(urls_in_args({"quillet:program-name", "quillet://x"}, schemes), Args{"quillet://x"});
  EXPECT_EQ(urls_in_args({"p", "Quillet://x", "quillets://y", "quillet", "https://z", "quillet:"}, schemes),
            (Args{"Quillet://x", "quillet:"}));
  EXPECT_EQ(urls_in_args({"p", "other://x", "quillet://y"}, {"other", "quillet"}), (Args{"other://x", "quillet://y"}));
  EXPECT_TRUE(urls_in_args({"p", "quillet://x"}, {}).empty());
  EXPECT_TRUE(urls_in_args({}, schemes).empty());
}

TEST(DeepLinkArgsTest, SchemesFromTheSettings) {
  using Args = std::vector<std::string>;
  // Non-string entries such as 3 are skipped. Anything but an object whose desktop.schemes is a
  // list yields no schemes.
  EXPECT_EQ(configured_schemes({{"desktop", {{"schemes", {"quillet", 3, "x"}}}}}), (Args{"quillet", "x"}));
  EXPECT_TRUE(configured_schemes(nullptr).empty());
  EXPECT_TRUE(configured_schemes({{"desktop", "quillet"}}).empty());
  EXPECT_TRUE(configured_schemes({{"mobile", {{"schemes", {"quillet"}}}}}).empty());
}

}  // namespace
}  // namespace quillet::app::services::deep_link
