#include "app/services/single_instance/single_instance.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "shell/app.hpp"

namespace quillet::app::services::single_instance {

namespace {

using namespace std::chrono_literals;

class SingleInstancePlugin final : public shell::Plugin {
 public:
  SingleInstancePlugin(SecondInstanceHandler handler, Options options)
      : handler_(std::move(handler)), options_(std::move(options)) {}

  ~SingleInstancePlugin() override { stop_listening(); }

  std::string_view name() const override { return kPluginName; }

  Status initialize(shell::App& app, const shell::Json&) override {
    std::string path = socket_path(app.context().identifier);
    auto [sent, left_out] = hand_over(app.context().identifier, app.args(), options_.limits.max_bytes);
    switch (sent.outcome) {
      case SendOutcome::Sent:
        // The running copy takes over; this one ends before anything else exists.
        if (auto notice = left_out_notice(left_out, options_.limits.max_bytes); !notice.empty()) {
          std::fprintf(stderr, "%s\n", notice.c_str());
        }
        std::fflush(nullptr);
        std::_Exit(0);
      case SendOutcome::NoListener:
        listen(app, path);
        break;
      case SendOutcome::OtherUser:
      case SendOutcome::Failed:
        diagnose("single_instance failed to notify - launching normally: " + sent.error);
        break;
    }
    return {};
  }

  void on_exit(shell::App&) override {
    stop_listening();
    // Only the file this process bound: a copy that could not reach the running one
    // must not take the running one's socket away.
    if (!bound_path_.empty()) ::unlink(bound_path_.c_str());
  }

 private:
  void listen(shell::App& app, const std::string& path) {
    ::unlink(path.c_str());  // stale file of a copy that died; failure is fine
    auto listener = Listener::bind(path, options_.limits);
    if (!listener) {
      diagnose("single_instance failed to listen to other processes - launching normally: " + listener.error().message);
      return;
    }
    listener_ = *listener;
    bound_path_ = path;
    // Holds one worker of the pool for the life of the process.
    app.tasks().spawn([listener = listener_, handler = handler_, diagnostics = options_.diagnostics, &app] {
      listener->serve(
          [&](HandOff hand_off) {
            if (!handler) return;
            try {
              handler(app, std::move(hand_off.args), std::move(hand_off.cwd));
            } catch (...) {
              if (diagnostics) diagnostics("single_instance: the second-instance handler failed");
            }
          },
          diagnostics);
    });
  }

  void stop_listening() {
    if (listener_) listener_->stop(2s);
    listener_.reset();
  }

  void diagnose(const std::string& message) const {
    if (options_.diagnostics) options_.diagnostics(message);
  }

  SecondInstanceHandler handler_;
  Options options_;
  std::shared_ptr<Listener> listener_;
  std::string bound_path_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_plugin(SecondInstanceHandler handler, Options options) {
  return std::make_unique<SingleInstancePlugin>(std::move(handler), std::move(options));
}

}  // namespace quillet::app::services::single_instance
