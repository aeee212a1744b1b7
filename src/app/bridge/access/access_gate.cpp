/*
 * Adapts an access::AccessControl to the bridge's CallGate interface. make_access_gate wraps a
 * shared, read-only control in AccessGate. Its check packs the call's command, window label,
 * webview label, page URL and received key into CallFacts, passes them with the expected key to
 * the control, and maps the returned variant to a bridge Decision.
 */
#include "app/bridge/access/access_gate.hpp"

#include <type_traits>

namespace quillet::app {
namespace {

namespace access = shell::access;
namespace bridge = shell::bridge;

class AccessGate final : public bridge::CallGate {
 public:
  explicit AccessGate(std::shared_ptr<const access::AccessControl> control) : control_(std::move(control)) {}

  bridge::Decision check(const shell::Invocation& call, std::string_view expected_key,
                         std::string_view received_key) const override {
    access::CallFacts facts{call.command, call.window_label, call.webview_label, call.page_url, received_key};
    // The variant is mapped by alternative: ToService, ToApp and Reject map to their own verdicts,
    // and any other alternative becomes Drop. Only Reject carries a message back to the bridge.
    return std::visit(
        [](auto&& decision) -> bridge::Decision {
          using T = std::decay_t<decltype(decision)>;
          if constexpr (std::is_same_v<T, access::ToService>) return {bridge::Verdict::ToService, {}};
          else if constexpr (std::is_same_v<T, access::ToApp>) return {bridge::Verdict::ToApp, {}};
          else if constexpr (std::is_same_v<T, access::Reject>) return {bridge::Verdict::Reject, decision.message};
          else return {bridge::Verdict::Drop, {}};
        },
        control_->check(facts, expected_key));
  }

 private:
  std::shared_ptr<const access::AccessControl> control_;
};

}  // namespace

std::shared_ptr<bridge::CallGate> make_access_gate(std::shared_ptr<const access::AccessControl> control) {
  return std::make_shared<AccessGate>(std::move(control));
}

}  // namespace quillet::app
