// libFuzzer target: the update check reading any manifest the endpoint returns. The
// check is driven through its public entry point against a plain-HTTP server on
// 127.0.0.1 (insecure transport on) that answers each request with the current input,
// so the real fetch, JSON reading, platform choice, version and date rules all run.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "app/services/updater/updater.hpp"

namespace updater = quillet::app::services::updater;

namespace {

class ManifestServer {
 public:
  ManifestServer() {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      response.set_content(body_, "application/json");
    });
    // The client keeps its connection between inputs: without this, each small answer
    // on it waits out the client's delayed acknowledgement.
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) std::abort();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void serve(std::string body) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;  // runs for the life of the fuzzing process
  std::mutex mutex_;
  std::string body_;
  int port_ = 0;
};

ManifestServer& server() {
  static auto* instance = new ManifestServer();  // never destroyed: its thread outlives main
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string endpoint = "http://127.0.0.1:" + std::to_string(server().port()) + "/manifest.json";
  server().serve(std::string(reinterpret_cast<const char*>(data), size));
  updater::Settings settings;
  settings.endpoints = {endpoint};
  settings.insecure_transport = true;
  updater::Environment env;
  env.current_version = "0.1.6";
  env.executable = "/opt/Quillet.app/Contents/MacOS/quillet";
  env.platform = {"darwin", "aarch64", "app"};  // the words the corpus's manifests name
  updater::CheckOptions options;
  options.timeout = std::chrono::milliseconds(5000);
  options.allow_downgrades = size % 2 == 0;
  auto found = updater::check(settings, env, options);
  if (found && *found) (void)updater::update_json(1, **found);
  return 0;
}
