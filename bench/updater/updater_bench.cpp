// Check + download + verify + install of a 200 MB release from a loopback HTTPS
// server, by quillet-update and, side by side in the same run, by the shell tools
// doing the same work (curl for manifest and archive, minisign -V, tar xzf).
// Reports wall-time ratios and each side's peak RSS (from wait4 of the child). The
// server runs in a process of its own: a child's peak RSS starts from its parent's at
// exec, so the measuring process must stay small.
//
//   updater_bench [archive-megabytes=200] [rounds=3]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "util/minisign/base64.hpp"

extern char** environ;
namespace fs = std::filesystem;

namespace {

struct Measure {
  double seconds = 0;
  long peak_rss_kb = 0;  // the largest child's
  bool ok = true;
};

// Runs argv to completion, adding its wall time and peak RSS to `m`.
void run(const std::vector<std::string>& argv, Measure& m, const fs::path& cwd = {}) {
  // Stdout goes to /dev/null so the children's own output stays out of the report, while stderr
  // stays open so a failing tool's message still shows.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The chdir happens in the child only, so this process keeps its working directory; `must` uses
  // it to run tar inside src, which stores Quillet.app as a relative path.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The clock starts before the spawn, so each figure includes exec and dynamic loading, not just
  // the work itself.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // posix_spawnp searches PATH, so "tar", "curl", "minisign" and "openssl" are found by bare name.
  // A failed spawn marks the whole side as failed.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    m.ok = false;
    return;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  m.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The peak is a maximum, not a sum, because the tools run one after another. For example, curl
  // at 12 MB and tar at 5 MB give 12 MB.
  m.peak_rss_kb = std::max(m.peak_rss_kb, usage.ru_maxrss);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << "failed: " << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << "\n";
    m.ok = false;
  }
}

