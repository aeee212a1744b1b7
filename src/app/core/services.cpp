// The program's services, in registration order: the order in which the shell
// initialises them. Single instance comes first so a second copy hands over before
// anything else exists; window state comes last.
#include "app/core/run.hpp"
#include "app/services/autostart/autostart.hpp"
#include "app/services/deep_link/deep_link.hpp"
#include "app/services/notification/notification.hpp"
#include "app/services/opener/opener.hpp"
#include "app/services/process/process.hpp"
#include "app/services/single_instance/single_instance.hpp"
#include "app/services/updater/updater_plugin.hpp"
#include "app/services/window_state/window_state.hpp"

namespace quillet::app {

std::vector<std::unique_ptr<shell::Plugin>> make_services(const AppConfig& config) {
  std::vector<std::unique_ptr<shell::Plugin>> services;
  services.push_back(services::single_instance::make_plugin(handle_second_instance));
  services.push_back(services::autostart::make_plugin(config.product_name, config.identifier));
  services.push_back(services::notification::make_plugin());
  services.push_back(services::opener::make_plugin());
  services.push_back(services::deep_link::make_plugin());
  services.push_back(services::updater::make_plugin(
      config.trusted_certificate_file, {config.updater_os, config.updater_arch, config.updater_bundle_kind}));
  services.push_back(services::process::make_plugin());
  services.push_back(
      services::window_state::make_plugin(services::window_state::kSize | services::window_state::kPosition));
  return services;
}

}  // namespace quillet::app
