#include "app/core/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/bridge/access/access_table.hpp"
#include "app/bridge/commands/app_commands.hpp"
#include "app/services/deep_link/deep_link.hpp"
#include "app/services/single_instance/socket.hpp"
#include "app/tray/tray.hpp"
#include "app/window/home.hpp"
#include "app/window/home_watch.hpp"
#include "app/window/placement.hpp"
#include "shell/thread.hpp"

namespace quillet::app {

namespace {
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
}  // namespace

void handle_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event) {
  watch_page_load(app, window, event);
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  // Hide instead of close, so the tray keeps the app alive.
  event.prevent_close();
  (void)window.hide();
}

void handle_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd) {
  (void)cwd;
  if (auto window = app.get_window(kMainLabel)) show_top_right(*window);
  // On Linux a `quillet:` link opened while we run arrives as a second launch.
  auto found = app.context().plugin_config.find("deep-link");
  if (found == app.context().plugin_config.end()) return;
  auto urls = services::deep_link::urls_in_args(args, services::deep_link::configured_schemes(found->second));
  if (!urls.empty()) {
    app.loop().post([&app, urls = std::move(urls)] { services::deep_link::handle_open_urls(app, urls); });
  }
}

void follow_connectivity(shell::App& app, platform::ConnectivitySource& source, const AppConfig& config) {
  source.start([&app, &config] { (void)network_back(app, config.home_url); });
}

Status setup(shell::App& app, const AppConfig& config) {
  // Status-bar only: no taskbar/Dock entry, no menu bar.
  (void)app.set_activation_policy(shell::ActivationPolicy::Accessory);
  // The page's one and only first load; the window was created without one.
  if (auto window = app.get_window(kMainLabel)) navigate_home(app, *window, config.home_url);
  return build_tray(app, config);
}

shell::Builder assemble(const AppConfig& config) {
  shell::Builder builder;
  auto services = make_services(config);
  // The page's access: the grants over the built-in families and each service's own.
  auto access = make_access_control(config.web_host, config.preview_host, config.frontend_origin, {kIpcScheme},
                                    page_access_of(services));
  // The hosts were checked with the rest of the configuration; nothing else can fail.
  if (!access) shell::fatal("the application context failed during creation: " + access.error().message);
  builder.access(std::move(*access));
  for (auto& service : services) builder.plugin(std::move(service));
  builder.commands(bridge::program_commands());
  builder.on_window_event(handle_window_event);
  builder.setup([&config](shell::App& app) { return setup(app, config); });
  return builder;
}

int run(const Deployment& deployment, std::vector<std::string> args, const BackendFactory& make_backend) {
  std::optional<Result<AppConfig>> built;
  auto started = shell::run_on_thread(kContextThreadStack, "app-context",
                                      [&built, &deployment] { built.emplace(build_app_config(deployment)); });
  if (!started) shell::fatal("unable to create thread with 8MiB stack: " + started.error().message);
  if (!built || !*built) {
    shell::fatal("the application context failed during creation: " +
                 (built ? built->error().message : std::string("no context was produced")));
  }
  const AppConfig& config = built->value();

  // A later copy hands over before any toolkit, display connection or web-engine
  // process exists, so it works without a display and ends at once. (The launcher
  // usually did this already; this covers a program started directly.) The
  // single-instance service makes the full decision, listening included, during the
  // build.
  if (auto [sent, left_out] = services::single_instance::hand_over(config.identifier, args);
      sent.outcome == services::single_instance::SendOutcome::Sent) {
    if (auto notice = services::single_instance::left_out_notice(left_out); !notice.empty()) {
      std::fprintf(stderr, "%s\n", notice.c_str());
    }
    std::fflush(nullptr);
    std::_Exit(0);
  }

  auto builder = assemble(config);
  auto backend = make_backend();
  if (!backend) shell::fatal("error while running application: " + backend.error().message);
  auto app = builder.build(to_context(config), std::move(*backend), std::move(args));
  if (!app) shell::fatal("error while running application: " + app.error().message);
  // Declared after the App, so it stops listening before the App goes.
  auto connectivity = platform::system_connectivity();
  follow_connectivity(**app, *connectivity, config);
  return (*app)->run();
}

}  // namespace quillet::app
