// A small static file server for tests and the offline demo: HTTPS on 127.0.0.1
// with a given certificate (plain HTTP when none is given), one request line per
// request on stdout, "listening" once it accepts connections, and a clean end on
// SIGTERM or SIGINT.
//
//   quillet-devserver --root DIR --port N [--cert PEM --key PEM] [--host NAME]
//
// --port 0 picks a free port; the "listening" line names the address either way.

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path root;
  int port = 0;
  std::string cert;
  std::string key;
  std::string host = "127.0.0.1";
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  bool have_root = false, have_port = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--root") {
      options.root = value;
      have_root = true;
    } else if (name == "--port") {
      // A port is a number from 0 to 65535; anything else is a usage error, not a crash.
      if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
      options.port = std::stoi(value);
      if (options.port > 65535) return std::nullopt;
      have_port = true;
    } else if (name == "--cert") {
      options.cert = value;
    } else if (name == "--key") {
      options.key = value;
    } else if (name == "--host") {
      options.host = value;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || !have_root || !have_port || options.cert.empty() != options.key.empty()) return std::nullopt;
  return options;
}

std::string content_type(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// The file a request path names under `root`, never outside it. Paths without a
// file (a page route such as "/app") get the root's index.html, as a web app would.
std::optional<fs::path> resolve(const fs::path& root, const std::string& request_path) {
  fs::path relative = fs::path(request_path).relative_path().lexically_normal();
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  fs::path candidate = root / relative;
  std::error_code error;
  if (fs::is_directory(candidate, error)) candidate /= "index.html";
  if (fs::is_regular_file(candidate, error)) return candidate;
  if (!relative.has_extension() && fs::is_regular_file(root / "index.html", error)) return root / "index.html";
  return std::nullopt;
}

void serve(const fs::path& root, const httplib::Request& request, httplib::Response& response) {
  std::cout << request.method << " " << request.target << std::endl;
  auto file = resolve(root, request.path);
  if (!file) {
    response.status = 404;
    response.set_content("not found\n", "text/plain");
    return;
  }
  std::ifstream in(*file, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  response.set_header("Cache-Control", "no-store");
  response.set_content(body.str(), content_type(*file).c_str());
}

}  // namespace

constexpr const char* kUsage =
    "usage: quillet-devserver --root DIR --port N [--cert PEM --key PEM] [--host NAME]\n"
    "Serves the files under DIR over HTTPS with the given certificate (plain HTTP without\n"
    "one) on NAME (default 127.0.0.1), port N (0: a free one). Prints \"listening on <URL>\"\n"
    "once it accepts connections and one line per request; ends on SIGTERM or SIGINT.\n";

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  const fs::path root = fs::absolute(options->root);

  // Signals are taken by one waiting thread, so stopping happens outside a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::unique_ptr<httplib::Server> server;
  const bool tls = !options->cert.empty();
  if (tls) {
    auto secure = std::make_unique<httplib::SSLServer>(options->cert.c_str(), options->key.c_str());
    if (!secure->is_valid()) {
      std::cerr << "devserver: cannot use the certificate " << options->cert << "\n";
      return 1;
    }
    server = std::move(secure);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // Rebind at once over connections of an earlier run still in TIME_WAIT, so runs can
  // follow each other on the fixed port. Only SO_REUSEADDR: SO_REUSEPORT would let a
  // second server share the port and take half of the connections meant for this one.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Clients keep their connection (an update's archive follows its manifest): answer
  // without waiting for the client's delayed acknowledgement, as web servers do.
  server->set_tcp_nodelay(true);
  server->Get(
      ".*", [&root](const httplib::Request& request, httplib::Response& response) { serve(root, request, response); });

  int port = options->port;
  if (port == 0) {
    port = server->bind_to_any_port(options->host.c_str());
  } else if (!server->bind_to_port(options->host.c_str(), port)) {
    port = -1;
  }
  if (port < 0) {
    std::cerr << "devserver: cannot listen on " << options->host << ":" << options->port << "\n";
    return 1;
  }

  std::thread stopper([&server, stop_signals] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server->stop();
  });
  std::cout << "listening on " << (tls ? "https" : "http") << "://" << options->host << ":" << port << "/" << std::endl;
  server->listen_after_bind();
  // Unblocks the stopper when the server ended by itself.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return 0;
}
