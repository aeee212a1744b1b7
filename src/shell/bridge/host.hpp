#pragma once
// What the bridge needs from the runtime that owns it: a way into a window's page, and
// the command handlers it hands admitted calls to. The bridge knows nothing else of
// the application around it.

#include <string>

#include "shell/invoke.hpp"

namespace quillet::shell::bridge {

class Host {
 public:
  virtual ~Host() = default;
  // Runs `script` in the page of the window (any thread); nothing when the window is gone.
  virtual void eval_in_page(const std::string& window_label, const std::string& script) = 0;
  // Hands a call the access check admitted to the service named in `call.plugin`, or to
  // the program's own commands when that is empty. False when nobody has the command.
  virtual bool dispatch(const Invocation& call) = 0;
};

}  // namespace quillet::shell::bridge
