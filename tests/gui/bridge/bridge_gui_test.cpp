// The bridge in the real web view (WebKitGTK under a private Xvfb): a local page on
// the web host (HTTPS on 127.0.0.1), a page on another origin (plain HTTP), a page
// reloaded while its command runs, hostile pages hooking what they can to catch the
// invoke key (over the scheme and over the message fallback), frames that hold the key
// (another HTTPS origin, sandboxed, same origin), two page loads in a row, and calls
// answered after their page gave way to one of another origin. Pages
// call commands through window.__SHELL__ and report their outcomes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "app/bridge/access/access_table.hpp"
#include "app/bridge/commands/app_commands.hpp"
#include "app/window/placement.hpp"
#include "backends/gtk/gtk_backend.hpp"
#include "shell/app.hpp"
#include "shell/bridge/bridge.hpp"
#include "support/desktop.hpp"
#include "support/program_access.hpp"

namespace quillet::bridge_gui_test {
namespace {

using namespace quillet::shell;
namespace fs = std::filesystem;

// The program's access check, plus the test's own "report" command from any page,
// and a count of channel fetches.
class TestCheck final : public access::CallCheck {
 public:
  explicit TestCheck(std::shared_ptr<const access::CallCheck> inner) : inner_(std::move(inner)) {}
  access::Decision check(const access::CallFacts& call, std::string_view expected) const override {
    auto decision = inner_->check(call, expected);
    if (call.command == access::kChannelFetch && std::holds_alternative<access::ToService>(decision)) ++fetches;
    if (call.command == "report" && !std::holds_alternative<access::Drop>(decision)) return access::ToApp{};
    return decision;
  }
  mutable std::atomic<int> fetches{0};

