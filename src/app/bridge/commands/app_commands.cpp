#include "app/bridge/commands/app_commands.hpp"

namespace quillet::app::bridge {

// Placeholder until the commands land: nothing is recognised.
bool handle_app_command(shell::App& app, const shell::Invocation& call) {
  (void)app;
  (void)call;
  return false;
}

}  // namespace quillet::app::bridge