// A setup step. Any failure ends the whole bench with status 1, since later steps need its output.
void must(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
  Measure m;
  run(argv, m, cwd);
  if (!m.ok) std::exit(1);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sorts a copy and takes the upper middle. With the default 3 rounds this is the second of three;
// with 4 it is the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // std::stoul and std::stoi throw on text that is not a number.
  const size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 200;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  std::string pattern = (fs::temp_directory_path() / "quillet-updater-bench-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, which is why it gets the string's writable buffer.
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;

  // Incompressible payload, so the archive is as large as the payload.
  std::cerr << "making a " << megabytes << " MB release...\n";
  const fs::path tree = dir / "src" / "Quillet.app" / "Contents" / "Resources";
  fs::create_directories(tree);
  // A bundle of the program: the executable where the installed one is.
  fs::create_directories(tree.parent_path() / "MacOS");
  std::ofstream(tree.parent_path() / "MacOS" / "quillet") << "#!/bin/sh\n";
  // A fixed seed gives the same bytes on every run. Random 64-bit words do not compress, so the
  // gzip archive stays about as large as the payload.
  std::mt19937_64 random(42);
  const size_t file_mb = 20;
  // Writes files of 20 MB each. With 200 MB that is blob0 to blob9. With 50 MB the files are blob0
  // and blob1 at 20 MB and blob2 at 10 MB, the last capped by megabytes - done.
  for (size_t done = 0, i = 0; done < megabytes; done += file_mb, ++i) {
    std::ofstream out(tree / ("blob" + std::to_string(i)), std::ios::binary);
    // One 1 MiB block of 64-bit words, refilled and written once per megabyte.
    std::vector<uint64_t> block((1 << 20) / 8);
    for (size_t mb = 0; mb < std::min(file_mb, megabytes - done); ++mb) {
      for (auto& w : block) w = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  // Level 1 is gzip's fastest, because compression gains nothing on this payload and would only
  // slow the setup.
  must({"tar", "--use-compress-program=gzip -1", "-cf", "release.tar.gz", "Quillet.app"}, dir / "src");
  const fs::path archive = dir / "src" / "release.tar.gz";
  // -W makes a key pair without a password, so the signing step below needs no prompt; -f
  // overwrites an existing key.
  must({"minisign", "-G", "-W", "-f", "-p", (dir / "k.pub").string(), "-s", (dir / "k.key").string()});
  // Writes release.tar.gz.minisig next to the archive; its text is read back below.
  must({"minisign", "-S", "-s", (dir / "k.key").string(), "-m", archive.string()});
  // A self-signed certificate whose subjectAltName is the IP 127.0.0.1. Clients given it through
  // --cacert or --ca-file then accept the loopback address.
  must({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
        (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "1", "-subj", "/CN=bench", "-addext",
        "subjectAltName=IP:127.0.0.1"});
  const std::string signature_text = slurp(archive.string() + ".minisig");
  const std::string pub_text = slurp(dir / "k.pub");
  // The line after the first newline of the public key file, cut to 56 characters, is handed to
  // minisign -P on the tools side.
  const std::string pub_line = pub_text.substr(pub_text.find('\n') + 1, 56);
  const auto archive_size = fs::file_size(archive);

  // The server child writes the port it bound through this pipe. The parent blocks on it until the
  // server is ready.
  int port_pipe[2];
  if (::pipe(port_pipe) != 0) return 1;
  // The archive is read into memory only in the forked child. The measuring process stays small,
  // so the children it spawns do not start from a large peak RSS.
  const pid_t server_pid = ::fork();
  if (server_pid == 0) {
    // The server process: holds the archive in memory and serves until killed.
    const std::string archive_bytes = slurp(archive);
    httplib::SSLServer server((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
    // Captured by reference and filled in only after binding, because the archive URL needs the
    // port. No request can arrive before listen_after_bind.
    std::string manifest;
    server.Get("/latest.json",
               [&](const httplib::Request&, httplib::Response& res) { res.set_content(manifest, "application/json"); });
    server.Get("/release.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
      // Streams the archive in pieces of at most 1 MiB per call, reading from the copy held in
      // memory.
      res.set_content_provider(archive_bytes.size(), "application/gzip",
                               [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(archive_bytes.data() + offset, std::min<size_t>(length, 1 << 20));
                               });
    });
    // Binds a free port on the loopback address and returns its number.
    const int port = server.bind_to_any_port("127.0.0.1");
    // The manifest names version 9.0.0 and one platform entry. Its URL points back at this server,
    // and its signature field holds the whole .minisig text in base64.
    manifest = R"({"version":"9.0.0","platforms":{"darwin-aarch64-app":{"url":"https://127.0.0.1:)" +
               std::to_string(port) + R"(/release.tar.gz","signature":")" + quillet::base64::encode(signature_text) +
               R"("}}})";
    // The port is written only after the manifest is complete, so the parent's first request
    // already sees it. _exit keeps the forked child from running the parent's exit handlers.
    if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(1);
    server.listen_after_bind();
    ::_exit(0);
  }
  int port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) return 1;
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  const std::string ca = (dir / "cert.pem").string();

  std::vector<double> ours_s, tools_s;
  long ours_rss = 0, tools_rss = 0;
  for (int round = 0; round < rounds; ++round) {
    // Ours: one process does the whole job.
    const fs::path bundle = dir / "apps" / "Quillet.app";
    // The bundle directory exists, empty, before each install. It is removed after the check, so
    // every round installs into the same fresh state.
    fs::create_directories(bundle);
    Measure ours;
    // A macOS copy's words: the manifest and the bundle are a .app's.
    run({QUILLET_UPDATE_TOOL, "install", "--quiet", "--endpoint", base + "/latest.json", "--ca-file", ca,
         "--pubkey-file", (dir / "k.pub").string(), "--bundle", bundle.string(), "--os", "darwin", "--arch", "aarch64",
         "--bundle-kind", "app"},
        ours);
    // The run counts only if it exited with 0 and blob0 landed in the bundle's Resources.
    if (!ours.ok || !fs::exists(bundle / "Contents" / "Resources" / "blob0")) return 1;
    fs::remove_all(dir / "apps");

    // The shell tools, doing the same steps one after another.
    const fs::path work = dir / "tools";
    fs::create_directories(work / "out");
    Measure tools;
    // Each tool's wall time adds into tools.seconds, making the side's time the sum of its
    // sequential steps.
    run({"curl", "-sS", "--fail", "--cacert", ca, "-o", (work / "latest.json").string(), base + "/latest.json"}, tools);
    run({"curl", "-sS", "--fail", "--cacert", ca, "-o", (work / "release.tar.gz").string(), base + "/release.tar.gz"},
        tools);
    // The signature is written from memory, untimed. minisign -V then finds it under the archive's
    // name plus .minisig.
    std::ofstream(work / "release.tar.gz.minisig") << signature_text;
    run({"minisign", "-Vq", "-P", pub_line, "-m", (work / "release.tar.gz").string()}, tools);
    run({"tar", "xzf", (work / "release.tar.gz").string(), "-C", (work / "out").string()}, tools);
    if (!tools.ok) return 1;
    fs::remove_all(work);

    ours_s.push_back(ours.seconds);
    tools_s.push_back(tools.seconds);
    // Peak RSS is the maximum over all rounds, not a median.
    ours_rss = std::max(ours_rss, ours.peak_rss_kb);
    tools_rss = std::max(tools_rss, tools.peak_rss_kb);
    std::printf("round %d: quillet-update %.2f s, shell tools %.2f s\n", round + 1, ours.seconds, tools.seconds);
  }
  ::kill(server_pid, SIGTERM);
  ::waitpid(server_pid, nullptr, 0);

  // The archive size in MiB.
  const double archive_mb = static_cast<double>(archive_size) / (1 << 20);
  struct rusage self {};
  ::getrusage(RUSAGE_SELF, &self);
  const double ours_med = median(ours_s), tools_med = median(tools_s);
  std::printf("\narchive: %.1f MB, rounds: %d (medians)\n", archive_mb, rounds);
  // Below 1 means quillet-update was faster. For example, 3.0 s against 7.5 s gives 0.40, which
  // meets the 0.50 goal of being at least twice as fast.
  const double ratio = ours_med / tools_med;
  std::printf("wall time: quillet-update %.2f s, curl+minisign+tar %.2f s, ratio %.2f (goal <= 0.50: %s)\n", ours_med,
              tools_med, ratio, ratio <= 0.5 ? "met" : "NOT met");
  std::vector<double> per_round;
  // Each round's pair ran back to back under the same load; min and max show how far single rounds
  // stray from the median ratio.
  for (size_t i = 0; i < ours_s.size(); ++i) per_round.push_back(ours_s[i] / tools_s[i]);
  std::printf("ratio per round: min %.2f max %.2f\n", *std::min_element(per_round.begin(), per_round.end()),
              *std::max_element(per_round.begin(), per_round.end()));
  // The printed budget is the archive size plus 64 MB, set against quillet-update's peak.
  std::printf("peak RSS: quillet-update %.1f MB (budget archive + 64 = %.1f MB), largest shell tool %.1f MB\n",
              static_cast<double>(ours_rss) / 1024, archive_mb + 64, static_cast<double>(tools_rss) / 1024);
  std::printf("(the measuring process itself peaked at %.1f MB; children start from that)\n",
              static_cast<double>(self.ru_maxrss) / 1024);
  fs::remove_all(dir);
  return 0;
}