 private:
  std::shared_ptr<const access::CallCheck> inner_;
};

// A set_tray_title call that reached the command handler.
struct TitleCall {
  std::string title;
  bool via_fetch = false;
};

struct PageRun {
  Json local;
  Json remote;
  Json reload;
  Json capture_fetch;
  Json capture_message;
  Json frames;
  Json loads_1;
  Json loads_2;
  Json late;
  int held_calls = 0;
  bool held_page_answered = false;
  std::vector<TitleCall> titles;
  std::size_t listeners_first_load = 0;
  std::size_t held_first_load = 0;
  std::size_t listeners_second_load = 0;
  std::size_t held_second_load = 0;
  int slow_calls = 0;  // arrivals of the long command of the page that gets reloaded
  bool old_page_answered = false;
  std::string key;
  int fetches = 0;
  std::optional<PhysicalSize> inner_after_micro;
  double scale = 1;
};

// One application run: the local page, then the remote page, then exit.
PageRun run_pages() {
  testing::VirtualDisplay display;
  auto home = testing::make_temp_dir("quillet-bridge-gui");
  setenv("HOME", home.c_str(), 1);
  testing::make_certificate(home);
  testing::FileServer https(QUILLET_DEVSERVER, QUILLET_BRIDGE_TEST_PAGES, home);
  testing::FileServer http(QUILLET_DEVSERVER, QUILLET_BRIDGE_TEST_PAGES, {});
  // Another HTTPS origin: same host, another port (an http frame inside an https page
  // would be blocked as mixed content before it could post anything).
  testing::FileServer other_https(QUILLET_DEVSERVER, QUILLET_BRIDGE_TEST_PAGES, home);
  const std::string web_host = https.origin().substr(std::string("https://").size());

  backends::gtk::GtkBackendOptions options;
  options.trusted_certificate_file = (home / "cert.pem").string();
  options.trusted_host = "127.0.0.1";
  auto backend = backends::gtk::make_gtk_backend(options);
  if (!backend) throw std::runtime_error(backend.error().message);

  auto control = testing::program_access_control(web_host, "localhost:1", https.origin() + "/");
  if (!control) throw std::runtime_error(control.error().message);
  auto gate = std::make_shared<TestCheck>(*control);

  PageRun run;
  const std::string remote_url = http.origin() + "/remote.html";
  const std::string reload_url = https.origin() + "/reload.html";
  const std::string capture_url = https.origin() + "/capture.html";
  const std::string capture_csp_url = https.origin() + "/capture_csp.html";
  const std::string loads_url = https.origin() + "/loads.html";
  std::string frames_url;          // needs the key, known once the app is built
  std::optional<Invocation> slow;  // the long command of the page that gets reloaded
  std::vector<Invocation> held;    // calls answered only once their page has gone
  const std::string held_url = https.origin() + "/held.html";
  const std::string late_url = http.origin() + "/late.html";
  Builder builder;
  builder.access(gate);
  auto test_commands = [&](App& app, const Invocation& call) -> bool {
    if (call.command == "test_slow") {
      // Reload only once the long command has surely arrived, whatever order the
      // page's two requests took.
      slow = call;
      ++run.slow_calls;
      if (auto window = app.get_window("main")) (void)window->navigate(reload_url + "?again");
      return true;
    }
    if (call.command == "test_held") {
      held.push_back(call);
      ++run.held_calls;
      // Both held: the window moves on to a page of another origin.
      if (held.size() == 2) {
        if (auto window = app.get_window("main")) (void)window->navigate(late_url);
      }
      return true;
    }
    if (call.command == "report") {
      auto page = arg<std::string>(call, "page");
      auto results = optional_arg<Json>(call, "results");
      call.resolve(nullptr);
      auto window = app.get_window("main");
      if (!page || !window) return true;
      if (*page == "reload-1") {
        // The reload follows the long command's arrival (above).
      } else if (*page == "reload-2" && slow) {
        // The late answer: through the old request, and as a page callback by id.
        auto callback = slow->headers["shell-callback"];
        slow->resolve("late");
        if (!callback.empty()) (void)window->eval("window.__SHELL_INTERNALS__.runCallback(" + callback + ", \"late\")");
      } else if (*page == "reload-answered-old-page") {
        run.old_page_answered = true;
      } else if (*page == "reload-3") {
        run.reload = results && *results ? **results : Json();
        (void)window->navigate(capture_url);
      } else if (*page == "capture-fetch") {
        run.capture_fetch = results && *results ? **results : Json();
        (void)window->navigate(capture_csp_url);
      } else if (*page == "capture-message") {
        run.capture_message = results && *results ? **results : Json();
        (void)window->navigate(frames_url);
      } else if (*page == "frames") {
        run.frames = results && *results ? **results : Json();
        (void)window->navigate(loads_url + "?step=1");
      } else if (*page == "loads-1") {
        run.loads_1 = results && *results ? **results : Json();
        run.listeners_first_load = app.bridge().events().listener_count();
        run.held_first_load = app.bridge().channel_store().size();
        std::string id = run.loads_1.is_object() ? run.loads_1.value("dataId", std::string()) : std::string();
        (void)window->navigate(loads_url + "?step=2&id=" + id);
      } else if (*page == "loads-2") {
        run.loads_2 = results && *results ? **results : Json();
        run.listeners_second_load = app.bridge().events().listener_count();
        run.held_second_load = app.bridge().channel_store().size();
        (void)window->navigate(held_url);
      } else if (*page == "held-answered-old-page") {
        run.held_page_answered = true;
      } else if (*page == "late-ready") {
        // The late answers, now that the held calls' page has gone.
        for (auto& late : held) late.resolve("late-secret");
        held.clear();
      } else if (*page == "late") {
        run.late = results && *results ? **results : Json();
        app.exit(0);
      }
      if (*page == "local") {
        run.local = results && *results ? **results : Json();
        run.fetches = gate->fetches.load();
        run.inner_after_micro = window->inner_size().value_or(PhysicalSize{});
        run.scale = window->scale_factor().value_or(1.0);
        (void)window->navigate(remote_url);
      } else if (*page == "remote") {
        run.remote = results && *results ? **results : Json();
        (void)window->navigate(reload_url);
      }
      return true;
    }
    if (call.command == "set_tray_title") {
      if (auto title = optional_arg<std::string>(call, "title"); title && *title) {
        run.titles.push_back({**title, call.headers.contains("shell-callback")});
      }
    }
    if (call.command == "test_channel_large") {
      auto channel = bridge::channel_arg(app.bridge(), call, "onEvent");
      if (!channel) {
        call.reject(channel.error());
        return true;
      }
      channel->send(std::string(10000 - 2, 'x'));
      call.resolve(nullptr);
      return true;
    }
    if (call.command == "test_echo") {
      if (auto page = call.headers.find("x-page"); page != call.headers.end()) {
        run.titles.push_back({page->second + "-bytes", call.headers.contains("shell-callback")});
      }
      if (auto* bytes = std::get_if<Bytes>(&call.payload))
        call.resolve_bytes(*bytes);
      else
        call.resolve(std::get<Json>(call.payload));
      return true;
    }
    if (call.command == "test_channel") {
      auto channel = bridge::channel_arg(app.bridge(), call, "onEvent");
      if (!channel) {
        call.reject(channel.error());
        return true;
      }
      channel->send("small-0");
      channel->send(std::string(10000 - 2, 'x'));  // 10,000 bytes of JSON text
      channel->send("small-2");
      channel->end();
      call.resolve(nullptr);
      return true;
    }
    return false;
  };
  // The test's commands, then the program's own for everything it does not answer.
  CommandTable commands;
  for (const char* name : {"report", "set_tray_title", "test_channel", "test_channel_large", "test_echo", "test_slow",
                           "test_held", "set_tray_image", "hide_window", "set_micro_mode", "set_always_on_top"}) {
    commands.on_main(name,
                     [&test_commands, program = app::bridge::program_commands()](
                         App& app, const Invocation& call) -> Result<AnswersItself> {
                       if (!test_commands(app, call)) (void)program.dispatch(app, app.tasks(), call.command, call);
                       return AnswersItself{};
                     });
  }
  builder.commands(std::move(commands));
  builder.setup([](App& app) -> Status {
    TrayConfig tray;
    tray.id = "main";
    auto created = app.create_tray(tray);
    if (!created) return created.error();
    return {};
  });

  Context context;
  context.product_name = "Quillet";
  context.version = "0.1.6";
  context.identifier = "io.quillet.guitest";
  context.frontend_origin = https.origin() + "/";
  WindowConfig window;
  window.label = "main";
  window.url = https.origin() + "/local.html?peer=" + other_https.origin();
  window.inner_size = {700, 820};
  window.visible = true;
  context.windows.push_back(window);

  auto app = builder.build(context, std::move(*backend));
  if (!app) throw std::runtime_error(app.error().message);
  run.key = (*app)->bridge().invoke_key();
  frames_url = https.origin() + "/frames.html?key=" + run.key + "&other=" + other_https.origin();
  // Ends the run if the pages never report, so the test fails instead of hanging.
  struct Watch {
    std::mutex mutex;
    bool finished = false;
  };
  auto watch = std::make_shared<Watch>();
  std::thread watchdog([watch, raw = app->get()] {
    std::this_thread::sleep_for(std::chrono::seconds(80));
    std::lock_guard lock(watch->mutex);
    if (!watch->finished) raw->exit(3);
  });
  watchdog.detach();
  (*app)->run();
  {
    std::lock_guard lock(watch->mutex);
    watch->finished = true;
  }
  return run;
}

class BridgeInWebView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { run_ = std::make_unique<PageRun>(run_pages()); }
  static std::unique_ptr<PageRun> run_;
  const Json& local() const { return run_->local; }
};
std::unique_ptr<PageRun> BridgeInWebView::run_;

TEST_F(BridgeInWebView, CallsFromTheLocalPage) {
  ASSERT_TRUE(local().is_object()) << "the local page never reported";
  EXPECT_EQ(local()["early"], (Json{{"ok", "0.1.6"}})) << "a call made while the page was parsing";
  EXPECT_EQ(local()["rawBytes"], Json::array({1, 2, 250}));
  EXPECT_EQ(local()["print"], (Json{{"err", "Command plugin:webview|print not allowed by ACL"}}));
  EXPECT_EQ(local()["notAllowed"], (Json{{"err", "Command plugin:window|show not allowed by ACL"}}));
  EXPECT_EQ(local()["notGrantedName"], (Json{{"err", "Command plugin:updater|no_such_command not allowed by ACL"}}));
  EXPECT_EQ(local()["notFound"], (Json{{"err", "Command no_such_command not found"}}));
  EXPECT_EQ(local()["granted"], (Json{{"ok", true}}));
  EXPECT_EQ(local()["logRefused"], (Json{{"err", "Command plugin:log|log not allowed by ACL"}}));
  EXPECT_EQ(local()["wrongKeyStatus"], Json(204)) << "dropped: the page's transport would leave it pending";
}

TEST_F(BridgeInWebView, TheKeyIsNotReachableFromPageScripts) {
  ASSERT_TRUE(local().contains("publicText"));
  const auto text = local()["publicText"].get<std::string>();
  EXPECT_GT(text.size(), 1000u);
  EXPECT_EQ(text.find(run_->key), std::string::npos);
}

TEST_F(BridgeInWebView, ChannelMessagesArriveInOrderWithTheLargeOneFetched) {
  EXPECT_EQ(local()["channel"], Json::array({7, 10000 - 2, 7}));
  EXPECT_EQ(run_->fetches, 1);
}

TEST_F(BridgeInWebView, ApplicationCommandsAndTheirErrors) {
  EXPECT_EQ(local()["title"], (Json{{"ok", nullptr}}));
  EXPECT_EQ(local()["micro"], (Json{{"ok", nullptr}}));
  ASSERT_TRUE(run_->inner_after_micro);
  EXPECT_EQ(run_->inner_after_micro->width, static_cast<uint32_t>(360 * run_->scale));
  EXPECT_EQ(run_->inner_after_micro->height, static_cast<uint32_t>(200 * run_->scale));
  EXPECT_TRUE(
      local()["microArg"]["err"].get<std::string>().starts_with("invalid args `micro` for command `set_micro_mode`: "));
  EXPECT_EQ(local()["missing"],
            (Json{{"err",
                   "invalid args `title` for command `set_tray_title`: command set_tray_title missing required key "
                   "title"}}));
  EXPECT_EQ(local()["caseMatters"], (Json{{"err", "Command Hide_Window not found"}}));
}

TEST_F(BridgeInWebView, MalformedEnvelopesFromACrossOriginFrameAreDropped) {
  ASSERT_TRUE(local().contains("hostile")) << "the frame never reported";
  // The message handler lives only in the shell's own script world of the top frame, so
  // a frame of another origin finds none and its malformed envelopes never reach native
  // code (the decoder's answer to each of them is checked on the real bridge in
  // hostile_input_test)...
  EXPECT_EQ(local()["hostile"]["reachable"], Json(false)) << local()["hostile"].dump();
  EXPECT_EQ(local()["hostile"]["answered"], Json(0)) << local()["hostile"].dump();
  // ... and the program still serves the page.
  EXPECT_EQ(local()["afterHostile"], (Json{{"ok", "0.1.6"}}));
  EXPECT_EQ(local()["title"], (Json{{"ok", nullptr}}));
}

TEST_F(BridgeInWebView, APageOnAnotherOriginIsRefused) {
  ASSERT_TRUE(run_->remote.is_object()) << "the remote page never reported";
  EXPECT_EQ(run_->remote["appCommand"], (Json{{"err", "Command set_tray_title not allowed by ACL"}}));
  EXPECT_EQ(run_->remote["serviceCommand"], (Json{{"err", "Command plugin:app|version not allowed by ACL"}}));
}

TEST_F(BridgeInWebView, AReloadDropsTheLateAnswer) {
  ASSERT_TRUE(run_->reload.is_object()) << "the reloaded page never reported";
  EXPECT_EQ(run_->slow_calls, 1) << "a call cut off by the reload ran a second time";
  EXPECT_FALSE(run_->old_page_answered);
  // The console warning for the late callback is checked on the page scripts under
  // Node; in the web view the evaluated late callback has not been seen to reach the
  // reloaded page's patched console yet.
}

// The hostile page's records: every hook was live (the control probes fired it), the
// bridge's calls went through, and nothing any hook was handed holds the key.
void expect_key_not_captured(const Json& results, const std::string& key, bool bytes_via_fetch,
                             const std::vector<TitleCall>& titles, const std::string& title) {
  ASSERT_TRUE(results.is_object()) << "the page never reported";
  EXPECT_EQ(results["version"], (Json{{"ok", "0.1.6"}}));
  EXPECT_EQ(results["title"], (Json{{"ok", nullptr}}));
  EXPECT_EQ(results["channel"], Json::array({10000 - 2})) << "the held channel data was fetched";
  EXPECT_EQ(results["handlerInPageWorld"], Json(false)) << "the raw message handler is not in the page's world";
  EXPECT_EQ(results["listedHandlers"], Json::array()) << "the transport's own handler cannot be found by listing";
  for (const char* route : {"setter", "getter", "toJSON"}) EXPECT_GT(results["fired"][route].get<int>(), 0) << route;
  ASSERT_TRUE(results["captured"].is_array());
  EXPECT_FALSE(results["captured"].empty());
  for (const auto& record : results["captured"]) {
    EXPECT_EQ(record.get<std::string>().find(key), std::string::npos) << record.get<std::string>();
  }
  EXPECT_EQ(results["echo"], Json::array({1, 2, 3}));
  // JSON calls take the message handler; bytes take the scheme where the page allows it.
  for (const auto& [name, via_fetch] : {std::pair{title, false}, std::pair{title + "-bytes", bytes_via_fetch}}) {
    auto call = std::find_if(titles.begin(), titles.end(), [&](const TitleCall& t) { return t.title == name; });
    ASSERT_NE(call, titles.end()) << name;
    EXPECT_EQ(call->via_fetch, via_fetch) << name << ": the call took the transport under test";
  }
}

TEST_F(BridgeInWebView, HooksOnThePageNeverSeeTheKeyOverTheScheme) {
  expect_key_not_captured(run_->capture_fetch, run_->key, true, run_->titles, "capture-fetch");
}

TEST_F(BridgeInWebView, HooksOnThePageNeverSeeTheKeyOverTheMessageFallback) {
  expect_key_not_captured(run_->capture_message, run_->key, false, run_->titles, "capture-message");
}

TEST_F(BridgeInWebView, FramesAreJudgedByTheirOwnOrigin) {
  const Json& frames = run_->frames;
  ASSERT_TRUE(frames.is_object()) << "the frames page never reported";
  ASSERT_TRUE(frames.contains("cross") && frames.contains("sandboxed") && frames.contains("same")) << frames.dump();
  const Json refused = {{"status", 400}, {"body", "\"Command set_tray_title not allowed by ACL\""}};
  EXPECT_EQ(frames["cross"]["scheme"], refused) << "a frame of another HTTPS origin, holding the key";
  EXPECT_EQ(frames["sandboxed"]["origin"], Json("null"));
  EXPECT_EQ(frames["sandboxed"]["scheme"], refused) << "an opaque origin is remote with no grants";
  EXPECT_EQ(frames["same"]["scheme"], (Json{{"status", 200}, {"body", "null"}}));
  for (const char* kind : {"cross", "sandboxed", "same"}) {
    EXPECT_EQ(frames[kind]["message"], Json("no handler")) << kind;
  }
  EXPECT_EQ(frames["cross"]["relay"], Json("blocked"));
  EXPECT_EQ(frames["sandboxed"]["relay"], Json("blocked"));
  EXPECT_EQ(frames["same"]["relay"], Json("dispatched"));

  std::vector<std::string> ran;
  for (const auto& call : run_->titles) {
    if (call.title.starts_with("frame-")) ran.push_back(call.title);
  }
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"frame-same-relay", "frame-same-scheme"}))
      << "only the same-origin frame acts with the home page's rights";
}

TEST_F(BridgeInWebView, ALateAnswerNeverReachesThePageThatReplacedItsCaller) {
  ASSERT_TRUE(run_->late.is_object()) << "the page of the other origin never reported";
  EXPECT_EQ(run_->held_calls, 2);
  EXPECT_EQ(run_->late["caught"], Json::array()) << "the answers of the gone page reached another origin";
  EXPECT_FALSE(run_->held_page_answered);
}

TEST_F(BridgeInWebView, APageLoadTakesItsListenersAndHeldDataAlong) {
  ASSERT_TRUE(run_->loads_1.is_object()) << "the first load never reported";
  ASSERT_TRUE(run_->loads_2.is_object()) << "the second load never reported";
  EXPECT_EQ(run_->listeners_first_load, 2u);
  EXPECT_EQ(run_->held_first_load, 1u) << "the first page left its data unfetched";
  EXPECT_EQ(run_->listeners_second_load, 1u) << "the first page's listeners are gone, not piled up";
  EXPECT_EQ(run_->held_second_load, 0u) << "the first page's data went with it";
  EXPECT_EQ(run_->loads_2["oldData"], (Json{{"err", "Channel data not found"}}));
}

}  // namespace
}  // namespace quillet::bridge_gui_test
