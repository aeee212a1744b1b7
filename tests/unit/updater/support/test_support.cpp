/*
 * Helpers for the updater tests that drive outside tools without a shell: run spawns a
 * PATH-resolved program with stdout and stderr merged into one pipe and waits for it, while start
 * spawns one with its output discarded and leaves waiting to the caller. The certificate, minisign
 * and tar helpers go through run and throw with the tool's output when it exits non-zero.
 * HttpsServer wraps httplib's SSLServer on loopback: construct it, add routes, then call start(),
 * which binds the port that url() reports. Its destructor drops the client's kept connection
 * before stopping, so the join does not wait out a keep-alive.
 */
#include "test_support.hpp"

#include "util/http/http.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "util/minisign/base64.hpp"

// The child gets the test's environment, so PATH lookup and the tools' settings match the test's.
extern char** environ;

namespace quillet::update_testing {
namespace fs = std::filesystem;

RunResult run(const std::vector<std::string>& argv, const fs::path& cwd) {
  int pipe_fds[2];
  // If no pipe can be made, the result keeps status -1 and empty output.
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  // The child closes the read end; only the parent reads.
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  // stdin reads /dev/null, so a tool that asks for input sees end of file instead of waiting.
  posix_spawn_file_actions_adddup2(&actions, ::open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent then closes its write end, so the read loop ends at EOF once the child exits;
  // keeping it open would block the read forever.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  RunResult result;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  // When the spawn failed, there is no child to wait for and status stays -1.
  if (rc != 0) return result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal reports -1, the same as a failed spawn.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

pid_t start(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // stderr is a copy of the /dev/null descriptor opened for stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// A missing or empty file yields an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates missing parent folders and truncates any existing file.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

Certificate make_certificate(const fs::path& dir, const std::string& san) {
  Certificate cert{dir / "cert.pem", dir / "key.pem"};
  // EC P-256 key, unencrypted through -nodes so the server loads it without a passphrase; the SAN
  // defaults to the loopback IP that url() uses.
  auto r = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", cert.key_file.string(), "-out", cert.cert_file.string(), "-days", "2", "-subj",
                "/CN=quillet-test", "-addext", "subjectAltName=" + san});
  if (r.status != 0) throw std::runtime_error("openssl failed: " + r.output);
  return cert;
}

HttpsServer::HttpsServer(const Certificate& cert)
    : server_(std::make_unique<httplib::SSLServer>(cert.cert_file.c_str(), cert.key_file.c_str())) {
  if (!server_->is_valid()) throw std::runtime_error("the HTTPS server could not load its certificate");
  // On a loaded machine a client may wait seconds between connecting and its TLS
  // hello; the default 5 s would drop it mid-handshake.
  server_->set_read_timeout(60);
  server_->set_write_timeout(60);
  // Clients keep their connection between requests, as update servers expect: without
  // this, each small answer on it waits out the client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
}

void HttpsServer::start() {
  // Binds to a free port on loopback; a non-positive result means the bind failed.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("bind failed");
  // start returns only once is_running is true, so a request made right after cannot race the
  // listener.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsServer::~HttpsServer() {
  // A connection the client keeps would hold the server's worker until its keep-alive
  // time runs out.
  http::drop_kept_connection();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

MinisignKey make_minisign_key(const fs::path& dir, const std::string& name) {
  MinisignKey key{dir / (name + ".key"), dir / (name + ".pub"), ""};
  // -W makes a key without a password, so signing needs no input; -f overwrites an earlier key of
  // the same name.
  auto r = run({"minisign", "-G", "-W", "-f", "-p", key.public_file.string(), "-s", key.secret_file.string()});
  if (r.status != 0) throw std::runtime_error("minisign -G failed: " + r.output);
  key.public_base64 = base64::encode(read_file(key.public_file));
  return key;
}

std::string minisign_sign(const MinisignKey& key, const fs::path& file, bool legacy,
                          const std::string& trusted_comment) {
  std::vector<std::string> argv = {"minisign", "-S", "-s", key.secret_file.string(), "-m", file.string()};
  if (legacy) argv.push_back("-l");
  if (!trusted_comment.empty()) argv.insert(argv.end(), {"-t", trusted_comment});
  auto r = run(argv);
  if (r.status != 0) throw std::runtime_error("minisign -S failed: " + r.output);
  return base64::encode(read_file(file.string() + ".minisig"));
}

fs::path gnu_tar(const fs::path& dir, const std::string& top, const std::string& archive,
                 const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"tar"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Extra flags come before -czf; running inside dir keeps the archive's entries relative to top.
  argv.insert(argv.end(), {"-czf", archive, top});
  auto r = run(argv, dir);
  if (r.status != 0) throw std::runtime_error("tar failed: " + r.output);
  return dir / archive;
}

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::string describe_tree(const fs::path& root) {
  std::map<std::string, std::string> lines;
  std::error_code ec;
  // An iteration error ends the walk quietly and returns whatever was listed so far.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st;
    // lstat describes a link itself rather than its target; entries that vanish mid-walk are
    // skipped.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::ostringstream line;
    line << std::oct << (st.st_mode & 07777) << std::dec << " ";
    if (S_ISLNK(st.st_mode)) {
      line << "link -> " << fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      line << "dir";
    } else {
      line << "file " << read_file(it->path());
    }
    // Lexical: fs::relative resolves links, so a link would take its target's name.
    lines[it->path().lexically_relative(root).string()] = line.str();
  }
  std::string out;
  // The map orders entries by relative name, so equal trees give equal text.
  for (const auto& [name, line] : lines) out += name + ": " + line + "\n";
  return out;
}

}  // namespace quillet::update_testing
