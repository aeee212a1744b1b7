/*
 * Looks a command up by its exact name and runs the erased handler. The handler runs either right
 * away on the calling thread or as a pool task, where any exception becomes the call's rejection.
 */
#include "shell/commands.hpp"

#include <exception>

#include "shell/task_pool.hpp"

namespace quillet::shell {

bool CommandTable::dispatch(App& app, TaskPool& pool, std::string_view name, const Invocation& call) const {
  auto found = entries_.find(name);
  if (found == entries_.end()) return false;
  if (found->second.run_on == RunOn::Main) {
    found->second.run(app, call);
  } else {
    // The handler and the call are copied into the task because dispatch returns before the task
    // runs; app is held by reference.
    pool.spawn([run = found->second.run, &app, call] {
      // What a handler throws ends in the call's rejection, never in the worker.
      try {
        run(app, call);
      } catch (const std::exception& e) {
        call.reject(invalid_args("payload", short_command(call), e.what()));
      } catch (...) {
        call.reject(invalid_args("payload", short_command(call), "the command failed"));
      }
    });
  }
  return true;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) names.push_back(name);
  return names;
}

}  // namespace quillet::shell
