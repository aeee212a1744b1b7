#pragma once
// Shared helpers of the updater tests: a throw-away directory, shell-free process
// runs, a loopback HTTPS server with a certificate made for the run, and the real
// minisign and GNU tar CLIs.

#include <httplib.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace quillet::update_testing {

using TempDir = quillet::testing::TempDir;

struct RunResult {
  int status = -1;
  std::string output;  // stdout and stderr together
};
// Runs argv (PATH lookup) in `cwd` and waits.
RunResult run(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

// Starts argv (PATH lookup) with its output discarded; the caller waits for it.
pid_t start(const std::vector<std::string>& argv);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// A certificate for 127.0.0.1 made with the openssl CLI for this run; trusted only by
// clients that are given `cert_file` as an extra CA.
struct Certificate {
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};
Certificate make_certificate(const std::filesystem::path& dir, const std::string& san = "IP:127.0.0.1");

// httplib's HTTPS server on 127.0.0.1 with an ephemeral port, served on its own thread.
class HttpsServer {
 public:
  explicit HttpsServer(const Certificate& cert);
  ~HttpsServer();
  httplib::Server& routes() { return *server_; }
  void start();
  std::string url(const std::string& path) const;
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// A minisign key pair made by the minisign CLI.
struct MinisignKey {
  std::filesystem::path secret_file;
  std::filesystem::path public_file;
  std::string public_base64;  // base64 of the public-key file text
};
MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name);
// Signs `file` (prehashed unless `legacy`) and returns base64 of the .sig file text.
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy = false,
                          const std::string& trusted_comment = "");

// Makes `<dir>/<archive>` with `tar czf` from the tree `top` inside `dir`.
std::filesystem::path gnu_tar(const std::filesystem::path& dir, const std::string& top, const std::string& archive,
                              const std::vector<std::string>& extra = {});

std::vector<uint8_t> bytes_of(const std::string& text);

// A listing of a tree: one line per entry with kind, mode, size and link target / content.
std::string describe_tree(const std::filesystem::path& root);

}  // namespace quillet::update_testing
