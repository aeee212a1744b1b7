#pragma once
// News that the network may be reachable again, from whatever the system offers. The
// program only needs the moments worth a retry, so that is all the interface says;
// tests hand in a source of their own.

#include <functional>
#include <memory>

namespace quillet::platform {

class ConnectivitySource {
 public:
  virtual ~ConnectivitySource() = default;
  // From now on, `on_back` runs on the main thread (the thread whose default GLib
  // context the event loop runs) whenever the network may be reachable again:
  // connectivity came back or changed, or the machine woke from sleep. Called once.
  virtual void start(std::function<void()> on_back) = 0;
};

// The system's own: GIO's network monitor and, where there is a system bus, logind's
// resume from sleep. Stops listening when destroyed.
std::unique_ptr<ConnectivitySource> system_connectivity();

}  // namespace quillet::platform
