// The access control seen through the bridge's call gate.

#include <gtest/gtest.h>

#include "app/bridge/access/access_gate.hpp"
#include "app/bridge/access/access_table.hpp"

namespace quillet::app {
namespace {

using shell::bridge::Verdict;

TEST(AccessGate, TranslatesEveryDecisionForTheBridge) {
  auto gate = make_access_gate(make_access_control("app.quillet.io", "preview.quillet.io", "https://app.quillet.io/", {"ipc"}).value());
  // The key the gate expects; every case sends this same text except the last.
  const std::string key = "k3y";
  auto invocation = [](std::string command, std::string page) {
    shell::Invocation call;
    call.command = std::move(command);
    call.page_url = std::move(page);
    return call;
  };
  struct Case {
    const char* command;
    const char* page;
    const char* received;
    Verdict verdict;
    const char* error;
  };
  // Each case lists the command, the page URL, the key the page sent, and the expected verdict and
  // error text. Only Reject carries the message the page sees; Drop, ToApp and ToService leave it
  // empty.
  for (const auto& c : std::initializer_list<Case>{
           {"set_tray_title", "https://app.quillet.io/app", "k3y", Verdict::ToApp, ""},
           {"plugin:updater|check", "https://preview.quillet.io/", "k3y", Verdict::ToService, ""},
           {"set_tray_title", "https://preview.quillet.io/", "k3y", Verdict::Reject,
            "Command set_tray_title not allowed by ACL"},
           {"plugin:window|show", "https://app.quillet.io/", "k3y", Verdict::Reject,
            "Command plugin:window|show not allowed by ACL"},
           {"set_tray_title", "https://app.quillet.io/app", "other", Verdict::Drop, ""},
       }) {
    ::testing::internal::CaptureStderr();
    // Stderr is captured and thrown away, so any line the check writes, such as the key-mismatch
    // log, stays out of the test output.
    auto decision = gate->check(invocation(c.command, c.page), key, c.received);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(decision.verdict, c.verdict) << c.command << " from " << c.page;
    EXPECT_EQ(decision.error, c.error) << c.command << " from " << c.page;
  }
}

}  // namespace
}  // namespace quillet::app
